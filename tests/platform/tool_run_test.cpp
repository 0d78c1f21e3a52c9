// System tools run with a time limit, and the display names of running processes.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_names.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The folder prefix keeps leftovers recognisable.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("cv-tools") {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- run_with_input -------------------------------------------------------------------------

TEST(RunWithInput, GivesTheOutputOnlyOnExitCodeZero) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::optional<std::string> expected;
  } cases[] = {
      {"/bin/false", {}, {}, std::nullopt},
      {"/bin/sh", {"-c", "echo hi; exit 1"}, {}, std::nullopt},
      {"/bin/sh", {"-c", "echo hi; kill -9 $$"}, {}, std::nullopt},  // ended by a signal
      {"/usr/bin/printf", {"hi"}, {}, "hi"},
      {"printf", {"hi"}, {}, "hi"},  // a bare name is looked up in PATH
      {"/bin/true", {}, {}, ""},
      {"/bin/cat", {}, "secret", "secret"},
      {"/bin/cat", {}, "", ""},
      {"/bin/cat", {}, std::nullopt, ""},                     // no input: the null device
      {"/usr/bin/printf", {"%s", "a b;$(x)"}, {}, "a b;$(x)"},  // no shell
      {"/usr/bin/printf", {"\\xff"}, {}, "\xEF\xBF\xBD"},
      {"/usr/bin/printf", {"a\\xe2\\x82b"}, {}, "a\xEF\xBF\xBD" "b"},
      {"/bin/sh", {"-c", "echo out; echo err >&2"}, {}, "out\n"},  // standard error discarded
      {"/nonexistent/tool", {}, {}, std::nullopt},
      {"cv-no-such-tool-in-path", {}, "input", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto input = c.input ? std::optional<std::string_view>(*c.input) : std::nullopt;
    EXPECT_EQ(run_with_input(c.program, c.args, input, 10s), c.expected)
        << c.program << " " << testing::PrintToString(c.args);
  }
}

TEST(RunWithInput, CutsTheOutputAtFourMebibytes) {
  // The writer ignores SIGPIPE, so its further writes fail and it still exits with 0.
  const auto out = run_with_input("/bin/sh", {"-c", "trap '' PIPE; head -c 5242880 /dev/zero; exit 0"}, {}, 30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 4194304u);
  EXPECT_EQ(out->find_first_not_of('\0'), std::string::npos);

  // A writer that does not ignore it ends by SIGPIPE once the pipe is closed: no output counts.
  EXPECT_FALSE(run_with_input("/usr/bin/head", {"-c", "5242880", "/dev/zero"}, {}, 30s).has_value());
}

using test_support::has_unreaped_child;

TEST(RunWithInput, KillsAndReapsAToolThatOutlivesItsLimit) {
  ASSERT_FALSE(has_unreaped_child());
  const auto start = Clock::now();
  EXPECT_EQ(run_with_input("/bin/sleep", {"10"}, {}, 200ms), std::nullopt);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 1200ms);
  EXPECT_FALSE(has_unreaped_child());

  // A limit of zero or less has passed already.
  EXPECT_EQ(run_with_input("/bin/sleep", {"10"}, {}, -1s), std::nullopt);
  EXPECT_FALSE(has_unreaped_child());
}

bool dead_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

TEST(RunWithInput, AGrandchildHoldingTheOutputOpenDoesNotHoldTheCaller) {
  TempDir tmp;
  const fs::path pid_file = tmp.path() / "pid";
  const auto start = Clock::now();
  const auto out = run_with_input(
      "/bin/sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo x"}, {}, 500ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(out, std::nullopt);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_FALSE(has_unreaped_child());

  // The background sleep was in the tool's process group and went with it.
  const pid_t grandchild = std::stoi(read_file(pid_file));
  const auto until = Clock::now() + 5s;
  while (!dead_or_zombie(grandchild) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dead_or_zombie(grandchild));
}

TEST(RunWithInput, InputThatIsNeverReadDoesNotBlock) {
  const std::string mebibyte(1 << 20, 'x');
  const auto start = Clock::now();
  EXPECT_EQ(run_with_input("/bin/sleep", {"0.1"}, mebibyte, 10s), "");
  EXPECT_LT(Clock::now() - start, 5s);

  // Large input that is read in full comes back whole.
  EXPECT_EQ(run_with_input("/bin/cat", {}, mebibyte, 30s), mebibyte);
}

TEST(RunWithInput, TheHostSurvivesAToolThatExitsBeforeReadingItsInput) {
  // Even with SIGPIPE at its default disposition, the broken pipe must not end this process.
  struct sigaction saved {};
  sigaction(SIGPIPE, nullptr, &saved);
  signal(SIGPIPE, SIG_DFL);
  const std::string input(4 << 20, 'x');
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_with_input("/bin/true", {}, input, 10s), "");
  std::this_thread::sleep_for(300ms);  // the writer threads meet the broken pipe meanwhile
  sigaction(SIGPIPE, &saved, nullptr);
  SUCCEED() << "still alive";
}

TEST(RunWithInput, TheToolGetsItsOwnGroupAndDefaultSignals) {
  struct sigaction saved {};
  sigaction(SIGPIPE, nullptr, &saved);
  platform::ignore_sigpipe();
  const auto status = run_with_input("/bin/cat", {"/proc/self/status"}, {}, 10s);
  const auto stat = run_with_input("/bin/cat", {"/proc/self/stat"}, {}, 10s);
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(status && stat);
  EXPECT_THAT(*status, testing::HasSubstr("SigIgn:\t0000000000000000\n"));
  EXPECT_THAT(*status, testing::HasSubstr("SigBlk:\t0000000000000000\n"));
  // "<pid> (cat) <state> <ppid> <pgrp> ..."
  std::istringstream fields(*stat);
  std::string pid, comm, state, ppid, pgrp;
  fields >> pid >> comm >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(ppid, std::to_string(getpid()));
}

TEST(RunWithInput, ConcurrentRunsKeepTheirOwnStreams) {
  std::vector<std::future<std::optional<std::string>>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      return run_with_input("/bin/cat", {}, "input " + std::to_string(i), 20s);
    }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(runs[i].get(), "input " + std::to_string(i));
}

// ---- run_tool: the runner under run_with_input ----------------------------------------------

TEST(RunTool, ReportsTheExitCodeWithTheOutputOnlyForAToolThatExitedByItself) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<int> exit_code;
    std::string output;
  } cases[] = {
      {"/bin/sh", {"-c", "printf listing; exit 1"}, 1, "listing"},  // a status other than 0 still tells
      {"/bin/sh", {"-c", "printf x; exit 255"}, 255, "x"},
      {"/bin/true", {}, 0, ""},
      {"/bin/sh", {"-c", "printf x; kill -9 $$"}, std::nullopt, "x"},  // ended by a signal
      {"/nonexistent/tool", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const ToolRun run = run_tool(c.program, c.args, 10s, {});
    EXPECT_EQ(run.exit_code, c.exit_code) << testing::PrintToString(c.args);
    EXPECT_EQ(run.output, c.output) << testing::PrintToString(c.args);
  }
  // Text only for code 0.
  EXPECT_EQ(success_text(run_tool("/bin/sh", {"-c", "printf listing; exit 1"}, 10s, {})), std::nullopt);
  EXPECT_EQ(success_text(ToolRun{0, "a\xff"}), "a\xEF\xBF\xBD");
}

TEST(RunTool, KeepsToItsOwnCapAndHasNoCodeAfterItsLimit) {
  // A writer that ignores SIGPIPE goes on and exits 0 after the pipe was closed at the cap.
  ToolRun run = run_tool("/bin/sh", {"-c", "trap '' PIPE; head -c 100000 /dev/zero; exit 0"}, 30s, {1000, {}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output.size(), 1000u);
  run = run_tool("/bin/cat", {}, 30s, {0, "input"});  // no room at all: the output is not read
  EXPECT_TRUE(run.output.empty());

  run = run_tool("/bin/sh", {"-c", "printf early; exec sleep 10"}, 300ms, {});
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_FALSE(has_unreaped_child());
}

// ---- process_name ---------------------------------------------------------------------------

TEST(ProcessName, NamesRunningProcessesAndFallsBackToTheKernelsName) {
  TempDir tmp;
  const fs::path odd = tmp.path() / "odd\tname";
  const fs::path longer = tmp.path() / std::string(100, 'n');
  fs::copy_file("/bin/sleep", odd);
  fs::copy_file("/bin/sleep", longer);

  struct Case {
    std::string program;
    std::string expected;
  } cases[] = {
      {"/bin/sleep", "sleep"},
      {odd.string(), "oddname"},               // control characters dropped
      {longer.string(), std::string(80, 'n')},  // cut at 80 characters
  };
  for (const auto& c : cases) {
    const auto child = platform::spawn(c.program, std::vector<std::string>{"30"}, {});
    ASSERT_TRUE(child) << c.program;
    EXPECT_EQ(process_name(static_cast<std::uint32_t>(child.pid)), c.expected);
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }

  // A zombie has no executable path; the kernel still knows its name.
  const auto zombie = platform::spawn("/bin/sleep", std::vector<std::string>{"0"}, {});
  ASSERT_TRUE(zombie);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(zombie.pid), &info, WEXITED | WNOWAIT);
  ASSERT_EQ(platform::process_path(zombie.pid), std::nullopt);
  EXPECT_EQ(process_name(static_cast<std::uint32_t>(zombie.pid)), "sleep");
  waitpid(zombie.pid, nullptr, 0);

  EXPECT_EQ(process_name(2147483647u), "");
  EXPECT_EQ(process_name(4294967295u), "");
}

}  // namespace
}  // namespace corvane::platform
