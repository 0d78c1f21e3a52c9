#include "platform/process_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  void file(const std::string& pid, const std::string& name, const std::string& bytes) {
    fs::create_directories(root / pid);
    std::ofstream(root / pid / name, std::ios::binary) << bytes;
  }
  void exe(const std::string& pid, const std::string& target) {
    fs::create_directories(root / pid);
    fs::create_symlink(target, root / pid / "exe");
  }

  fs::path root;
};

TEST_F(FakeProc, TheExecutableThenTheFirstArgumentThenTheKernelName) {
  exe("12", "/opt/obs/bin/obs64 (deleted)");
  file("12", "cmdline", "obs64\0--startrecording\0"s);
  // Renamed in its first argument only: the executable it runs names it.
  exe("100", "/usr/bin/sleep");
  file("100", "cmdline", "simplescreenrecorder\0" "60\0"s);
  // Another user's process: no executable to read, its arguments are there.
  file("7", "cmdline", "/usr/bin/kazam\0-v\0"s);
  file("7", "comm", "kazam\n");
  // A kernel thread: no executable, no arguments.
  file("3", "cmdline", "");
  file("3", "comm", "kworker/0:1-events\n");
  // A process whose files say nothing: it is still listed, with an empty name.
  fs::create_directories(root / "44");
  // Not processes.
  file("self", "comm", "x\n");
  file("12abc", "comm", "x\n");
  fs::create_directories(root / "0");

  EXPECT_EQ(running_process_names(root),
            (std::vector<std::string>{"kworker/0:1-events", "/usr/bin/kazam", "/opt/obs/bin/obs64", "", "/usr/bin/sleep"}));
}

TEST_F(FakeProc, AMissingFolderGivesNoNames) { EXPECT_TRUE(running_process_names(root / "missing").empty()); }

}  // namespace
}  // namespace corvane::platform
