/*
 * Exercises the update flow from version text to opened installer. The first tests call the
 * parsing, naming, text and digest functions directly on strings and small files. The Feed tests
 * then run whole checks against a local HTTPS server: they publish a manifest and an installer,
 * start a check, answer the dialog through the fake shell, and wait for the word the check
 * reports. What happened on the way is read from the server's request log, the shell's log, the
 * download folder and the lock and toast hooks, which share one mutex with the tests.
 */
#include "app/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/self_update.h"
#include "shell/fake/fake_shell.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using self_update::Release;

constexpr std::string_view kPlatform = "linux-x86_64";
// Has the shape of a digest, 64 lower-case hex digits, but belongs to no file here. That is enough
// for the parse tests, which check the form of the field and download nothing.
const std::string kDigest(64, 'a');

// ---- Version numbers ------------------------------------------------------------------------------

TEST(SelfUpdateNumbers, ReadsExactlyThreeNumbers) {
  using N = self_update::Numbers;
  // An empty expected value means the text is refused as a whole; there is no partial result. The
  // largest 64-bit value is still read, and one more is refused instead of wrapping to 0.
  struct Case {
    std::string text;
    std::optional<N> expected;
  } cases[] = {
      {"1.18.6", N{1, 18, 6}},
      {" 1.18.6\n", N{1, 18, 6}},
      {"\t\u3000" "1.18.6\u00a0\u2029", N{1, 18, 6}},  // Unicode white space around it
      {"+1.+18.+6", N{1, 18, 6}},
      {"0.0.0", N{0, 0, 0}},
      {"007.08.09", N{7, 8, 9}},
      {"18446744073709551615.0.0", N{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.18", std::nullopt},
      {"1.18.6.1", std::nullopt},
      {"1.18.6-beta", std::nullopt},
      {"1..6", std::nullopt},
      {"1.18.-6", std::nullopt},
      {"1.18.+", std::nullopt},
      {"1.18.", std::nullopt},
      {".1.18", std::nullopt},
      {"v1.18.6", std::nullopt},
      {"1.18 .6", std::nullopt},
      {"1.1\u00a08.6", std::nullopt},
      {"\xff" "1.18.6", std::nullopt},
      {"1.18.6\xe3\x80", std::nullopt},  // a cut sequence is not white space
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(self_update::numbers(c.text), c.expected) << c.text;
}

// The numbers are compared as numbers from left to right, so 1.10.0 is newer than 1.9.9 although
// it sorts lower as text. If either side is not three numbers the answer is false, which means an
// unreadable version can't start an update.
TEST(SelfUpdateNumbers, NewerComparesNumbersInOrder) {
  struct Case {
    std::string candidate, current;
    bool newer;
  } cases[] = {
      {"1.18.7", "1.18.6", true},  {"1.18.6", "1.18.6", false},  {"1.17.9", "1.18.6", false},
      {"1.10.0", "1.9.9", true},   {"2.0.0", "1.99.99", true},   {"1.18.6", "1.18.7", false},
      {"1.19.0", "1.18.99", true}, {" 1.18.7 ", "1.18.6", true}, {"+1.18.7", "1.18.6", true},
      {"1.18.7", "1.18", false},   {"2.0", "1.18.6", false},     {"1.18.7-beta", "1.18.6", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(self_update::newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
  }
}

// ---- The manifest ---------------------------------------------------------------------------------

// A valid manifest for 1.18.7 with one installer for this build, changed by `edit`.
std::string manifest(const std::function<void(json::Value&)>& edit = {}) {
  // The version appears three times: at the top, in the element and inside the url. They must
  // agree for the manifest to be valid, so an edit that changes one on purpose has to change the
  // others too, unless the mismatch is what the test is about.
  json::Value m = {
      {"version", "1.18.7"},
      {"notes", "whatever"},
      {"platforms", json::Value::array({{{"platform", std::string(kPlatform)},
                                         {"version", "1.18.7"},
                                         {"filename", "corvane-1.18.7.deb"},
                                         {"url", "/downloads/desktop/1.18.7/corvane-1.18.7.deb"},
                                         {"sha256", kDigest},
                                         {"bytes", 1000}}})},
  };
  // The edit runs on the finished object before it becomes text, so it can erase or replace a
  // valid field as well as add one.
  if (edit) edit(m);
  return m.dump();
}

// Refers into `m`, so assignments through it change the manifest itself. The reference must not be
// used after `platforms` has been replaced.
json::Value& element(json::Value& m) { return m["platforms"][0]; }

// Changes the url together with the name. With the name alone changed, a manifest would be refused
// for the mismatch, and the cases would say nothing about the file name rule.
void set_filename(json::Value& m, const std::string& name) {
  element(m)["filename"] = name;
  element(m)["url"] = "/downloads/desktop/1.18.7/" + name;
}

TEST(SelfUpdateParse, ReadsTheRelease) {
  auto r = self_update::parse(manifest(), "1.18.6", kPlatform);
  ASSERT_TRUE(r.ok()) << r.error();
  // The values follow the member order of Release: offered version, running version, file name,
  // digest, url, size, and whether the offer is newer.
  const Release expected{"1.18.7", "1.18.6", "corvane-1.18.7.deb", kDigest,
                         "/downloads/desktop/1.18.7/corvane-1.18.7.deb", 1000, true};
  EXPECT_EQ(*r, expected);

  // Not newer is still a release; the flow answers "none" for it.
  auto same = self_update::parse(manifest(), "1.18.7", kPlatform);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->newer);
  // A running version that is not three numbers: never newer.
  auto odd = self_update::parse(manifest(), "dev", kPlatform);
  ASSERT_TRUE(odd.ok());
  EXPECT_FALSE(odd->newer);

  // The digest is compared in lower case; the version text is kept untrimmed and is what the
  // element's version and url must repeat.
  auto upper = self_update::parse(manifest([](json::Value& m) { element(m)["sha256"] = std::string(64, 'F'); }),
                                  "1.18.6", kPlatform);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->sha256, std::string(64, 'f'));
  auto spaced = self_update::parse(manifest([](json::Value& m) {
                                     m["version"] = " 1.18.7\n";
                                     element(m)["version"] = " 1.18.7\n";
                                     // The url holds the blank and the line break unescaped,
                                     // because it must repeat the version text exactly. Only the
                                     // comparison of numbers ignores the white space, so `newer`
                                     // is still true.
                                     element(m)["url"] = "/downloads/desktop/ 1.18.7\n/corvane-1.18.7.deb";
                                   }),
                                   "1.18.6", kPlatform);
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->version, " 1.18.7\n");
  EXPECT_TRUE(spaced->newer);
}

TEST(SelfUpdateParse, FieldRules) {
  using Edit = std::function<void(json::Value&)>;
  // A std::string rather than a literal, so that both arms of the conditional in the loop below
  // have the same type.
  const std::string ok = "ok";
  // Each case makes one change to a fresh valid manifest, so the code it gets belongs to that
  // change. The split between the two codes is: "no_installer" when no element matches this
  // platform, "invalid" when the top-level version or the matching element breaks a rule.
  struct Case {
    std::string what;
    Edit edit;
    std::string expected;  // "ok" or the error code
  } cases[] = {
      // The top-level version.
      {"version 2.0", [](json::Value& m) { m["version"] = "2.0"; }, "invalid"},
      {"version 1.18.7-beta", [](json::Value& m) { m["version"] = "1.18.7-beta"; }, "invalid"},
      {"version a number", [](json::Value& m) { m["version"] = 1; }, "invalid"},
      {"version missing", [](json::Value& m) { m.erase("version"); }, "invalid"},
      // The platforms list.
      {"platforms missing", [](json::Value& m) { m.erase("platforms"); }, "no_installer"},
      {"platforms an object", [](json::Value& m) { m["platforms"] = json::Value::object(); }, "no_installer"},
      {"platforms empty", [](json::Value& m) { m["platforms"] = json::Value::array(); }, "no_installer"},
      {"only another platform", [](json::Value& m) { element(m)["platform"] = "macos-universal"; }, "no_installer"},
      {"platform differs in case", [](json::Value& m) { element(m)["platform"] = "Linux-x86_64"; }, "no_installer"},
      {"platform not a string", [](json::Value& m) { element(m)["platform"] = json::Value::array({kPlatform}); },
       "no_installer"},
      {"non-objects and other platforms skipped",
       [](json::Value& m) {
         // A copy for another platform with a size of 0, which would be refused if it were
         // checked. The case passes because elements that don't match are skipped before their
         // fields are looked at.
         json::Value other = element(m);
         other["platform"] = "macos-universal";
         other["bytes"] = 0;
         m["platforms"] = json::Value::array({"x", 5, nullptr, json::Value::array(), other, element(m)});
       },
       ok},
      {"the first match invalid, the second not tried",
       [](json::Value& m) {
         // Both elements match the platform and the second is valid. The answer is still
         // "invalid": the first match decides, and parsing does not search on for a better one.
         json::Value bad = element(m);
         bad["bytes"] = 0;
         m["platforms"] = json::Value::array({bad, element(m)});
       },
       "invalid"},
      // The element's version.
      {"element version differs", [](json::Value& m) { element(m)["version"] = "1.18.8"; }, "invalid"},
      {"element version trimmed", [](json::Value& m) { element(m)["version"] = "1.18.7 "; }, "invalid"},
      {"element version missing", [](json::Value& m) { element(m).erase("version"); }, "invalid"},
      // The file name.
      {"filename of 120", [](json::Value& m) { set_filename(m, std::string(120, 'a')); }, ok},
      {"filename of 121", [](json::Value& m) { set_filename(m, std::string(121, 'a')); }, "invalid"},
      {"filename with every allowed kind", [](json::Value& m) { set_filename(m, "Az09._-x"); }, ok},
      {"filename with a slash", [](json::Value& m) { set_filename(m, "a/b.deb"); }, "invalid"},
      {"filename with a blank", [](json::Value& m) { set_filename(m, "a b.deb"); }, "invalid"},
      {"filename with a backslash", [](json::Value& m) { set_filename(m, "a\\b.deb"); }, "invalid"},
      {"filename non-ASCII", [](json::Value& m) { set_filename(m, "caf\u00e9.deb"); }, "invalid"},
      {"filename .", [](json::Value& m) { set_filename(m, "."); }, "invalid"},
      {"filename ..", [](json::Value& m) { set_filename(m, ".."); }, "invalid"},
      {"filename empty", [](json::Value& m) { set_filename(m, ""); }, "invalid"},
      {"filename a number", [](json::Value& m) { element(m)["filename"] = 7; }, "invalid"},
      // The url.
      {"url a full address",
       [](json::Value& m) { element(m)["url"] = "https://evil.example/downloads/desktop/1.18.7/corvane-1.18.7.deb"; },
       "invalid"},
      {"url naming another host",
       [](json::Value& m) { element(m)["url"] = "//evil.example/downloads/desktop/1.18.7/corvane-1.18.7.deb"; },
       "invalid"},
      {"url with another version",
       [](json::Value& m) { element(m)["url"] = "/downloads/desktop/1.18.6/corvane-1.18.7.deb"; }, "invalid"},
      {"url missing", [](json::Value& m) { element(m).erase("url"); }, "invalid"},
      // The digest.
      {"sha256 of 63", [](json::Value& m) { element(m)["sha256"] = std::string(63, 'a'); }, "invalid"},
      {"sha256 of 65", [](json::Value& m) { element(m)["sha256"] = std::string(65, 'a'); }, "invalid"},
      {"sha256 not hex", [](json::Value& m) { element(m)["sha256"] = std::string(63, 'a') + "g"; }, "invalid"},
      {"sha256 a number", [](json::Value& m) { element(m)["sha256"] = 1; }, "invalid"},
      {"sha256 missing", [](json::Value& m) { element(m).erase("sha256"); }, "invalid"},
      // The size.
      {"bytes 1", [](json::Value& m) { element(m)["bytes"] = 1; }, ok},
      {"bytes 400 MiB", [](json::Value& m) { element(m)["bytes"] = 419430400; }, ok},
      {"bytes above 400 MiB", [](json::Value& m) { element(m)["bytes"] = 419430401; }, "invalid"},
      {"bytes 0", [](json::Value& m) { element(m)["bytes"] = 0; }, "invalid"},
      {"bytes 1.5", [](json::Value& m) { element(m)["bytes"] = 1.5; }, "invalid"},
      {"bytes 1000.0", [](json::Value& m) { element(m)["bytes"] = 1000.0; }, "invalid"},
      {"bytes -1", [](json::Value& m) { element(m)["bytes"] = -1; }, "invalid"},
      {"bytes a string", [](json::Value& m) { element(m)["bytes"] = "5"; }, "invalid"},
      {"bytes huge", [](json::Value& m) { element(m)["bytes"] = UINT64_MAX; }, "invalid"},
      {"bytes missing", [](json::Value& m) { element(m).erase("bytes"); }, "invalid"},
  };
  for (const auto& c : cases) {
    auto r = self_update::parse(manifest(c.edit), "1.18.6", kPlatform);
    EXPECT_EQ(r.ok() ? ok : r.error(), c.expected) << c.what;
  }
}

TEST(SelfUpdateParse, WrongKindsAndText) {
  // Shows the order of the checks. The text must be a JSON object with a readable version before
  // the platforms count, so `[]` is "invalid" while an object holding just a good version gets as
  // far as "no_installer".
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", "invalid"},
      {"not json", "invalid"},
      {"[]", "invalid"},
      {"\"1.18.7\"", "invalid"},
      {"null", "invalid"},
      {"{\"version\":\"1.18.7\"}", "no_installer"},
      {"{\"version\":\"1.18.7\",\"platforms\":null}", "no_installer"},
      {R"({"version":"1.18.7","platforms":[]} trailing)", "invalid"},
      {"{\"version\":\"1.18.7\",\"x\":\"\xff\"}", "invalid"},  // not UTF-8
      {"1e3", "invalid"},
  };
  for (const auto& c : cases) {
    auto r = self_update::parse(c.text, "1.18.6", kPlatform);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), c.expected) << c.text;
  }
  // 1e3 as bytes is a number with an exponent, not an unsigned integer.
  std::string text = manifest();
  // The replaced piece is 12 characters: 7 for the quoted key, 1 for the colon and 4 for 1000.
  // This relies on dump() writing no blank after the colon; if it did, find() would return npos
  // and replace() would throw.
  text.replace(text.find("\"bytes\":1000"), 12, "\"bytes\":1e3");
  auto r = self_update::parse(text, "1.18.6", kPlatform);
  EXPECT_FALSE(r.ok());
}

// A manifest padded with an ignored key to exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
  // The base already contains the padding key with an empty value, so the missing length is
  // exactly the number of x characters to add, each taking one byte in JSON. With a base of 300
  // bytes, a size of 65,536 needs 65,236 of them. `size` must not be below the base length,
  // because the unsigned subtraction would wrap.
  const std::string base = manifest([](json::Value& m) { m["padding"] = ""; });
  std::string text = manifest([&](json::Value& m) { m["padding"] = std::string(size - base.size(), 'x'); });
  EXPECT_EQ(text.size(), size);
  return text;
}

TEST(SelfUpdateParse, ManifestSizeCap) {
  // The cap is inclusive: 65,536 bytes are read and one more is refused, although the manifest is
  // otherwise just as valid.
  EXPECT_TRUE(self_update::parse(manifest_of_size(65536), "1.18.6", kPlatform).ok());
  auto over = self_update::parse(manifest_of_size(65537), "1.18.6", kPlatform);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "invalid");
}

// Names made of dots are refused only when they are exactly one or two dots, the two that mean a
// folder. Three dots or a leading dot is an ordinary name and passes.
TEST(SelfUpdateParse, FilenameRule) {
  EXPECT_TRUE(self_update::valid_filename("corvane-1.18.7.deb"));
  EXPECT_TRUE(self_update::valid_filename("..."));
  EXPECT_TRUE(self_update::valid_filename(".hidden"));
  for (std::string bad : {"", ".", "..", "a/b", "/", "a\nb", "a:b"}) {
    EXPECT_FALSE(self_update::valid_filename(bad)) << bad;
  }
  // The explicit length keeps the zero byte and what follows it. Built from the literal alone, the
  // string would end at "a", which is a valid name.
  EXPECT_FALSE(self_update::valid_filename(std::string("a\0b", 3)));
}

// ---- Texts ------------------------------------------------------------------------------------------

TEST(Updates, DialogAndToastTexts) {
  const self_update::Site site{"https://corvane.example", std::string(kPlatform)};
  Release r;
  r.version = "1.18.7";
  r.current = "1.18.6";
  // The dialog names the host without its scheme, so the user sees corvane.example and not the
  // whole origin.
  const shell::DialogSpec d = updates::dialog(r, site);
  EXPECT_EQ(d.title, "Update Corvane");
  EXPECT_EQ(d.message,
            "Corvane 1.18.7 is available (you have 1.18.6). Corvane downloads it from corvane.example, checks it, "
            "locks your vault and opens the installer.");
  EXPECT_EQ(d.accept, "Update now");
  EXPECT_EQ(d.cancel, "Later");

  // These are compared as exact text, so the key order, the empty `site` and the absence of blanks
  // all matter, not just the wording.
  EXPECT_EQ(json::compact(updates::managed_toast()),
            R"({"detail":"Your IT team installs new versions of Corvane on this computer.","level":"info","site":"",)"
            R"("title":"Updates are managed by your organization"})");
  EXPECT_EQ(json::compact(updates::up_to_date_toast("1.18.6")),
            R"({"detail":"You have the latest version (1.18.6).","level":"info","site":"",)"
            R"("title":"Corvane is up to date"})");
  EXPECT_EQ(json::compact(updates::failure_toast(site)),
            R"({"detail":"Corvane couldn't reach corvane.example or install the update. The Download page has the )"
            R"(latest installers.","level":"suspicious","site":"","title":"Couldn't check for updates"})");

  // The build's own site.
  EXPECT_EQ(self_update::default_site().origin, "https://corvane.example");
  EXPECT_EQ(self_update::default_site().domain(), "corvane.example");
  EXPECT_EQ(self_update::default_site().platform, kPlatform);
}

// ---- The streaming digest -------------------------------------------------------------------------

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/cv-updates-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Replaces a file of the same name. The stream is a temporary, so it is flushed and closed at
  // the end of its statement and the bytes are there before the path is returned.
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  fs::path dir;
};

using SelfUpdateDigest = TempDir;

TEST_F(SelfUpdateDigest, StreamsKnownAnswers) {
  struct Case {
    std::string bytes, sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // One million "a": more than one read chunk is needed when the chunk is smaller.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Just over the 1 MiB read chunk.
      {std::string((1u << 20) + 1, 'a'), ""},
  };
  for (const auto& c : cases) {
    const fs::path p = write("f", c.bytes);
    auto d = self_update::sha256_file(p);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, c.bytes.size());
    // The last case has no digest in the table, so the loop checks just its length. Its digest is
    // compared with the sha256sum tool's further down.
    if (!c.sha256.empty()) {
      EXPECT_EQ(d->sha256, c.sha256);
    }
  }
  // The chunk boundary: the digest of 1 MiB + 1 matches sha256sum's.
  const fs::path p = write("g", std::string((1u << 20) + 1, 'a'));
  FILE* pipe = ::popen(("sha256sum " + p.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Room for the 64 hex digits that start the tool's output line and a closing zero. The file name
  // after them is not read.
  char line[65] = {};
  ASSERT_EQ(std::fread(line, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(self_update::sha256_file(p)->sha256, std::string(line, 64));
}

// A link is refused although it leads to a regular file that would hash without trouble. The named
// pipe has no writer, so an ordinary blocking open for reading would hang the test instead of
// failing it.
TEST_F(SelfUpdateDigest, RefusesWhatIsNotARegularFile) {
  const fs::path target = write("target", "abc");
  fs::create_symlink(target, dir / "link");
  EXPECT_FALSE(self_update::sha256_file(dir / "link").has_value());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(self_update::sha256_file(dir / "fifo").has_value());  // never waits for a writer
  EXPECT_FALSE(self_update::sha256_file(dir).has_value());
  EXPECT_FALSE(self_update::sha256_file(dir / "missing").has_value());
}

// ---- Against a local HTTPS feed -------------------------------------------------------------------

std::string sha256_hex(const std::string& bytes, const fs::path& scratch) {
  // Uses the digest function under test to fill in manifests, so the Feed tests rest on the known
  // answers checked above. The scratch file is overwritten on each call.
  std::ofstream(scratch, std::ios::binary) << bytes;
  return self_update::sha256_file(scratch)->sha256;
}

// A missing file gives an empty list, so "nothing was requested" and "no log yet" look the same to
// a caller. A last line without a line break is still returned.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One HTTPS server for the suite, on 127.0.0.1 with a certificate of a CA made for it; curl trusts
// that CA through CURL_CA_BUNDLE in this process's environment only. Downloads go to a TMPDIR of
// the suite's own.
class Feed : public ::testing::Test {
 protected:
  // Runs once before the Feed tests. The script prints the server's origin and exits with 0 when
  // the feed is up, while its error output is merged in so that a failed start shows its reason in
  // the assertion.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cv-update-feed-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Set before anything else can fail, because TearDownTestSuite takes a null root_ to mean that
    // there is nothing to clean up.
    root_ = new fs::path(tmpl);
    const std::string command =
        "bash " CORVANE_SOURCE_DIR "/tests/fixtures/updates/feed.sh " + root_->string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // What is left after the trailing line breaks are removed is used as the origin as it stands,
    // so the script must print nothing else on success.
    origin_ = new std::string(out);
    ::setenv("CURL_CA_BUNDLE", (*root_ / "ca.pem").c_str(), 1);
    const char* old = std::getenv("TMPDIR");
    // Null records that TMPDIR was not set at all, which differs from being set to an empty text.
    // The teardown unsets it in the first case and restores the text in the second.
    old_tmpdir_ = old != nullptr ? new std::string(old) : nullptr;
    fs::create_directory(*root_ / "tmp");
    ::setenv("TMPDIR", (*root_ / "tmp").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (root_ == nullptr) return;
    std::ifstream pid_file(*root_ / "pid");
    pid_t pid = 0;
    // The test for a positive number matters: kill() with 0 or a negative number signals whole
    // process groups, which could include the test itself. A missing or unreadable pid file leaves
    // nothing to signal.
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
    ::unsetenv("CURL_CA_BUNDLE");
    if (old_tmpdir_ != nullptr) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(*root_);
    delete root_;
    delete origin_;
    delete old_tmpdir_;
    root_ = nullptr;
  }

  // The server outlives the single test, so everything it serves or records is reset here:
  // published files, downloads and the request log. Without that, the counts of requests and
  // folders would include earlier tests.
  void SetUp() override {
    ASSERT_NE(root_, nullptr);
    fs::remove_all(www());
    fs::create_directories(www() / "releases");
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    std::ofstream(*root_ / "requests.log", std::ios::trunc).close();
    hooks.current = "1.18.6";
    hooks.site = {*origin_, std::string(kPlatform)};
    hooks.lock = [this] {
      // The hooks can be called from another thread than the one running the test, so both lists
      // are filled under the mutex, and a test that may race with a check must take it too.
      std::lock_guard lock(mutex);
      // Stores how much the shell had logged when the vault was locked. A test can then tell which
      // operations came before the lock and which after it.
      locks.push_back(shell.log().size());
    };
    hooks.show_toast = [this](json::Value toast) {
      std::lock_guard lock(mutex);
      toasts.push_back(std::move(toast));
    };
  }

  static fs::path www() { return *root_ / "www"; }
  static fs::path tmp() { return *root_ / "tmp"; }

  // Publishes `installer` as release `version` (the manifest states `stated` as its content, the
  // installer itself by default).
  void publish(const std::string& version, const std::string& installer, std::optional<std::string> stated = {},
               const std::string& filename = "corvane.deb") {
    // Size and digest come from this text, while the file on the server holds `installer`. Passing
    // a different `stated` therefore gives a well-formed manifest whose download can't match it.
    const std::string claimed = stated.value_or(installer);
    const fs::path folder = www() / "downloads" / "desktop" / version;
    fs::create_directories(folder);
    std::ofstream(folder / filename, std::ios::binary) << installer;
    json::Value m = {{"version", version},
                     {"platforms", json::Value::array({{{"platform", std::string(kPlatform)},
                                                        {"version", version},
                                                        {"filename", filename},
                                                        {"url", "/downloads/desktop/" + version + "/" + filename},
                                                        {"sha256", sha256_hex(claimed, *root_ / "scratch")},
                                                        {"bytes", claimed.size()}}})}};
    write_manifest(m.dump());
  }
  void write_manifest(const std::string& text, bool chunked = false) {
    std::ofstream(www() / "releases" / "desktop-latest.json", std::ios::binary) << text;
    // An empty marker file next to the manifest asks the server for a chunked reply, without a
    // stated size. Writing again with `chunked` false does not remove it, so a caller that
    // switches back has to clear the releases folder first.
    if (chunked) std::ofstream(www() / "releases" / "desktop-latest.json.chunked").close();
  }

  std::vector<std::string> requests() const { return lines_of(*root_ / "requests.log"); }

  // Starts a check; its word arrives in `word`.
  void start(bool user_asked) {
    // There is one `word` for each fixture object. Tests that run several checks give every
    // further check a OneShot of its own, so that answers can't be mixed up.
    updates::check(app, user_asked, hooks, [this](std::string w) { EXPECT_TRUE(word.send(std::move(w))); });
  }
  // A check that doesn't report within a minute yields a text no check uses, so the comparison
  // fails with a readable message instead of the test hanging.
  std::string result() { return word.wait_for(std::chrono::seconds(60)).value_or("<no answer>"); }

  // Waits for the dialog and answers it.
  bool answer_dialog(bool accepted) {
    // The dialog appears some time after the check starts, once the manifest has been fetched.
    // This tries up to 1000 times with 10 ms between, about ten seconds, and returns false if no
    // dialog could be answered.
    for (int i = 0; i < 1000; ++i) {
      if (shell.answer_dialog(accepted)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Lists whatever lies directly in the temporary folder, without going deeper. An empty result
  // therefore proves that no download folder was created at all.
  std::vector<fs::path> download_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path());
    return out;
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    // Attempts are logged whether or not the opener could start, so the result counts tries and
    // not successes. The order is that of the log.
    for (const auto& op : shell.log()) {
      if (op.op == "open") out.push_back(op.arg);
    }
    return out;
  }

  static fs::path* root_;
  static std::string* origin_;
  static std::string* old_tmpdir_;

  shell::FakeShell shell;
  runtime::Runtime runtime;
  StateRegistry registry;
  // Built from the three members above it, which must stay declared before it.
  App app{shell, runtime, &registry};
  updates::Hooks hooks;
  runtime::OneShot<std::string> word;
  std::mutex mutex;
  std::vector<std::size_t> locks;  // the shell log's length at each lock
  std::vector<json::Value> toasts;
};

fs::path* Feed::root_ = nullptr;
std::string* Feed::origin_ = nullptr;
std::string* Feed::old_tmpdir_ = nullptr;

TEST_F(Feed, AcceptedReleaseDownloadsChecksLocksOpensAndExits) {
  std::string installer(300000, '\0');
  // Fills the file with a pattern that makes lost, moved or altered bytes visible: it starts 0,
  // 138, 25 and repeats after 251 bytes, which doesn't line up with buffers sized in powers of
  // two. It includes zero bytes and line breaks, so a transfer that treated the data as text would
  // fail the comparison.
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7919 % 251);
  publish("1.18.7", installer);

  const auto started = std::chrono::steady_clock::now();
  start(true);
  ASSERT_TRUE(answer_dialog(true));
  const std::string w = result();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(w, "installing");

  // Fetched from the site: the manifest, then the installer at the manifest's path.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"/releases/desktop-latest.json", "/downloads/desktop/1.18.7/corvane.deb"}));
  ASSERT_EQ(shell.dialogs().size(), 1u);
  EXPECT_NE(shell.dialogs()[0].message.find("Corvane 1.18.7 is available (you have 1.18.6)"), std::string::npos);

  // The installer sits in a new private folder with the bytes the manifest describes.
  const auto folders = download_folders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string name = folders[0].filename().string();
  // The fixed prefix is 15 characters long and is followed by 24 hex digits. The next two checks
  // look at these parts separately.
  ASSERT_EQ(name.size(), 15u + 24u);
  EXPECT_EQ(name.substr(0, 15), "corvane-update-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 15), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits as well as the permissions, so the
  // folder must have exactly owner access and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const fs::path file = folders[0] / "corvane.deb";
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);

  // Locked once, before the installer was opened; then the program was asked to exit with 0.
  EXPECT_EQ(opened(), std::vector<std::string>{file.string()});
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(locks.size(), 1u);
    const auto log = shell.log();
    // The entries below the stored length were logged before the lock. If the length was 2,
    // entries 0 and 1 are checked. Since opened() has just shown that one open exists, it must
    // have come after the lock.
    for (std::size_t i = 0; i < locks[0]; ++i) EXPECT_NE(log[i].op, "open");
  }
  EXPECT_EQ(shell.exit_code(), 0);
  // A lower bound only: the time also covers the download and the dialog, but the word may not
  // arrive before the pause has passed.
  EXPECT_GE(elapsed, updates::kExitPause);
  EXPECT_TRUE(toasts.empty());
}

TEST_F(Feed, FailedChecksOfTheInstallerNeverLockOrOpen) {
  const std::string installer = "installer bytes";
  // The served file is 15 bytes. The first case states another text of 15 bytes, so the digest
  // alone differs. The second states 16, so the file ends early. The third states 7, and a
  // transfer running past 8 bytes is broken off.
  struct Case {
    std::string what;
    std::optional<std::string> stated;  // what the manifest describes
    bool file_kept;                     // after a failed transfer the tool's output stays
  } cases[] = {
      {"wrong digest", std::string("installer bytez"), false},
      {"one byte short", installer + "!", false},
      {"larger than stated plus one", std::string("install"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case with an empty folder, so the one folder found afterwards is this case's
    // own.
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    publish("1.18.7", installer, c.stated);
    runtime::OneShot<std::string> reply;
    // The callback holds a copy of `reply` and the test waits on the original, which works because
    // copies share the same answer.
    updates::check(app, true, hooks, [reply](std::string w) { reply.send(std::move(w)); });
    ASSERT_TRUE(answer_dialog(true));
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)).value_or("<none>"), "failed");
    const auto folders = download_folders();
    ASSERT_EQ(folders.size(), 1u);  // the folder stays
    // Nothing is asserted about the file when the transfer itself failed. After a completed
    // transfer that fails the check, the file must be gone.
    if (!c.file_kept) {
      EXPECT_FALSE(fs::exists(folders[0] / "corvane.deb"));
    }
  }
  EXPECT_TRUE(locks.empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(shell.exit_code().has_value());
}

TEST_F(Feed, NothingNewerAsksNothing) {
  // Covers an equal and an older release. Each check costs one request for the manifest, hence the
  // two counted at the end, and the installers on the server are left alone.
  for (const std::string version : {"1.18.6", "1.17.9"}) {
    publish(version, "x");
    runtime::OneShot<std::string> reply;
    updates::check(app, true, hooks, [reply](std::string w) { reply.send(std::move(w)); });
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)).value_or("<none>"), "none") << version;
  }
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_EQ(requests().size(), 2u);  // manifests only
}

TEST_F(Feed, UnreadableOrMissingManifestIsUnavailable) {
  struct Case {
    std::string what, manifest;
    bool chunked;
  } cases[] = {
      {"bad version", manifest([](json::Value& m) {
         // Both places get the same text, so the refusal is due to the form of the version and not
         // to a mismatch between them.
         m["version"] = "1.18.7-beta";
         element(m)["version"] = "1.18.7-beta";
       }),
       false},
      {"version 2.0", manifest([](json::Value& m) { m["version"] = "2.0"; }), false},
      {"not JSON", "<html>", false},
      {"no installer for this platform",
       manifest([](json::Value& m) { element(m)["platform"] = "macos-universal"; }), false},
      {"over 65,536 bytes without a stated size", manifest_of_size(65537), true},
      {"over 65,536 bytes with a stated size", manifest_of_size(65537), false},
      {"an HTTP error", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's manifest and its chunked marker. An empty `manifest` then means
    // that no file is written at all, and the server answers with an error.
    fs::remove_all(www() / "releases");
    fs::create_directories(www() / "releases");
    if (!c.manifest.empty()) write_manifest(c.manifest, c.chunked);
    runtime::OneShot<std::string> reply;
    updates::check(app, true, hooks, [reply](std::string w) { reply.send(std::move(w)); });
    // The user-facing flow gives one word for every cause here. The finer codes that parse()
    // returns, such as "no_installer", do not come through.
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)).value_or("<none>"), "unavailable");
  }
  EXPECT_TRUE(shell.dialogs().empty());

  // The same manifest at exactly 65,536 bytes, sent in chunks, is read.
  fs::remove_all(www() / "releases");
  fs::create_directories(www() / "releases");
  write_manifest(manifest_of_size(65536), true);
  // Calls the fetching step directly, so the accepted size can be checked without a dialog or a
  // download.
  auto r = self_update::check(hooks.site, "1.18.6");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->newer);
}

TEST_F(Feed, AnUntrustedCertificateIsUnavailable) {
  publish("1.18.7", "x");
  // Copied into a string because the following setenv may invalidate the pointer getenv returned.
  const std::string bundle = std::getenv("CURL_CA_BUNDLE");
  ::setenv("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", 1);
  auto r = self_update::check(hooks.site, "1.18.6");
  ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
  // Comes after the variable is restored. ASSERT leaves the test at once, and the later tests in
  // this process would otherwise be unable to reach the feed.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unavailable");
  // Plain HTTP is never spoken.
  self_update::Site plain = hooks.site;
  // Swaps the first five characters, "https", for "http" and keeps the host and port, so the
  // scheme is the one thing that differs.
  plain.origin.replace(0, 5, "http");
  auto p = self_update::check(plain, "1.18.6");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "unavailable");
}

// The same refusal is reported in two ways: "declined" when the user asked for the check, "none"
// when the program started it by itself.
TEST_F(Feed, RefusedDialog) {
  publish("1.18.7", "x");
  start(true);
  ASSERT_TRUE(answer_dialog(false));
  EXPECT_EQ(result(), "declined");

  runtime::OneShot<std::string> reply;
  updates::check(app, false, hooks, [reply](std::string w) { reply.send(std::move(w)); });
  ASSERT_TRUE(answer_dialog(false));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)).value_or("<none>"), "none");

  // The dialog cannot be shown once the event loop has ended: as if refused.
  shell.stop();
  runtime::OneShot<std::string> late;
  updates::check(app, true, hooks, [late](std::string w) { late.send(std::move(w)); });
  EXPECT_EQ(late.wait_for(std::chrono::seconds(30)).value_or("<none>"), "declined");

  // One for each of the three checks, including the last, which fetches the manifest before it
  // finds that no dialog can be shown.
  EXPECT_EQ(requests().size(), 3u);  // manifests only, no download
  EXPECT_TRUE(download_folders().empty());
  EXPECT_TRUE(locks.empty());
}

TEST_F(Feed, OpenerThatCannotStartLeavesTheVaultLocked) {
  publish("1.18.7", "x");
  shell.set_opener_works(false);
  start(true);
  ASSERT_TRUE(answer_dialog(true));
  EXPECT_EQ(result(), "failed");
  // The lock comes before the attempt to open, and a failed opener doesn't undo it. The program
  // also keeps running, as no exit code was set.
  EXPECT_EQ(locks.size(), 1u);
  EXPECT_EQ(opened().size(), 1u);  // tried once
  EXPECT_FALSE(shell.exit_code().has_value());

  // Without a lock step the installer is never opened.
  shell.set_opener_works(true);
  // An empty lock hook has to end the flow as a failure. The opener works again at this point, so
  // the unchanged count of one below shows that the missing lock stopped it and not the opener.
  hooks.lock = nullptr;
  runtime::OneShot<std::string> reply;
  updates::check(app, true, hooks, [reply](std::string w) { reply.send(std::move(w)); });
  ASSERT_TRUE(answer_dialog(true));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)).value_or("<none>"), "failed");
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_FALSE(shell.exit_code().has_value());
}

// The application state with a managed policy.
void register_state(StateRegistry& registry, bool disable_updates) {
  // The registry takes ownership of the state. Both policy flags follow the one argument, so a
  // test gets either a managed installation without updates or an unmanaged one with them.
  auto state = std::make_unique<AppState>();
  managed::Policy policy;
  policy.disableUpdates = disable_updates;
  policy.managed = disable_updates;
  state->settings = settings::SettingsStore::load(std::nullopt, policy);
  registry.put(std::move(state));
}

TEST_F(Feed, CommandUnderAPolicyFetchesNothing) {
  publish("1.18.7", "x");
  // This call doesn't wait for a network answer: without a state the policy can't be read, and the
  // error comes before any request. The empty request log at the end covers this call as well.
  EXPECT_THROW(updates::update_check(app, hooks), NoState);  // no application state yet
  register_state(registry, true);
  EXPECT_EQ(updates::update_check(app, hooks), "managed");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(shell.dialogs().empty());
}

TEST_F(Feed, CommandAnswersTheCheck) {
  register_state(registry, false);
  publish("1.18.7", "x");
  // update_check returns its word directly and so blocks while the dialog is open. The answer has
  // to come from a second thread, which is joined before the next release is published.
  std::thread answer([this] { answer_dialog(false); });
  EXPECT_EQ(updates::update_check(app, hooks), "declined");
  answer.join();
  publish("1.18.6", "x");
  EXPECT_EQ(updates::update_check(app, hooks), "none");
}

TEST_F(Feed, MenuRoadToasts) {
  auto wait_toasts = [this](std::size_t n) {
    // Waits up to 30 seconds and then simply returns. A missing toast is caught by the count
    // asserted at the end. The lock is released before each sleep, or the hook could not add the
    // toast.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (toasts.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto settle = [this] {  // lets a check that shows nothing finish
    // There is no event to wait for when the right outcome is silence. Each round waits for a
    // fresh task to run on the runtime and then 5 ms more, so a refused check gets at least half a
    // second in which a wrong toast could appear.
    for (int i = 0; i < 100; ++i) {
      runtime::OneShot<bool> idle;
      runtime.spawn([idle] { idle.send(true); });
      idle.wait_for(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  register_state(registry, false);
  // Up to date.
  publish("1.18.6", "x");
  updates::menu_check(app, hooks);
  wait_toasts(1);
  // Refused: no toast.
  publish("1.18.7", "x");
  updates::menu_check(app, hooks);
  ASSERT_TRUE(answer_dialog(false));
  settle();
  // Feed down: the failure toast, then the download page.
  fs::remove_all(www() / "releases");
  updates::menu_check(app, hooks);
  wait_toasts(2);
  // The page is opened after the toast is shown, so seeing the second toast is not enough. This
  // allows up to five more seconds for it.
  for (int i = 0; i < 500 && opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Held to the end of the test, so it must come after the last wait_toasts(), which takes the
  // same non-recursive mutex.
  std::lock_guard lock(mutex);
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0], updates::up_to_date_toast("1.18.6"));
  EXPECT_EQ(toasts[1], updates::failure_toast(hooks.site));
  // Exactly one thing was opened across all three checks: the site's download page, after the
  // failure. The log has no installer in it, and the vault was not locked for a web page.
  EXPECT_EQ(opened(), std::vector<std::string>{*origin_ + "/download"});
  EXPECT_TRUE(locks.empty());
}

TEST_F(Feed, MenuRoadUnderAPolicyShowsTheManagedToast) {
  register_state(registry, true);
  updates::menu_check(app, hooks);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      // Leaving the loop also releases the lock taken in this block, so it can be taken again
      // below. The wait ends after about five seconds, and the count then reports a missing toast.
      if (!toasts.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], updates::managed_toast());
  EXPECT_TRUE(requests().empty());
}

TEST_F(Feed, DownloadFolderFailures) {
  publish("1.18.7", "abc");
  // The manifest is written as one line, so the first line is all of it. at() throws if nothing
  // was published, instead of reading past the end.
  auto release = self_update::parse(lines_of(www() / "releases" / "desktop-latest.json").at(0), "1.18.6", kPlatform);
  ASSERT_TRUE(release.ok());
  // A temporary folder that does not exist: no parents are made.
  auto missing = self_update::download(hooks.site, *release, tmp() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unavailable");
  EXPECT_FALSE(fs::exists(tmp() / "missing"));
  // A file name that would leave the folder is never used.
  Release up = *release;
  // This release did not come from parse(), which would have refused the name. It shows that the
  // download checks the name again by itself, before it creates a folder.
  up.filename = "..";
  auto refused = self_update::download(hooks.site, up, tmp());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(download_folders().empty());
  // A path missing on the site.
  Release gone = *release;
  gone.url = "/downloads/desktop/1.18.7/missing.deb";
  auto failed = self_update::download(hooks.site, gone, tmp());
  ASSERT_FALSE(failed.ok());
  // A different code from the "unavailable" above: here the folder could be made and it was the
  // transfer that failed.
  EXPECT_EQ(failed.error(), "download_failed");
  // And the good one.
  auto ok = self_update::download(hooks.site, *release, tmp());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->filename(), "corvane.deb");
  // The file lies in a folder of its own inside the given one, so two steps up lead back to the
  // starting folder.
  EXPECT_EQ(ok->parent_path().parent_path(), tmp());
}

}  // namespace
}  // namespace corvane
