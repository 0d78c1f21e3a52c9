/*
 * Checks how new downloads are listed, hashed and traced to their web addresses, and how a file is
 * set aside by renaming it. The tests work on real files in a temporary folder, with times and
 * attributes set by the helpers at the top. recent picks files by name, kind and time and then
 * adds a digest and addresses where it can; the name rules, clean_url and hash are also tried
 * alone. inside and quarantine accept only what resolves to a regular file directly in the folder.
 */
#include "browser/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::downloads {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

constexpr std::uint64_t kBase = 1'700'000'000'000;  // ms

// The stream closes when this returns, so the bytes are on file before a caller sets the time.
void write(const fs::path& p, std::string_view bytes = "x") {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Sets the modification time of `p` (not following a link) to `ms` since the epoch.
void set_time(const fs::path& p, std::uint64_t ms) {
  // The extra 123 ns are there to show that recent drops what lies below a millisecond.
  const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000 + 123)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The time is set last because writing would move it to the present.
void make(const fs::path& p, std::uint64_t ms, std::string_view bytes = "x") {
  write(p, bytes);
  set_time(p, ms);
}

// Setting an attribute leaves the modification time alone, so this can follow make without
// disturbing the order of the list.
void set_attr(const fs::path& p, const char* name, std::string_view value) {
  ASSERT_EQ(::setxattr(p.c_str(), name, value.data(), value.size(), 0), 0) << "user xattrs unsupported here";
}

std::vector<std::string> names(const std::vector<DownloadFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// The pointer leads into the given vector and is good only while that is unchanged; a name that
// isn't there gives null.
const DownloadFile* find(const std::vector<DownloadFile>& files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(DownloadsRecent, KeepsNewRegularVisibleFinishedFilesNewestFirst) {
  TempDir dir;
  const fs::path d = dir.path();
  // The limit itself is left out: a file must be at least one millisecond newer than the given
  // time.
  make(d / "at-since.exe", kBase);
  make(d / "one-ms-later.exe", kBase + 1, "abc");
  make(d / "notes.txt", kBase + 5);
  make(d / "setup.exe.", kBase + 4);
  // The entries that must be skipped get the newest time, so one that slipped through would stand
  // first in the list.
  make(d / ".hidden.exe", kBase + 9);
  make(d / "x.crdownload", kBase + 9);
  make(d / "x.PART", kBase + 9);
  make(d / "y.tmp", kBase + 9);
  fs::create_directory(d / "sub.exe");
  set_time(d / "sub.exe", kBase + 9);
  make(d / "sub.exe" / "inner.exe", kBase + 9);
  fs::create_symlink(d / "notes.txt", d / "link.exe");
  set_time(d / "link.exe", kBase + 9);
  // A 300 MiB sparse disk image: listed, too large to hash.
  write(d / "disk.dmg", "");
  fs::resize_file(d / "disk.dmg", 300ull << 20);
  // Resizing changes the modification time, so it is set only now.
  set_time(d / "disk.dmg", kBase + 3);

  const auto files = recent(d, kBase);
  EXPECT_EQ(names(files), (std::vector<std::string>{"notes.txt", "setup.exe.", "disk.dmg", "one-ms-later.exe"}));

  const DownloadFile& exe = files.back();
  EXPECT_EQ(exe.path, (d / "one-ms-later.exe").string());
  EXPECT_EQ(exe.size, 3u);
  EXPECT_EQ(exe.modified_ms, kBase + 1);  // the nanoseconds below a millisecond are dropped
  // The SHA-256 of the three bytes "abc" written above.
  EXPECT_EQ(exe.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Being listed doesn't mean being hashed: a .txt is not a risky kind, and the final dot of
  // "setup.exe." leaves it without a risky ending.
  EXPECT_EQ(find(files, "notes.txt")->sha256, std::nullopt);
  EXPECT_EQ(find(files, "setup.exe.")->sha256, std::nullopt);
  EXPECT_EQ(find(files, "disk.dmg")->sha256, std::nullopt);
  EXPECT_EQ(find(files, "disk.dmg")->size, 300ull << 20);
}

TEST(DownloadsRecent, SixtyNewFilesGiveTheFiftyNewest) {
  TempDir dir;
  for (int i = 0; i < 60; ++i) make(dir.path() / ("f" + std::to_string(i) + ".pdf"), kBase + 1 + i);
  // The times rise with the number, so the cut to fifty removes the ten oldest, f0 to f9.
  const auto files = recent(dir.path(), 0);
  ASSERT_EQ(files.size(), kMaxFiles);
  EXPECT_EQ(files.front().name, "f59.pdf");
  EXPECT_EQ(files.back().name, "f10.pdf");
}

TEST(DownloadsRecent, UnreadableFolderGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(recent(dir.path() / "missing", 0).empty());
  write(dir.path() / "file");
  EXPECT_TRUE(recent(dir.path() / "file", 0).empty());
}

TEST(DownloadsRecent, FileSwappedForFifoBeforeHashingGetsNoDigest) {
  TempDir dir;
  const fs::path p = dir.path() / "setup.exe";
  make(p, kBase + 1);
  // The callback runs after the file is listed and before it is opened for hashing. Opening a FIFO
  // for reading normally waits for a writer, so a plain open would hang here. The entry stays in
  // the list, without a digest.
  const auto files = recent(dir.path(), kBase, [](const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  });
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, std::nullopt);  // and the call came back: no wait for a writer
}

TEST(DownloadsRecent, RecordsAddressesFromExtendedAttributes) {
  TempDir dir;
  const fs::path d = dir.path();
  make(d / "both.zip", kBase + 3);
  set_attr(d / "both.zip", kSourceAttr, "http://127.0.0.1:8000/both.zip");
  set_attr(d / "both.zip", kReferrerAttr, "https://example.test/page?q=1");
  make(d / "source-only.zip", kBase + 2);
  // The control characters are taken out and the rest is kept, which gives a.zip below.
  set_attr(d / "source-only.zip", kSourceAttr, "https://example.test/a\x01\n.zip");
  make(d / "not-web.zip", kBase + 1);
  // Neither address is recorded: ftp is not a web scheme, and "HTTP" in capitals is not accepted
  // either.
  set_attr(d / "not-web.zip", kSourceAttr, "ftp://example.test/x");
  set_attr(d / "not-web.zip", kReferrerAttr, "HTTP://EXAMPLE.TEST/");

  const auto files = recent(d, kBase);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].source_url, "http://127.0.0.1:8000/both.zip");
  EXPECT_EQ(files[0].referrer_url, "https://example.test/page?q=1");
  EXPECT_EQ(files[1].source_url, "https://example.test/a.zip");
  EXPECT_EQ(files[1].referrer_url, std::nullopt);
  EXPECT_EQ(files[2].source_url, std::nullopt);
  EXPECT_EQ(files[2].referrer_url, std::nullopt);
}

TEST(DownloadsRecord, KeysInOrderAndNullForAbsentValues) {
  DownloadFile f{"/d/a.exe", "a.exe", 3, 7, std::nullopt, "http://s/", std::nullopt};
  // Missing values are written as null, so the record has all seven keys whatever is known.
  // Comparing the text pins their order too.
  EXPECT_EQ(f.to_json().dump(),
            R"({"path":"/d/a.exe","name":"a.exe","size":3,"modifiedMs":7,"sha256":null,"sourceUrl":"http://s/","referrerUrl":null})");
}

TEST(Downloads, RiskyAndUnfinishedNames) {
  struct Case {
    const char* name;
    bool risky;
    bool unfinished;
  };
  // Only the last ending counts, in any case: "a.tar.7z" goes by .7z, and "x.exe.tmp" is
  // unfinished but not risky. A bare ".exe" is risky, while "setup.exe." ends in an empty
  // extension.
  const Case cases[] = {
      {"setup.EXE", true, false},   {".exe", true, false},       {"setup.exe.", false, false},
      {"setup", false, false},      {"a.tar.7z", true, false},   {"a.AppImage", true, false},
      {"report.pdf", false, false}, {"x.crdownload", false, true}, {"x.PART", false, true},
      {"x.opdownload", false, true}, {"x.exe.tmp", false, true}, {"x.one", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(risky(c.name), c.risky) << c.name;
    EXPECT_EQ(unfinished(c.name), c.unfinished) << c.name;
  }
}

TEST(Downloads, CleanUrl) {
  const std::string long_url = "https://x/" + std::string(3000, 'a');
  EXPECT_EQ(clean_url("https://a/b"), "https://a/b");
  // Both the single byte 7f and the pair c2 85, which is the UTF-8 form of the control character
  // U+0085, are removed.
  EXPECT_EQ(clean_url("http://a/\x7f\xc2\x85z"), "http://a/z");
  // Spaces aren't trimmed and the scheme must be in lower case. A control character in front does
  // no harm, as the one two lines down is removed before the scheme is checked.
  EXPECT_EQ(clean_url(" https://a/"), std::nullopt);
  EXPECT_EQ(clean_url("Https://a/"), std::nullopt);
  EXPECT_EQ(clean_url("\x01https://a/"), "https://a/");
  EXPECT_EQ(clean_url(long_url)->size(), kUrlMaxChars);
  EXPECT_EQ(clean_url(""), std::nullopt);
}

TEST(Downloads, HashRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path d = dir.path();
  write(d / "empty", "");
  // An empty file still has a digest; what is refused below is refused for its kind, not its size.
  EXPECT_EQ(hash(d / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(hash(d / "fifo"), std::nullopt);
  // The target is a regular file that hashed well above, so it is the link itself that is refused.
  fs::create_symlink(d / "empty", d / "link");
  EXPECT_EQ(hash(d / "link"), std::nullopt);
  EXPECT_EQ(hash(d), std::nullopt);
  EXPECT_EQ(hash(d / "missing"), std::nullopt);
}

TEST(Downloads, InsideOnlyForRegularFilesDirectlyInTheFolder) {
  TempDir dir;
  const fs::path d = dir.path() / "Downloads";
  fs::create_directories(d / "sub");
  write(d / "a.pdf");
  write(d / "sub" / "b.pdf");
  write(dir.path() / "outside.pdf");
  fs::create_symlink(d / "a.pdf", d / "link-in");
  fs::create_symlink(dir.path() / "outside.pdf", d / "link-out");

  // The answer is the resolved path, so "sub/../a.pdf" and a link within the folder both come back
  // as a.pdf.
  EXPECT_EQ(inside(d, d / "a.pdf"), d / "a.pdf");
  EXPECT_EQ(inside(d, d / "sub" / ".." / "a.pdf"), d / "a.pdf");
  EXPECT_EQ(inside(d, d / "link-in"), d / "a.pdf");
  EXPECT_EQ(inside(d, d / "sub" / "b.pdf"), std::nullopt);
  EXPECT_EQ(inside(d, d / "sub"), std::nullopt);
  EXPECT_EQ(inside(d, dir.path() / "outside.pdf"), std::nullopt);
  // The link lies in the folder, but where it leads is what counts.
  EXPECT_EQ(inside(d, d / "link-out"), std::nullopt);
  EXPECT_EQ(inside(d, d / "missing"), std::nullopt);
  EXPECT_EQ(inside(dir.path() / "nope", d / "a.pdf"), std::nullopt);
}

TEST(Downloads, QuarantineTakesTheFirstFreeNameAndReplacesNothing) {
  TempDir dir;
  const fs::path d = dir.path();
  write(d / "report.pdf", "1");
  EXPECT_EQ(*quarantine(d, d / "report.pdf"), (d / "report.pdf.blocked").string());
  write(d / "report.pdf", "2");
  EXPECT_EQ(*quarantine(d, d / "report.pdf"), (d / "report.pdf.2.blocked").string());
  write(d / "report.pdf", "3");
  // A dangling link under the next name is something there too: it is left as it is.
  fs::create_symlink(d / "nowhere", d / "report.pdf.3.blocked");
  EXPECT_EQ(*quarantine(d, d / "report.pdf"), (d / "report.pdf.4.blocked").string());
  EXPECT_FALSE(fs::exists(d / "report.pdf"));
  EXPECT_TRUE(fs::is_symlink(d / "report.pdf.3.blocked"));
  std::ifstream in(d / "report.pdf.4.blocked");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "3");
}

TEST(Downloads, QuarantineOfALinkRenamesItsTargetInTheFolder) {
  TempDir dir;
  const fs::path d = dir.path();
  write(d / "a.exe");
  fs::create_symlink(d / "a.exe", d / "shortcut");
  EXPECT_EQ(*quarantine(d, d / "shortcut"), (d / "a.exe.blocked").string());
  EXPECT_TRUE(fs::exists(d / "a.exe.blocked"));
  // The link now points to a name that is gone. is_symlink looks at the link itself, so it still
  // finds it.
  EXPECT_TRUE(fs::is_symlink(d / "shortcut"));
}

TEST(Downloads, QuarantineRefusesWhatIsNotDirectlyInTheFolder) {
  TempDir dir;
  const fs::path d = dir.path() / "Downloads";
  fs::create_directories(d / "sub");
  write(d / "sub" / "b.pdf");
  write(dir.path() / "out.pdf");
  // A file too deep, one outside, a folder and a missing name all give the same error, and the two
  // files are still in place afterwards.
  for (const fs::path& p : {d / "sub" / "b.pdf", dir.path() / "out.pdf", d / "sub", d / "missing"}) {
    const auto r = quarantine(d, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "not_found") << p;
  }
  EXPECT_TRUE(fs::exists(d / "sub" / "b.pdf"));
  EXPECT_TRUE(fs::exists(dir.path() / "out.pdf"));
}

}  // namespace
}  // namespace corvane::downloads
