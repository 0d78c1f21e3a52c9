/*
 * Tests browser protection reports, the recent downloads list and the rules for revealing a file,
 * using real folders and symbolic links in a temporary directory. The browser test points HOME
 * there and varies which extension ids are accepted. The reveal test records findings, then sends
 * differently spelled paths through reveal_path and watches which path, if any, reaches its
 * callback.
 */
#include "app/protect_control.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/scan_control.h"
#include "browser/manifests.h"
#include "support/temp_dir.h"

namespace corvane::protect_control {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Sets a variable for one scope, or removes it when given nullopt, and puts the earlier state back
// at the end. Nested objects unwind in reverse order, so an inner HOME is restored before an outer
// one is set.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string first, because the pointer from getenv may no longer
    // be valid after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Missing parent folders are created, and an existing file is replaced.
void write(const fs::path& p, std::string_view bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Three distinct ids: one passed as policy, one passed as the build's own, and one that stays
// unlisted until the last case.
constexpr const char* kPolicyId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kBuildId = "ponmlkjihgfedcbaponmlkjihgfedcba";
constexpr const char* kOtherId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST(EndpointBrowsers, ProtectionOnHomes) {
  // XDG_CONFIG_HOME takes precedence over ~/.config, so it is removed for the whole test;
  // otherwise the folders made below might not be the ones searched.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", std::nullopt);
    // With no HOME the answer is an empty array, whereas a home without browsers gives four
    // records marked as not installed.
    EXPECT_EQ(endpoint_browsers({kPolicyId}, ""), json::Ordered::array());
  }
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  const json::Ordered none = endpoint_browsers({}, "");
  ASSERT_EQ(none.size(), 4u);
  const char* order[] = {"chrome", "edge", "brave", "chromium"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(none[i].dump(), std::string(R"({"browser":")") + order[i] +
                                  R"(","installed":false,"protected":false,"checked":true,"profiles":[]})");
  }

  const fs::path chromium = dir.path() / ".config/chromium";
  // Empty extension folders are enough here: protection is recognised by the folder's id. The
  // store id counts even when no policy or build id is given.
  fs::create_directories(chromium / "Default/Extensions" / browser_link::kStoreId);
  fs::create_directories(chromium / "Profile 1/Extensions" / kPolicyId);
  fs::create_directories(chromium / "Profile 2/Extensions" / kBuildId);
  // Named after the product, under an id nobody allowed.
  write(chromium / "Profile 3/Extensions" / kOtherId / "1.0/manifest.json", R"({"name":"Corvane"})");

  struct Case {
    std::vector<std::string> policy;
    std::string build;
    std::vector<bool> profiles;
  };
  // Flags follow Default, Profile 1, Profile 2, Profile 3. The policy id adds Profile 1, the build
  // id adds Profile 2, and Profile 3 counts only once its id is in the policy, whatever name its
  // manifest carries.
  const Case cases[] = {
      {{}, "", {true, false, false, false}},
      {{kPolicyId}, "", {true, true, false, false}},
      {{kPolicyId}, kBuildId, {true, true, true, false}},
      {{kPolicyId, kOtherId}, kBuildId, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    const json::Ordered out = endpoint_browsers(c.policy, c.build);
    const json::Ordered& rec = out[3];
    ASSERT_EQ(rec["browser"], "chromium");
    EXPECT_TRUE(rec["installed"].get<bool>());
    ASSERT_EQ(rec["profiles"].size(), 4u);
    std::vector<bool> got;
    for (const auto& p : rec["profiles"]) got.push_back(p["protected"].get<bool>());
    EXPECT_EQ(got, c.profiles) << c.build;
    // One unprotected profile makes the whole browser unprotected, so just the last case expects
    // true.
    const bool all = std::find(c.profiles.begin(), c.profiles.end(), false) == c.profiles.end();
    EXPECT_EQ(rec["protected"].get<bool>(), all);
  }
}

TEST(DownloadsRecent, OffGivesNothingAndNoFolderIsUnavailable) {
  TempDir dir;
  write(dir.path() / "setup.exe");
  settings::Settings s;
  s.downloadProtection = false;
  // Switched off is a success with an empty list, not an error, although setup.exe is there to be
  // found.
  const auto off = downloads_recent(s, dir.path(), 0);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, json::Ordered::array());
  s.downloadProtection = true;
  const auto on = downloads_recent(s, dir.path(), 0);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->size(), 1u);
  EXPECT_EQ(downloads_recent(s, std::nullopt, 0).error(), "unavailable");
  EXPECT_EQ(download_quarantine(std::nullopt, (dir.path() / "setup.exe").string()).error(), "unavailable");
}

TEST(RevealPath, UnderComparesWholeParts) {
  EXPECT_TRUE(under("/home/u/a", "/home/u"));
  EXPECT_TRUE(under("/home/u", "/home/u"));
  EXPECT_TRUE(under("/home/u/a", "/home/u/"));
  // A plain text prefix test would accept this one, since "/home/user/a" begins with "/home/u".
  EXPECT_FALSE(under("/home/user/a", "/home/u"));
  EXPECT_FALSE(under("/home", "/home/u"));
  EXPECT_TRUE(under("/x", "/"));
}

TEST(RevealPath, OnlyShownFindingsAndDownloadsInsideTheRoots) {
  TempDir dir;
  // The temporary path may itself run through a link. Resolving it first makes the recorded paths
  // agree with the canonical ones compared below.
  const fs::path home = fs::canonical(dir.path()) / "home";
  const fs::path downloads = home / "Downloads";
  const fs::path outside = fs::canonical(dir.path()) / "elsewhere";
  write(downloads / "a.pdf");
  write(downloads / "sub" / "b.pdf");
  write(home / "notes" / "found.txt");
  write(home / "notes" / "gone.txt");
  write(outside / "secret.txt");
  fs::create_symlink(outside / "secret.txt", home / "notes" / "link.txt");
  fs::create_symlink(outside / "secret.txt", downloads / "out-link");

  scan_control::ShownFindings shown;
  auto finding = [](const fs::path& p) { return sprawl::Finding{p.string(), 1, "rule", "", "", "", {}, 1}; };
  // The link and the outside file are recorded too, so their refusal below comes from where they
  // resolve, not from a missing record.
  shown.record({finding(home / "notes" / "found.txt"), finding(home / "notes" / "gone.txt"),
                finding(home / "notes" / "link.txt"), finding(outside / "secret.txt")});
  fs::remove(home / "notes" / "gone.txt");

  std::vector<std::string> revealed;
  bool reveal_works = true;
  // reveal_works is captured by reference, so changing it later alters the callback's answer
  // without rebuilding place.
  RevealPlace place{&shown, downloads, {home}, [&](const std::string& p) {
                      revealed.push_back(p);
                      return reveal_works;
                    }};

  struct Case {
    fs::path path;
    std::optional<std::string> error;
  };
  // A path passes if it is spelled exactly as a recorded finding, or if it resolves to a file
  // directly in the downloads folder. So sub/../a.pdf is accepted while sub/b.pdf, one level
  // deeper, is not.
  const Case cases[] = {
      {downloads / "a.pdf", std::nullopt},
      {home / "notes" / "found.txt", std::nullopt},
      {downloads / "sub" / ".." / "a.pdf", std::nullopt},      // not recorded, but a download
      {home / "notes" / "." / "found.txt", "not_allowed"},      // recorded under another spelling
      {(home / "notes" / "found.txt").string() + "/", "not_allowed"},
      {home / "NOTES" / "found.txt", "not_allowed"},
      {downloads / "sub" / "b.pdf", "not_allowed"},
      {home / "notes" / "gone.txt", "not_found"},
      {home / "notes" / "link.txt", "not_allowed"},            // recorded, resolves out of the roots
      {outside / "secret.txt", "not_allowed"},
      {downloads / "out-link", "not_allowed"},
      {"/etc/passwd", "not_allowed"},
  };
  for (const Case& c : cases) {
    revealed.clear();
    const Status s = reveal_path(place, c.path.string());
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.error(), *c.error) << c.path;
      EXPECT_TRUE(revealed.empty()) << c.path;
    } else {
      EXPECT_TRUE(s.ok()) << c.path << (s.ok() ? "" : s.error());
      // The callback gets the resolved path: for sub/../a.pdf that is a.pdf directly under
      // Downloads.
      EXPECT_EQ(revealed, std::vector<std::string>{fs::canonical(c.path).string()}) << c.path;
    }
  }

  reveal_works = false;
  EXPECT_EQ(reveal_path(place, (downloads / "a.pdf").string()).error(), "unavailable");

  // Without a downloads folder only the shown findings are allowed.
  place.downloads.reset();
  reveal_works = true;
  // a.pdf was never recorded, so it was allowed purely through the downloads folder.
  EXPECT_EQ(reveal_path(place, (downloads / "a.pdf").string()).error(), "not_allowed");
  EXPECT_TRUE(reveal_path(place, (home / "notes" / "found.txt").string()).ok());
}

}  // namespace
}  // namespace corvane::protect_control
