/*
 * Exercises the utility functions of base/util.h against the real system: files in temporary
 * folders, processes started from tools such as /bin/sh and /bin/cat, and ICU's character tables.
 * Small helpers at the top read back contents, modes and folder listings, so a test can judge what
 * a call left on disk as well as what it returned. Several tests change state that belongs to the
 * whole process, namely the working folder, HOME and the SIGPIPE disposition, and put it back
 * before the next test. The tool tests also look for unreaped children, so a test that starts a
 * process directly has to wait for it.
 */
#include "base/util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "base/runtime.h"
#include "support/temp_dir.h"

namespace corvane::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The folder prefix keeps leftovers recognisable.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("cv-util") {}
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before chmod runs. Setting the mode afterwards gives exactly that mode whatever the umask is.
void write_file(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so comparing with 0600 also rules those
// out.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, hence the sort before callers compare with ElementsAre.
// Names starting with a dot are listed too, which is how a leftover temporary file would show up.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the body with the working folder set to `dir`.
template <class F>
void in_folder(const fs::path& dir, F body) {
  // The working folder is shared by the whole process, so nothing else may depend on relative
  // paths while the body runs. A failed ASSERT in the body returns only from the lambda, so the
  // folder is still restored.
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
  // The mode passed by create_directory is subject to the umask; this fixes it at 0755 so the
  // later check can tell that write_private left an existing folder alone.
  chmod(open_folder.c_str(), 0755);
  const fs::path target = open_folder / "a" / "b" / "settings.json";

  // The returned error_code converts to false when there was no error, so ASSERT_FALSE means the
  // write succeeded.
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
  // Starting from 0644 makes the later 0600 check meaningful: a write that reused the old file or
  // copied its mode would fail it.
  write_file(target, "old content", 0644);

  // Non-blocking, so that a write producing no events makes the read below fail at once instead of
  // hanging the test.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch must exist before write_private runs, because inotify reports only what happens
  // afterwards. Closing a file opened for reading is not in the mask, so read_file adds no event
  // to the list.
  ASSERT_GE(inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO), 0);

  ASSERT_FALSE(write_private(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_THAT(entries(tmp.path()), testing::ElementsAre("settings.json"));

  // The folder saw: the temporary file created, written and closed, then moved onto the target.
  alignas(inotify_event) char buf[4096];
  // The events are already queued by now, and four headers with short names fit easily into the
  // buffer, so a single read collects them.
  const ssize_t n = read(watch, buf, sizeof buf);
  close(watch);
  ASSERT_GT(n, 0);
  std::vector<std::pair<uint32_t, std::string>> events;
  for (ssize_t off = 0; off < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
    // Other flag bits are masked off so the pairs compare exactly. The name is padded with null
    // bytes, and building the string from a char pointer stops at the first of them.
    events.emplace_back(e->mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO),
                        e->len ? std::string(e->name) : "");
    // Records vary in size: len counts the name with its padding, so the next header starts after
    // the fixed part plus len.
    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  ASSERT_EQ(events.size(), 4u);
  const std::string temp = events[0].second;
  // The 24 hex digits stand for 12 bytes. The leading dot and the target's own name are part of
  // the expected pattern.
  EXPECT_TRUE(std::regex_match(temp, std::regex(R"(\.settings\.json\.[0-9a-f]{24}\.tmp)"))) << temp;
  EXPECT_EQ(events[0], std::make_pair(uint32_t{IN_CREATE}, temp));
  EXPECT_EQ(events[1], std::make_pair(uint32_t{IN_CLOSE_WRITE}, temp));
  EXPECT_EQ(events[2], std::make_pair(uint32_t{IN_MOVED_FROM}, temp));
  // The target name appears only as the destination of a move, never as created or written, so a
  // reader opening it sees either the old content or the new one and no partial text.
  EXPECT_EQ(events[3], std::make_pair(uint32_t{IN_MOVED_TO}, std::string("settings.json")));
}

TEST(WritePrivate, PathsWithoutAFileNameFailAndCreateNothing) {
  TempDir tmp;
  in_folder(tmp.path(), [&] {
    // Paths such as "x/.." and "a/b/.." also name folders that do not exist; the empty listing
    // afterwards shows that the refusal comes before any folder is created.
    for (const char* path : {"/", "", ".", "..", "x/..", "x/../", "a/b/..", "//"}) {
      const std::error_code ec = write_private(path, "data");
      EXPECT_EQ(ec.message(), "no file name") << path;
      // Comparing with std::errc matches by condition, so the error can carry its own message and
      // still count as invalid_argument.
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
  // Linux reports a file renamed onto a folder as is_a_directory; the other code is accepted as
  // well, since either one means the rename was refused.
  EXPECT_TRUE(ec == std::errc::is_a_directory || ec == std::errc::directory_not_empty) << ec.message();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_THAT(entries(tmp.path()), testing::ElementsAre("settings.json"));
}

TEST(WritePrivate, AFolderInTheWayOfANewFolderFails) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x", 0600);
  // The parent chain runs through a regular file, so "sub" cannot be created beneath it and the
  // system's not_a_directory error has to reach the caller.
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
  struct Unmount {
    fs::path p;
    // Locals are destroyed in reverse order, so this unmounts before tmp goes away, also when an
    // ASSERT leaves the test early. MNT_DETACH detaches the mount even if something still uses it.
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const fs::path target = mnt / "settings.json";
  // 4096 bytes fit into the 16 KiB device, while the 64 KiB that follow cannot. That second write
  // therefore fails before any rename, and the 4096 old bytes must still be there.
  ASSERT_FALSE(write_private(target, std::string(4096, 'a')));
  const std::error_code ec = write_private(target, std::string(64 * 1024, 'b'));
  EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
  EXPECT_EQ(read_file(target), std::string(4096, 'a'));
  EXPECT_THAT(entries(mnt), testing::ElementsAre("settings.json"));
}

// ---- run_with_input -------------------------------------------------------------------------

TEST(RunWithInput, GivesTheOutputOnlyOnExitCodeZero) {
  // For expected, nullopt means the run gave no result, while "" means it succeeded and printed
  // nothing. For input, nullopt and "" are likewise separate cases, although cat prints nothing
  // for both.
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
    // The view points into the table's own string, which outlives the call.
    const auto input = c.input ? std::optional<std::string_view>(*c.input) : std::nullopt;
    EXPECT_EQ(run_with_input(c.program, c.args, input, 10s), c.expected)
        << c.program << " " << testing::PrintToString(c.args);
  }
}

TEST(RunWithInput, CutsTheOutputAtFourMebibytes) {
  // The writer ignores SIGPIPE, so its further writes fail and it still exits with 0.
  const auto out = run_with_input("/bin/sh", {"-c", "trap '' PIPE; head -c 5242880 /dev/zero; exit 0"}, {}, 30s);
  ASSERT_TRUE(out);
  // 4 * 1024 * 1024 = 4194304: the cap is met exactly, not rounded to the size of some read
  // buffer.
  EXPECT_EQ(out->size(), 4194304u);
  EXPECT_EQ(out->find_first_not_of('\0'), std::string::npos);

  // A writer that does not ignore it ends by SIGPIPE once the pipe is closed: no output counts.
  EXPECT_FALSE(run_with_input("/usr/bin/head", {"-c", "5242880", "/dev/zero"}, {}, 30s).has_value());
}

using test_support::has_unreaped_child;

TEST(RunWithInput, KillsAndReapsAToolThatOutlivesItsLimit) {
  // Establishes the baseline: a child left over from an earlier test would make the checks after
  // the run meaningless.
  ASSERT_FALSE(has_unreaped_child());
  const auto start = Clock::now();
  EXPECT_EQ(run_with_input("/bin/sleep", {"10"}, {}, 200ms), std::nullopt);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 200ms);
  // One second of slack covers a busy machine and is still far below the 10 seconds the tool would
  // take by itself.
  EXPECT_LT(elapsed, 1200ms);
  EXPECT_FALSE(has_unreaped_child());

  // A limit of zero or less has passed already.
  EXPECT_EQ(run_with_input("/bin/sleep", {"10"}, {}, -1s), std::nullopt);
  EXPECT_FALSE(has_unreaped_child());
}

// A missing stat file means the process is gone. Otherwise the state letter stands two places
// after the last closing parenthesis; searching from the end matters because the command name may
// itself contain one, as in "42 (a) b) Z 1", where the result is Z. A zombie counts as dead
// because it has ended and merely waits for its parent.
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
  // The shell exits at once with code 0, but the background sleep inherits its standard output, so
  // the pipe reaches no end of file. The run must give up at 500 ms and, despite the "x" already
  // printed, return nothing.
  const auto out = run_with_input(
      "/bin/sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo x"}, {}, 500ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(out, std::nullopt);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_FALSE(has_unreaped_child());

  // The background sleep was in the tool's process group and went with it.
  const pid_t grandchild = std::stoi(read_file(pid_file));
  // A killed process vanishes some time after the signal is sent, so its state is polled for up to
  // 5 seconds rather than checked once.
  const auto until = Clock::now() + 5s;
  while (!dead_or_zombie(grandchild) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dead_or_zombie(grandchild));
}

TEST(RunWithInput, InputThatIsNeverReadDoesNotBlock) {
  // One mebibyte exceeds the usual 64 KiB pipe buffer, so a plain blocking write to a tool that
  // does not read would stall until the tool ends.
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
  // With a null new action this only records the current disposition, for the restore at the end.
  sigaction(SIGPIPE, nullptr, &saved);
  signal(SIGPIPE, SIG_DFL);
  // At 4 MiB the input cannot fit into the pipe, so some of it is still unwritten when /bin/true
  // exits, and the broken pipe is really met.
  const std::string input(4 << 20, 'x');
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_with_input("/bin/true", {}, input, 10s), "");
  std::this_thread::sleep_for(300ms);  // the writer threads meet the broken pipe meanwhile
  sigaction(SIGPIPE, &saved, nullptr);
  SUCCEED() << "still alive";
}

TEST(RunWithInput, TheToolGetsItsOwnGroupAndDefaultSignals) {
  struct sigaction saved {};
  sigaction(SIGPIPE, nullptr, &saved);
  // An ignored signal stays ignored across exec. Ignoring SIGPIPE here on purpose means the zero
  // SigIgn mask below can only come from a reset in the child; otherwise bit 12, for signal 13,
  // would show as 0000000000001000.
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
  // Splitting at white space works because the command name, "(cat)", contains no space.
  fields >> pid >> comm >> state >> ppid >> pgrp;
  // A process whose group number equals its own pid leads that group, which lets a timeout kill
  // the tool together with its descendants. The parent check shows the tool is a direct child with
  // no shell in between.
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(ppid, std::to_string(getpid()));
}

TEST(RunWithInput, ConcurrentRunsKeepTheirOwnStreams) {
  std::vector<std::future<std::optional<std::string>>> runs;
  for (int i = 0; i < 16; ++i) {
    // cat ends only at the end of its input. If one child inherited the write end of another run's
    // pipe, that other run would wait for it, and this many overlapping starts give such a mix-up
    // the chance to show.
    runs.push_back(std::async(std::launch::async, [i] {
      return run_with_input("/bin/cat", {}, "input " + std::to_string(i), 20s);
    }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(runs[i].get(), "input " + std::to_string(i));
}

// ---- run_tool: the runner under run_with_input ----------------------------------------------

TEST(RunTool, ReportsTheExitCodeWithTheOutputOnlyForAToolThatExitedByItself) {
  // An empty exit_code covers both a tool ended by a signal and one that could not be started;
  // unlike run_with_input, the output gathered before the end is still reported.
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

  // exec replaces the shell with sleep, so the process that overruns the 300 ms is the tool itself
  // and not a child of it.
  run = run_tool("/bin/sh", {"-c", "printf early; exec sleep 10"}, 300ms, {});
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_FALSE(has_unreaped_child());
}

// ---- process_name and base_name -------------------------------------------------------------

TEST(ProcessName, NamesRunningProcessesAndFallsBackToTheKernelsName) {
  TempDir tmp;
  const fs::path odd = tmp.path() / "odd\tname";
  const fs::path longer = tmp.path() / std::string(100, 'n');
  fs::copy_file("/bin/sleep", odd);
  // Running copies under other names shows that the name comes from the executable's path: the
  // kernel's own name is limited to 15 characters and could not give the 80 expected here.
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
    // Killed and then waited for, so that no zombie stays behind to upset the unreaped-child
    // checks of other tests.
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }

  // A zombie has no executable path; the kernel still knows its name.
  const auto zombie = platform::spawn("/bin/sleep", std::vector<std::string>{"0"}, {});
  ASSERT_TRUE(zombie);
  siginfo_t info{};
  // Blocks until the child has exited, but WNOWAIT leaves it unreaped, so it stays a zombie for
  // the checks below. The waitpid at the end collects it.
  waitid(P_PID, static_cast<id_t>(zombie.pid), &info, WEXITED | WNOWAIT);
  // Makes sure the fallback is what gets tested: with a path available, "sleep" could have come
  // from there.
  ASSERT_EQ(platform::process_path(zombie.pid), std::nullopt);
  EXPECT_EQ(process_name(static_cast<std::uint32_t>(zombie.pid)), "sleep");
  waitpid(zombie.pid, nullptr, 0);

  // The largest signed 32-bit value is above any pid Linux hands out, and 4294967295 turns into -1
  // when converted to a signed pid. Both must give an empty name.
  EXPECT_EQ(process_name(2147483647u), "");
  EXPECT_EQ(process_name(4294967295u), "");
}

TEST(BaseName, TakesTheLastComponentCleanedAndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/ssh", "ssh"},
      {"C:\\Program Files\\Tool\\tool.exe", "tool.exe"},
      {"mixed/path\\name", "name"},
      {"/usr/bin/", ""},
      {"folder\\", ""},
      {"plain", "plain"},
      {"", ""},
      {"/a/b\tc\x01" "d\x7f", "bcd"},
      {"/x/" + std::string(100, 'y'), std::string(80, 'y')},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(base_name(path), expected) << testing::PrintToString(path);

  // The cap counts characters: 100 invalid bytes become 80 replacement characters.
  std::string replaced;
  // 0xC3 opens a two-byte sequence, and another 0xC3 cannot continue it, so each byte is replaced
  // by itself. The result has 80 characters but 240 bytes.
  for (int i = 0; i < 80; ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(base_name("/x/" + std::string(100, '\xC3')), replaced);
}

// ---- RateLimit ------------------------------------------------------------------------------

TEST(RateLimit, AllowsThreeCallsInAnySixtySecondWindow) {
  RateLimit limit(3, 60s);
  const Clock::time_point t0{};
  // At 60s the call from 0s is exactly one window old and no longer counts, so the call passes. At
  // 60.5s the calls from 1s, 2s and 60s fill the limit. At 61s only 2s and 60s count, since the
  // refusals at 30s and 60.5s used up nothing. At 63s the calls from 60s, 61s and 62s refuse it.
  const std::pair<Clock::duration, bool> calls[] = {
      {0s, true}, {1s, true}, {2s, true}, {30s, false}, {60s, true}, {60500ms, false}, {61s, true}, {62s, true},
      {63s, false},
  };
  for (const auto& [at, allowed] : calls) {
    EXPECT_EQ(limit.allow(t0 + at), allowed) << std::chrono::duration<double>(at).count() << " s";
  }
}

TEST(RateLimit, AnInstantBeforeTheOldestCountsAsNoAge) {
  RateLimit limit(1, 10s);
  const Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_TRUE(limit.allow(t0));
  // The clock value lies 30s before the recorded call. Taking the plain distance would exceed the
  // 10s window and allow it; an age of zero keeps the recorded call in force.
  EXPECT_FALSE(limit.allow(t0 - 30s));
  EXPECT_TRUE(limit.allow(t0 + 10s));

  // A limit of zero refuses even the first call, when there is no oldest entry to look at.
  RateLimit none(0, 10s);
  EXPECT_FALSE(none.allow(t0));
}

// ---- text -----------------------------------------------------------------------------------

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  // In the long example F1 80 80, E1 80 and C2 are each a valid start cut short and give one
  // replacement apiece, while stray continuation bytes are replaced singly. In E0 80 AF the second
  // byte is already out of range after E0, so three replacements result.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},          // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5", R},
      {"\xE2\x82", R},                      // cut short at the end
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}

TEST(Printable, DropsControlCharactersAndCountsKeptCharacters) {
  // max limits the characters kept, not the bytes read: in the first row the tab and U+0085 are
  // dropped without counting, so five letters still fit. A replacement character counts as one
  // although it takes three bytes.
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"a\tb\xC2\x85" "cdefg", 5, "abcde"},
      {"abc", 0, ""},
      {"\t\r\n\x7f\xC2\x9F", 10, ""},
      // No-break space, zero width space and left-to-right mark stay.
      {"\xC2\xA0x\xE2\x80\x8B\xE2\x80\x8Ey", 10, "\xC2\xA0x\xE2\x80\x8B\xE2\x80\x8Ey"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
      {"a\xFF" "b", 2, "a\xEF\xBF\xBD"},
      {"short", 80, "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text, c.max), c.expected) << testing::PrintToString(c.text);
}

// Encodes without help from the code under test. For example U+00E9 gives 0xC0 | 3 = C3 and 0x80 |
// 0x29 = A9. Surrogates are not rejected here, so the caller has to leave them out.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every code point against the Unicode character database as ICU has it.
TEST(TextFilters, AgreeWithTheUnicodeDatabaseOnEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form; utf8_lossy would replace their bytes, and the round
    // trip below would fail.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    // This ICU call tests the White_Space property, which includes the no-break spaces;
    // u_isWhitespace leaves those out and would disagree.
    const bool white = u_isUWhiteSpace(static_cast<UChar32>(c));
    const bool control = u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
    // ASSERT stops at the first code point that differs; with EXPECT a systematic error could
    // print a failure for over a million of them.
    ASSERT_EQ(strip_whitespace(s).empty(), white) << std::hex << static_cast<uint32_t>(c);
    // The text is a single character and one is allowed, so an empty result can only mean that it
    // was dropped.
    ASSERT_EQ(printable(s, 1).empty(), control) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(utf8_lossy(s), s);
  }
}

TEST(StripWhitespace, RemovesWhiteSpaceAndKeepsTheRest) {
  // Holds the 25 characters that have the Unicode White_Space property, from tab to U+3000.
  const std::string all_white =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
      "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(strip_whitespace("a" + all_white + "b"), "ab");
  EXPECT_EQ(strip_whitespace("4111\xC2\xA0" "1111\xE3\x80\x80" "1111 1111"), "4111111111111111");
  EXPECT_EQ(strip_whitespace("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");   // U+200B stays
  EXPECT_EQ(strip_whitespace("a\xE1\xA0\x8E" "b"), "a\xE1\xA0\x8E" "b");   // U+180E stays
  EXPECT_EQ(strip_whitespace("a \xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(strip_whitespace(""), "");
}

TEST(JsonStrings, TakesOnlyTopLevelStrings) {
  const auto list = json::Value::parse(R"([1,"a",null,["b"],"c",{"d":"e"},true,""])");
  // Strings inside the nested array and object are passed over, the order is kept, and an empty
  // string is still a string.
  EXPECT_THAT(json_strings(list.get_ref<const json::Value::array_t&>()), testing::ElementsAre("a", "c", ""));
  EXPECT_TRUE(json_strings({}).empty());
}

TEST(Hex, WritesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x0a}), "0a");
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xAB}), "00ff10ab");
  EXPECT_EQ(hex(std::vector<std::uint8_t>{}), "");
  // The explicit length fixes the view at two bytes. 0xfe is negative where char is signed, so it
  // must be treated as unsigned to come out as just two digits.
  EXPECT_EQ(hex(std::string_view("\x01\xfe", 2)), "01fe");
}

TEST(Token, IsRandomLowercaseHex) {
  const std::string a = token(12);
  const std::string b = token(12);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{24}"))) << a;
  // With 12 random bytes each, two equal tokens would turn up by chance once in 2^96 tries.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(token(32), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(token(0), "");
}

// ---- folders --------------------------------------------------------------------------------

TEST(FirstDir, TakesTheFirstExistingFolderALinkToOneIncluded) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  fs::create_directory(tmp.path() / "later");
  write_file(tmp.path() / "file", "x", 0600);
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link");
  fs::create_symlink(tmp.path() / "file", tmp.path() / "file-link");

  // The order of the names decides, so "link" wins over "dir". The result is the path through the
  // link, not the folder it points to.
  EXPECT_EQ(first_dir(tmp.path(), {"missing", "file", "file-link", "link", "dir"}), tmp.path() / "link");
  EXPECT_EQ(first_dir(tmp.path(), {"later", "dir"}), tmp.path() / "later");
  EXPECT_EQ(first_dir(tmp.path(), {"missing", "file", "file-link"}), std::nullopt);
  EXPECT_EQ(first_dir(tmp.path(), {}), std::nullopt);
}

class InHome : public testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_ = home ? std::optional<std::string>(home) : std::nullopt;
    // The temporary folder may itself lie behind a link; resolving it first lets the expected
    // paths be compared directly with the resolved ones from in_home.
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "home" / "u" / "docs");
    // The name "u2" begins with "u", so a check that merely compared path strings by prefix would
    // wrongly take this folder as lying under the home folder.
    fs::create_directories(root_ / "home" / "u2");
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink(root_ / "outside", root_ / "home" / "u" / "escape");
    fs::create_directory_symlink(root_ / "home" / "u" / "docs", root_ / "home" / "u" / "docs-link");
    setenv("HOME", (root_ / "home" / "u").c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME differs from an empty one, so the optional remembers which it was and the
    // variable is removed again if it had not been there.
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
  // Paths are judged after links and dots are resolved: "docs-link" is accepted and comes back as
  // "docs", whereas "escape" sits in the home folder by name but leads outside and is refused.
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

// ---- pool_sleep -----------------------------------------------------------------------------

TEST(PoolSleep, CompletesAfterTheDurationWithoutHoldingATaskThread) {
  runtime::Runtime rt(1);  // a single task thread: a sleep held there would block the next task
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<Clock::duration> slept;
  std::promise<void> task_ran;

  const auto start = Clock::now();
  pool_sleep(rt, 400ms, [&] {
    {
      std::lock_guard lock(mutex);
      order.push_back("then");
    }
    slept.set_value(Clock::now() - start);
  });
  // Queued after the sleep on the only task thread. If the sleep occupied that thread, "then"
  // would be recorded before "task".
  rt.spawn([&] {
    {
      std::lock_guard lock(mutex);
      order.push_back("task");
    }
    task_ran.set_value();
  });

  auto done = slept.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_GE(done.get(), 400ms);
  // Each callback records its entry before fulfilling its promise, so once both futures are ready
  // the list is complete and can be read without the lock.
  task_ran.get_future().wait();
  EXPECT_THAT(order, testing::ElementsAre("task", "then"));
}

}  // namespace
}  // namespace corvane::util
