// The Chromium-family browser folders and profiles of the endpoint module, on fixture HOME trees.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"
#include "watch/endpoint.h"

namespace corvane::endpoint {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Parent folders are made first, so a test can name a nested path in one call. The stream is a
// temporary that closes at the end of the statement, so the text is written before the next line
// reads it. Binary mode keeps bytes such as \xe9 as given.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A throwaway folder that stands in for HOME or for a browser's folder. The slash operator only
// joins names and creates nothing, so the path of a missing folder can be passed on as it is.
class Tree : public test_support::TempDir {
 public:
  Tree() : test_support::TempDir("cv-browsers") {}
  fs::path operator/(const std::string& rel) const { return path() / rel; }
};

TEST(BrowserDirs, FollowTheConfigurationBase) {
  struct Case {
    const char* config_home;
    const char* home;
    std::string chrome;  // empty: no folders at all
  } cases[] = {
      {nullptr, "/home/u", "/home/u/.config/google-chrome"},
      {"/xdg", "/home/u", "/xdg/google-chrome"},
      {"relative", "/home/u", "/home/u/.config/google-chrome"},  // a relative base is not used
      {"", "/home/u", "/home/u/.config/google-chrome"},
      {"/xdg", nullptr, ""},  // without HOME there are no folders
      {nullptr, "relative", ""},
  };
  // An absolute config_home is the base; null, empty and relative ones fall back to .config under
  // home. A usable home is needed in either case, as the row with /xdg and no home shows.
  for (const auto& c : cases) {
    const auto dirs = platform::browser_dirs(c.config_home, c.home);
    if (c.chrome.empty()) {
      EXPECT_THAT(dirs, IsEmpty()) << c.home;
      continue;
    }
    // This is an assertion that ends the test, because the next line indexes the first entry.
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0].folder, c.chrome);
  }
  const auto dirs = platform::browser_dirs(nullptr, "/h");
  std::vector<std::string> keys;
  std::vector<std::string> folders;
  for (const auto& d : dirs) {
    keys.push_back(d.key);
    folders.push_back(d.folder.string());
  }
  // The order is part of the contract: the JSON in the Browsers test below lists the four in the
  // same order.
  EXPECT_THAT(keys, ElementsAre("chrome", "edge", "brave", "chromium"));
  EXPECT_THAT(folders, ElementsAre("/h/.config/google-chrome", "/h/.config/microsoft-edge",
                                   "/h/.config/BraveSoftware/Brave-Browser", "/h/.config/chromium"));
}

// Names are compared as bytes, not as numbers: "Profile 10" comes before "Profile 2" because '1'
// sorts below '2' at the ninth character.
TEST(ProfileDirs, AreDefaultAndProfileFoldersInByteOrder) {
  Tree t;
  const fs::path b = t / "chrome";
  for (const char* d : {"Default", "Profile 10", "Profile 2", "System Profile", "Guest Profile", "Profile", "Extensions",
                        "elsewhere"}) {
    fs::create_directories(b / d);
  }
  write_file(b / "Profile 3", "a file, not a profile");
  fs::create_directory_symlink(b / "elsewhere", b / "Profile 7");  // a link to a folder counts
  fs::create_symlink(b / "missing", b / "Profile 8");               // a broken link does not
  EXPECT_THAT(profile_dirs(b), ElementsAre("Default", "Profile 10", "Profile 2", "Profile 7"));
  // A folder that does not exist gives an empty list and not an exception.
  EXPECT_THAT(profile_dirs(t / "no-such-browser"), IsEmpty());
}

TEST(ProfileNames, ComeFromLocalStateCleanedAndCut) {
  Tree t;
  const std::string eighty(80, 'n');
  json::Value state = {{"profile",
                        {{"info_cache",
                          {{"Default", {{"name", "Person 1"}}},
                           {"Profile 1", {{"name", "   "}}},
                           {"Profile 2", {{"name", "\x01Work\x7f " + eighty}}},
                           {"Profile 3", {{"name", 5}}},
                           {"Profile 4", {{"title", "no name"}}}}}}}};
  write_file(t / "b/Local State", json::compact(state));
  // Unusable entries drop out one by one and leave the others: a blank name, a number and a
  // missing name. For Profile 2 the control characters go, and the cut at 60 keeps "Work " (5
  // characters) and 55 of the 80 n's.
  EXPECT_THAT(profile_names(t / "b"), ElementsAre(Pair("Default", "Person 1"), Pair("Profile 2", ("Work " + eighty).substr(0, 60))));

  // What cannot be read gives no names at all.
  write_file(t / "bad/Local State", "{\"profile\":");
  // A lone \xe9 byte is not valid UTF-8, so the text is not valid JSON although its structure is.
  write_file(t / "latin1/Local State", "{\"profile\":{\"info_cache\":{\"Default\":{\"name\":\"\xe9\"}}}}");
  // This one parses, but holds an array where an object keyed by profile folder is expected.
  write_file(t / "shape/Local State", "{\"profile\":{\"info_cache\":[1]}}");
  fs::create_directories(t / "fifo");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test. mkfifo makes no parent folders, hence the line before.
  ASSERT_EQ(::mkfifo((t / "fifo/Local State").c_str(), 0600), 0);  // never waited on
  for (const char* folder : {"bad", "latin1", "shape", "fifo", "missing"}) {
    EXPECT_THAT(profile_names(t / folder), IsEmpty()) << folder;
  }
}

// The stored name wins; without one, "Default" gets a fixed text and any other profile shows its
// folder name.
TEST(ProfileNames, GiveTheDisplayNameWithItsFallbacks) {
  const std::map<std::string, std::string> names = {{"Profile 1", "Work"}};
  EXPECT_EQ(display_name(names, "Profile 1"), "Work");
  EXPECT_EQ(display_name(names, "Default"), "Default profile");
  EXPECT_EQ(display_name(names, "Profile 2"), "Profile 2");
}

TEST(ProfileHasExtension, LooksForTheIdsOrForTheProductsManifest) {
  Tree t;
  fs::create_directories(t / "p/Extensions/abc");  // empty: still installed
  write_file(t / "p/Extensions/filed", "a file is no extension");
  // From p/Extensions, the id "../../outside/evil" leads to this real folder. An id simply joined
  // to the path would therefore be found, and the false expected below would fail.
  fs::create_directories(t / "outside/evil");
  write_file(t / "corvane/Extensions/x/1.0_0/manifest.json", R"({"name":"Corvane"})");
  write_file(t / "lower/Extensions/x/1.0_0/manifest.json", R"({"name":"corvane"})");
  write_file(t / "beta/Extensions/x/1.0_0/manifest.json", R"({"name":"Corvane Beta"})");
  // One unreadable manifest must not end the search, since the matching one lies in a sibling
  // extension.
  write_file(t / "second/Extensions/a/1_0/manifest.json", "not json");
  write_file(t / "second/Extensions/b/2_0/manifest.json", R"({"name":"Corvane"})");
  struct Case {
    const char* profile;
    std::vector<std::string> ids;
    bool expected;
  } cases[] = {
      {"p", {"abc"}, true},
      {"p", {"zzz", "abc"}, true},
      {"p", {"filed"}, false},
      {"p", {"zzz"}, false},
      {"p", {"../../outside/evil"}, false},  // an id is never a path
      {"p", {}, false},
      {"corvane", {}, true},
      {"corvane", {"abc"}, false},  // with ids only the ids count
      {"lower", {}, false},
      {"beta", {}, false},
      {"second", {}, true},
      {"missing", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_has_extension(t / c.profile, c.ids), c.expected)
        << c.profile << " " << testing::PrintToString(c.ids);
  }
}

TEST(Browsers, ReportEachBrowserFolderAndItsProfiles) {
  Tree t;
  const fs::path base = t / ".config";
  fs::create_directories(base / "google-chrome/Default/Extensions/abc");
  fs::create_directories(base / "google-chrome/Profile 1");
  write_file(base / "google-chrome/Local State", R"({"profile":{"info_cache":{"Profile 1":{"name":"Work"}}}})");
  fs::create_directories(base / "microsoft-edge/Crashpad");  // installed, no profile
  fs::create_directories(base / "chromium/Default/Extensions/abc");

  const auto list = browsers(platform::browser_dirs(nullptr, t.path().c_str()), {"abc"});
  // A browser is protected only if it has profiles and each of them has the extension: chrome
  // fails through "Profile 1", edge has no profile, chromium passes with its single one. Brave's
  // folder was never made, yet it is listed as not installed.
  EXPECT_EQ(json::compact(to_json(list)),
            R"([{"browser":"chrome","installed":true,"protected":false,"checked":true,"profiles":[)"
            R"({"dir":"Default","name":"Default profile","protected":true},{"dir":"Profile 1","name":"Work","protected":false}]},)"
            R"({"browser":"edge","installed":true,"protected":false,"checked":true,"profiles":[]},)"
            R"({"browser":"brave","installed":false,"protected":false,"checked":true,"profiles":[]},)"
            R"({"browser":"chromium","installed":true,"protected":true,"checked":true,"profiles":[)"
            R"({"dir":"Default","name":"Default profile","protected":true}]}])");

  // Without a home there are no folders to look in, so the list is empty rather than four entries
  // marked as not installed.
  EXPECT_THAT(browsers(platform::browser_dirs(nullptr, nullptr), {"abc"}), IsEmpty());
}

}  // namespace
}  // namespace corvane::endpoint
