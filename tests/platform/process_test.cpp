/*
 * Checks spawn(), process_path(), ignore_sigpipe() and exit_watch() against real child processes
 * and what the kernel reports about them, mostly through /proc. Where the output matters, run()
 * gives the child a pipe as standard output, reads it to the end, reaps the child and leaves the
 * text to lines() or status_field(). Where the live process matters, a test calls spawn() itself
 * and must then reap the child. Signal settings outlast a single test, so the tests that change
 * them save them first and put them back.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Runs `program args` with standard output on a pipe; returns what it printed and reaps it.
struct Output {
  std::string text;
  // Stays -1 if the program never started, a value no ended child's wait status has.
  int status = -1;
};

Output run(const std::string& program, const std::vector<std::string>& args, SpawnOptions options = {}) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  options.stdout_fd = ends[1];
  const Spawned child = spawn(program, args, options);
  // The parent's write end has to go before the loop below: while it is open, read() would block
  // instead of reporting the end of the output.
  close(ends[1]);
  Output out;
  EXPECT_TRUE(child) << child.error.message();
  if (child) {
    char buf[4096];
    ssize_t n;
    while ((n = read(ends[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<std::size_t>(n));
    // Reaped only once the pipe is drained. Waiting first would hang on a child that prints more
    // than the pipe holds, because it would block in write().
    waitpid(child.pid, &out.status, 0);
  }
  close(ends[0]);
  return out;
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a name from matching a longer field that begins with it. For "SigBlk:\t00",
    // substr(7) leaves "\t00" and the erase drops the tab.
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cv-process-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ProcessPath, NamesOurselvesAndTakesOffTheDeletedMark) {
  EXPECT_EQ(process_path(getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(process_path(0), std::nullopt);
  EXPECT_EQ(process_path(-1), std::nullopt);
  // Far above the highest process id Linux hands out, so no such process can exist.
  EXPECT_EQ(process_path(2147483647), std::nullopt);

  // A program whose file was removed while it runs: the kernel adds " (deleted)".
  TempDir dir;
  // The space in the name shows that only the trailing mark is cut, not everything after the first
  // space.
  const fs::path copy = dir.path() / "copied sleep";
  fs::copy_file("/bin/sleep", copy);
  const Spawned child = spawn(copy.string(), std::vector<std::string>{"30"}, {});
  ASSERT_TRUE(child);
  fs::remove(copy);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe").string(), copy.string() + " (deleted)");
  EXPECT_EQ(process_path(child.pid), copy.string());
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);

  // A zombie has no executable any more.
  const Spawned zombie = spawn("/bin/true", std::vector<std::string>{}, {});
  ASSERT_TRUE(zombie);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so it is still a zombie when its path
  // is asked for. The waitpid() further down reaps it.
  waitid(P_PID, static_cast<id_t>(zombie.pid), &info, WEXITED | WNOWAIT);
  EXPECT_EQ(process_path(zombie.pid), std::nullopt);
  waitpid(zombie.pid, nullptr, 0);
}

TEST(IgnoreSigpipe, SetsTheDispositionToIgnore) {
  struct sigaction saved {};
  sigaction(SIGPIPE, nullptr, &saved);
  // Start from the default, or the test would pass without the call if SIGPIPE was already
  // ignored.
  signal(SIGPIPE, SIG_DFL);
  ignore_sigpipe();
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // Ignored and blocked signals in this process must not reach the child.
  struct sigaction saved_pipe {};
  struct sigaction saved_usr1 {};
  sigaction(SIGPIPE, nullptr, &saved_pipe);
  sigaction(SIGUSR1, nullptr, &saved_usr1);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  sigset_t block;
  sigset_t saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved_mask);

  const Output out = run("/bin/cat", {"/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  sigaction(SIGUSR1, &saved_usr1, nullptr);

  EXPECT_EQ(out.status, 0);
  // Each mask has one bit per signal, bit n-1 for signal n. On x86, an inherited SIGUSR2 (12) and
  // SIGTERM (15) would show here as 4800 at the end, and an ignored SIGUSR1 (10) and SIGPIPE (13)
  // as 1200 below.
  EXPECT_EQ(status_field(out.text, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(out.text, "SigIgn"), "0000000000000000");
}

TEST(Spawn, PassesOnOnlyTheStandardStreams) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string leaked_name = std::to_string(leaked);

  // ls lists its own directory descriptor (3) besides what it inherited.
  const auto closed = lines(run("/bin/ls", {"-1", "/proc/self/fd"}).text);
  // Were the leaked descriptor passed on as 3, ls would open its directory as 4 and the set would
  // have a fifth entry.
  EXPECT_EQ(closed, (std::set<std::string>{"0", "1", "2", "3"}));

  SpawnOptions keep;
  keep.close_other_descriptors = false;
  const auto kept = lines(run("/bin/ls", {"-1", "/proc/self/fd"}, keep).text);
  // Only this one is looked for, since the test process may have other inheritable descriptors
  // open.
  EXPECT_TRUE(kept.contains(leaked_name));
  close(leaked);
}

TEST(Spawn, ConnectsStreamsToTheNullDeviceAndPassesTheEnvironment) {
  SpawnOptions options;
  options.stdin_fd = kNullStream;
  options.stderr_fd = kNullStream;
  // readlink inherits the shell's streams, so its own /proc/self shows what the shell was given.
  const Output links = run("/bin/sh", {"-c", "readlink /proc/self/fd/0 /proc/self/fd/2"}, options);
  EXPECT_EQ(links.text, "/dev/null\n/dev/null\n");

  const char* const env[] = {"ONLY=this", nullptr};
  options.environment = env;
  EXPECT_EQ(run("/usr/bin/env", {}, options).text, "ONLY=this\n");
}

TEST(Spawn, OwnProcessGroupOnRequest) {
  for (const bool own : {false, true}) {
    SpawnOptions options;
    options.own_process_group = own;
    const Spawned child = spawn("sleep", std::vector<std::string>{"30"}, options);  // found in PATH
    ASSERT_TRUE(child) << child.error.message();
    // Asked right after spawn() returns, so the child must already be in its group by then. A
    // group leader's group id is its own process id; otherwise it shares ours.
    EXPECT_EQ(getpgid(child.pid), own ? child.pid : getpgrp()) << own;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
}

TEST(Spawn, ReportsAProgramThatCannotStart) {
  TempDir dir;
  // Created without any execute bit, which makes starting it fail with a permission error even
  // though the file exists.
  const fs::path not_executable = dir.path() / "data";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  struct Case {
    std::string program;
    std::errc error;
  } cases[] = {
      {"/nonexistent/tool", std::errc::no_such_file_or_directory},
      {"cv-no-such-tool-in-path", std::errc::no_such_file_or_directory},
      {not_executable.string(), std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    const Spawned child = spawn(c.program, std::vector<std::string>{}, {});
    EXPECT_FALSE(child) << c.program;
    EXPECT_EQ(child.error, c.error) << c.program << ": " << child.error.message();
  }
}

TEST(ExitWatch, BecomesReadableWhenTheChildEnds) {
  const Spawned child = spawn("/bin/sleep", std::vector<std::string>{"0.2"}, {});
  ASSERT_TRUE(child);
  const int watch = exit_watch(child.pid);
  if (watch < 0) {
    waitpid(child.pid, nullptr, 0);
    GTEST_SKIP() << "the kernel offers no pidfd";
  }
  EXPECT_TRUE(fcntl(watch, F_GETFD) & FD_CLOEXEC);
  pollfd p{watch, POLLIN, 0};
  // A zero timeout only looks: the child still sleeps for 0.2 s, so nothing may be readable yet.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  int status = -1;
  // Becoming readable does not reap the child; its exit status is still there to collect.
  EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(watch);
}

}  // namespace
}  // namespace corvane::platform
