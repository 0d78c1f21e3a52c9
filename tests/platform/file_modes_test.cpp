/*
 * Checks two ways of keeping files private: closing an existing folder to other users, and setting
 * the process umask so that new files start out private. Both are judged by the permission bits on
 * disk.
 */
#include "platform/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileModes, AFolderOpenToOthersIsClosedLinksAndFilesAreLeftAlone) {
  test_support::TempDir tmp("cv-modes");
  const fs::path open = tmp.path() / "open";
  const fs::path target = tmp.path() / "target";
  const fs::path link = tmp.path() / "link";
  const fs::path file = tmp.path() / "file";
  fs::create_directory(open);
  fs::create_directory(target);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0775), 0);
  fs::create_directory_symlink(target, link);
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  EXPECT_TRUE(make_folder_private(open));
  EXPECT_EQ(mode_of(open), 0700u);
  EXPECT_TRUE(make_folder_private(link));  // a link is not followed
  // Success does not mean that something changed: links, plain files and missing paths also return
  // true.
  EXPECT_EQ(mode_of(target), 0775u);
  EXPECT_TRUE(make_folder_private(file));  // not a folder
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_TRUE(make_folder_private(tmp.path() / "missing"));
  ASSERT_EQ(::chmod(open.c_str(), 0500), 0);  // fewer rights of our own stay as they are
  EXPECT_TRUE(make_folder_private(open));
  EXPECT_EQ(mode_of(open), 0500u);
  ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
}

TEST(FileModes, NewFilesArePrivateAndTheInheritedUmaskIsKept) {
  // Sets a known starting value, because the umask belongs to the whole process.
  const mode_t before = ::umask(022);
  make_created_files_private();
  test_support::TempDir tmp("cv-modes");
  fs::create_directory(tmp.path() / "made");
  // A directory is requested with 0777, so 0700 can only come from the umask.
  EXPECT_EQ(mode_of(tmp.path() / "made"), 0700u);
  ASSERT_TRUE(inherited_umask());
  EXPECT_EQ(*inherited_umask(), 022u);
  make_created_files_private();  // a second call keeps what was inherited
  EXPECT_EQ(*inherited_umask(), 022u);
  ::umask(before);
}

}  // namespace
}  // namespace corvane::platform
