// The program's own private writes and the folders it takes from HOME.
#include "base/files.h"

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

// The folder prefix keeps leftovers recognisable.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("cv-files") {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary and is closed at the end of its statement, so the text is written
// before chmod runs. The mode is set separately because the umask would otherwise affect the one
// given at creation.
void write_file(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

// lstat looks at a link itself, not its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because a directory listing has no fixed order. Names starting with a dot are included,
// which is how a leftover temporary file would show up.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the body with the working folder set to `dir`.
template <class F>
void in_folder(const fs::path& dir, F body) {
  // The working folder belongs to the whole process, so it is put back once body returns. A failed
  // ASSERT inside a lambda body returns from the lambda only, and the restore still runs.
  const auto saved = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(saved);
}

// ---- write_private --------------------------------------------------------------------------

TEST(WritePrivate, CreatesMissingFoldersPrivatelyAndKeepsExistingOnes) {
  TempDir tmp;
  const fs::path open_folder = tmp.path() / "shared";
  fs::create_directory(open_folder);
  // create_directory is subject to the umask; chmod fixes the mode so the 0755 check below can
  // tell that an existing folder was left alone.
  chmod(open_folder.c_str(), 0755);
  const fs::path target = open_folder / "a" / "b" / "settings.json";

  ASSERT_FALSE(write_private(target, "{\"x\":1}"));

  EXPECT_EQ(read_file(target), "{\"x\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(open_folder / "a"), 0700u);
  EXPECT_EQ(mode_of(open_folder / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(open_folder), 0755u);
  EXPECT_THAT(entries(open_folder / "a" / "b"), testing::ElementsAre("settings.json"));
}

TEST(WritePrivate, ReplacesAnOpenTargetWithAPrivateOneThroughANamedTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "settings.json";
  write_file(target, "old content", 0644);

  // The watch is set before the write, since inotify reports only what happens afterwards.
  // IN_NONBLOCK makes the later read fail instead of hanging when there are no events.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO), 0);

  ASSERT_FALSE(write_private(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_THAT(entries(tmp.path()), testing::ElementsAre("settings.json"));

  // The folder saw: the temporary file created, written and closed, then moved onto the target.
  alignas(inotify_event) char buf[4096];
  const ssize_t n = read(watch, buf, sizeof buf);
  close(watch);
  ASSERT_GT(n, 0);
  std::vector<std::pair<uint32_t, std::string>> events;
  // Records vary in length: each is a fixed header followed by len bytes of name, so the next one
  // starts at the sum of both.
  for (ssize_t off = 0; off < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
    // Masking leaves the four event kinds under test. The name is padded with zero bytes up to
    // len, so it is read as a C string and not by its length.
    events.emplace_back(e->mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO),
                        e->len ? std::string(e->name) : "");
    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  ASSERT_EQ(events.size(), 4u);
  // The name is not known in advance, so it is taken from the first event, checked against the
  // pattern, and expected again in the next two.
  const std::string temp = events[0].second;
  EXPECT_TRUE(std::regex_match(temp, std::regex(R"(\.settings\.json\.[0-9a-f]{24}\.tmp)"))) << temp;
  EXPECT_EQ(events[0], std::make_pair(uint32_t{IN_CREATE}, temp));
  EXPECT_EQ(events[1], std::make_pair(uint32_t{IN_CLOSE_WRITE}, temp));
  EXPECT_EQ(events[2], std::make_pair(uint32_t{IN_MOVED_FROM}, temp));
  EXPECT_EQ(events[3], std::make_pair(uint32_t{IN_MOVED_TO}, std::string("settings.json")));
}

TEST(WritePrivate, PathsWithoutAFileNameFailAndCreateNothing) {
  TempDir tmp;
  // Run inside the empty folder, so that anything made for a relative path such as a/b/.. would
  // show up in the listing below.
  in_folder(tmp.path(), [&] {
    for (const char* path : {"/", "", ".", "..", "x/..", "x/../", "a/b/..", "//"}) {
      const std::error_code ec = write_private(path, "data");
      EXPECT_EQ(ec.message(), "no file name") << path;
      // The error has its own message but still compares equal to the standard condition, so
      // callers can test for invalid_argument.
      EXPECT_EQ(ec, std::errc::invalid_argument) << path;
    }
    EXPECT_TRUE(entries(".").empty());
  });
  EXPECT_EQ(write_private("/", "data"), no_file_name());
}

TEST(WritePrivate, ABareFileNameIsWrittenInTheWorkingFolder) {
  TempDir tmp;
  in_folder(tmp.path(), [&] {
    ASSERT_FALSE(write_private("settings.json", "bare"));
    // Trailing "/" and "." do not hide the name of a path that names a folder; the final rename
    // onto such a path is refused, and nothing is left behind.
    EXPECT_TRUE(write_private("settings.json/", "other"));
  });
  EXPECT_EQ(read_file(tmp.path() / "settings.json"), "bare");
  EXPECT_EQ(mode_of(tmp.path() / "settings.json"), 0600u);
  EXPECT_THAT(entries(tmp.path()), testing::ElementsAre("settings.json"));
}

TEST(WritePrivate, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  TempDir tmp;
  // A non-empty folder sits at the target name, so the rename onto it fails.
  const fs::path target = tmp.path() / "settings.json";
  fs::create_directories(target / "inside");
  const std::error_code ec = write_private(target, "data");
  // Which of the two errors comes back depends on the system, so either is accepted.
  EXPECT_TRUE(ec == std::errc::is_a_directory || ec == std::errc::directory_not_empty) << ec.message();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_THAT(entries(tmp.path()), testing::ElementsAre("settings.json"));
}

TEST(WritePrivate, AFolderInTheWayOfANewFolderFails) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x", 0600);
  EXPECT_EQ(write_private(tmp.path() / "file" / "sub" / "settings.json", "data"), std::errc::not_a_directory);
}

// A full device: a 16 KiB tmpfs (needs the right to mount; skipped otherwise).
TEST(WritePrivate, AFullDeviceKeepsTheOldContentAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path mnt = tmp.path() / "mnt";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, a failed ASSERT included. It is declared after tmp and
  // so destroyed first, which detaches the mount before the folder holding it goes.
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const fs::path target = mnt / "settings.json";
  ASSERT_FALSE(write_private(target, std::string(4096, 'a')));
  // 64 KiB cannot fit on a 16 KiB device, so the write fails before the rename and the first 4 KiB
  // remain the target.
  const std::error_code ec = write_private(target, std::string(64 * 1024, 'b'));
  EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
  EXPECT_EQ(read_file(target), std::string(4096, 'a'));
  EXPECT_THAT(entries(mnt), testing::ElementsAre("settings.json"));
}

// ---- folders --------------------------------------------------------------------------------

TEST(FirstDir, TakesTheFirstExistingFolderALinkToOneIncluded) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  fs::create_directory(tmp.path() / "later");
  write_file(tmp.path() / "file", "x", 0600);
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link");
  fs::create_symlink(tmp.path() / "file", tmp.path() / "file-link");

  // missing does not exist, file is not a folder and file-link leads to a file, so all three are
  // passed over. link leads to a folder and wins over dir; it is returned under its own name,
  // unresolved.
  EXPECT_EQ(first_dir(tmp.path(), {"missing", "file", "file-link", "link", "dir"}), tmp.path() / "link");
  EXPECT_EQ(first_dir(tmp.path(), {"later", "dir"}), tmp.path() / "later");
  EXPECT_EQ(first_dir(tmp.path(), {"missing", "file", "file-link"}), std::nullopt);
  EXPECT_EQ(first_dir(tmp.path(), {}), std::nullopt);
}

class InHome : public testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Unset and empty are different states of HOME, so an optional remembers which one to restore.
    saved_ = home ? std::optional<std::string>(home) : std::nullopt;
    // in_home returns resolved paths, so the expected ones are built from a root with no links in
    // it.
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "home" / "u" / "docs");
    // u2 begins with the same letter as u, so a plain text prefix test would take it for a path
    // under home.
    fs::create_directories(root_ / "home" / "u2");
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink(root_ / "outside", root_ / "home" / "u" / "escape");
    fs::create_directory_symlink(root_ / "home" / "u" / "docs", root_ / "home" / "u" / "docs-link");
    setenv("HOME", (root_ / "home" / "u").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  TempDir tmp_;
  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(InHome, AcceptsOnlyExistingPathsUnderTheHomeFolder) {
  const fs::path home = root_ / "home" / "u";
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {home, home},
      {home / "", home},
      {home / "docs", home / "docs"},
      {home / "docs" / ".." / "docs" / ".", home / "docs"},
      {home / "docs-link", home / "docs"},
      {home / "missing", std::nullopt},
      {home / "escape", std::nullopt},
      {root_ / "home" / "u2", std::nullopt},
      {root_ / "home", std::nullopt},
      {"/", std::nullopt},
  };
  // escape lies under home by name but leads outside, so it is refused; docs-link stays inside and
  // comes back as docs.
  for (const auto& [path, expected] : cases) EXPECT_EQ(in_home(path), expected) << path;

  // HOME given through a link and with a trailing slash still means the same folder.
  fs::create_directory_symlink(home, root_ / "home-link");
  setenv("HOME", ((root_ / "home-link").string() + "/").c_str(), 1);
  EXPECT_EQ(in_home(home / "docs"), home / "docs");
}

TEST_F(InHome, NeedsAnAbsoluteExistingHome) {
  const fs::path docs = root_ / "home" / "u" / "docs";
  unsetenv("HOME");
  EXPECT_EQ(in_home(docs), std::nullopt);
  setenv("HOME", "", 1);
  EXPECT_EQ(in_home(docs), std::nullopt);
  in_folder(root_ / "home", [&] {
    setenv("HOME", "u", 1);  // relative, even though it resolves from here
    EXPECT_EQ(in_home(docs), std::nullopt);
  });
  setenv("HOME", (root_ / "gone").c_str(), 1);
  EXPECT_EQ(in_home(docs), std::nullopt);
}

}  // namespace
}  // namespace corvane::files
