/*
 * Runs the file helpers against real filesystem objects in a temporary directory, and the
 * descriptor owner against a real pipe. The fixture creates the directory with one four-byte file
 * before each test and removes the whole tree afterwards, so a test can add links, folders and
 * fifos freely. Reads are judged by their status together with what is left in the output string.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string
    // rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "cvfiles.XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "plain") << "text";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Files, ReadsRegularFilesAndRefusesWhatCouldHangOrMislead) {
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    Links links;
    Status status;
    std::string text;
  };
  const Case cases[] = {
      {"plain", Links::Refuse, Status::Read, "text"},
      {"link", Links::Follow, Status::Read, "text"},
      {"link", Links::Refuse, Status::Unreadable, ""},
      {"fifo", Links::Follow, Status::Unreadable, ""},  // no writer: must not wait for one
      {"folder", Links::Follow, Status::Unreadable, ""},
      {"missing", Links::Follow, Status::Missing, ""},
  };
  for (const Case& c : cases) {
    // Starting from "old" proves that a refused read clears the output: for "missing" the expected
    // text is empty, so untouched contents would fail.
    std::string out = "old";
    EXPECT_EQ(read_file(dir / c.name, out, c.links), c.status) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
  secret::String secret_out;
  EXPECT_EQ(read_file(dir / "plain", secret_out, Links::Refuse), Status::Read);
  EXPECT_EQ(secret_out.view(), "text");
}

TEST_F(Files, ASizeLimitRefusesLargerFiles) {
  std::string out;
  EXPECT_EQ(read_file(dir / "plain", out, Links::Refuse, 4), Status::Read);
  // The file holds 4 bytes, so a limit of 4 reads it and 3 refuses it: the limit is inclusive.
  EXPECT_EQ(read_file(dir / "plain", out, Links::Refuse, 3), Status::Unreadable);
  // The limit holds while reading too, for files that grow or report no size.
  const fd::Owned proc = open_regular("/proc/self/status", Links::Follow);
  ASSERT_TRUE(proc);
  std::string status;
  EXPECT_FALSE(read_all(proc.get(), status, 10));
}

TEST(Fd, TheOwnerClosesOnceWhereverTheDescriptorGoes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int read_end = fds[0];
  {
    fd::Owned owner(read_end);
    fd::Owned moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), read_end);
    fd::Owned other(fds[1]);
    other = std::move(moved);  // closes the write end, takes the read end
    EXPECT_EQ(other.get(), read_end);
    // F_GETFD fails with -1 on a closed descriptor, which makes it a probe without side effects.
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
    EXPECT_NE(::fcntl(read_end, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);
}

}  // namespace
}  // namespace corvane::files
