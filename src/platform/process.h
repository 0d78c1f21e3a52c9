// Processes: the executable path of a running process, starting child processes with a clean
// inheritance, system tools run with a time limit, and the process-wide SIGPIPE setting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::platform {

// The executable path of process `pid` (/proc/<pid>/exe, with the " (deleted)" that the kernel adds
// for a removed file taken off). None when the process does not exist, is a kernel thread or a
// zombie, or its path is not ours to read.
std::optional<std::string> process_path(pid_t pid);

// The file that process `pid` runs, as a check of which program it is may compare it: the kernel's
// text of /proc/<pid>/exe, already resolved (real folders, no link or dot segment), so it needs no
// resolving again. None where process_path has none, and also when the file was removed (no file
// has that path now) or the path is not absolute (outside this process's root).
std::optional<std::string> process_program(pid_t pid);

// The kernel's short name of a process (/proc/<pid>/comm, at most 15 bytes), also for a process
// whose executable cannot be read (another user's, a zombie); none once the process is gone.
std::optional<std::string> process_comm(pid_t pid);

// Raises the soft limit of open descriptors to the hard limit, so that the program's own windows and
// pipes still find descriptors while its servers hold their connections.
void raise_descriptor_limit();

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket whose reader has gone
// fails with EPIPE instead of ending the program. Our programs call it first thing in main.
void ignore_sigpipe();

// What a child's standard stream is connected to: one of the two constants, or a descriptor of ours.
inline constexpr int kInheritStream = -1;  // the same file as ours
inline constexpr int kNullStream = -2;     // the null device

struct SpawnOptions {
  int stdin_fd = kInheritStream;
  int stdout_fd = kInheritStream;
  int stderr_fd = kInheritStream;
  // Make the child the leader of a new process group, so that it and everything it starts can be
  // killed together with kill(-pid, ...).
  bool own_process_group = false;
  // Close every descriptor above 2 in the child. Ours are close-on-exec anyway; this also covers
  // descriptors that a library opened without the flag.
  bool close_other_descriptors = true;
  // The child's environment, a null-terminated list of "NAME=value"; null passes ours on.
  const char* const* environment = nullptr;
};

struct Spawned {
  pid_t pid = -1;
  std::error_code error;  // why the child could not be started (program missing, not executable)
  explicit operator bool() const { return pid > 0; }
};

// Starts `program` (a path, or a bare name looked up in PATH) with argv = program followed by
// `args`, without a shell. The child starts with every signal at its default disposition and an
// empty signal mask, whatever this process has set; it inherits only its three standard streams.
// The caller reaps it.
Spawned spawn(const std::string& program, std::span<const std::string> args, const SpawnOptions& options);

// A descriptor that becomes readable once child `pid` has ended (a pidfd, close-on-exec); -1 when
// the kernel offers none, in which case the caller polls.
int exit_watch(pid_t pid);

// ---- system tools with a time limit ---------------------------------------------------------

// Standard output per run_with_input is cut at this many bytes.
inline constexpr std::size_t kToolOutputCap = 4u << 20;

// How a run_tool call ended.
struct ToolRun {
  // The tool's exit code when it exited by itself and closed its output within the limit; none when
  // it could not be started, was ended by a signal, was killed at the limit or could not be waited
  // for.
  std::optional<int> exit_code;
  // Its standard output as written (raw bytes), at most the run's cap; what came before the end
  // when there is no exit code.
  std::string output;
};

struct ToolOptions {
  std::size_t output_cap = kToolOutputCap;
  // The bytes for its standard input, written by a thread that then wipes its copy; none: the null
  // device.
  std::optional<std::string_view> input;
};

// Runs a system tool: `program` (an absolute path, or a bare name looked up in PATH) with `args`,
// no shell; environment and working folder inherited; standard error the null device. The tool runs
// in a process group of its own. The call waits on the child's exit descriptor where the kernel
// offers one (a short poll elsewhere) and is bounded as a whole by `limit`: when the tool has not
// ended and closed its output by then, its group is killed (SIGKILL). Once `output_cap` bytes have
// been read the pipe is closed, so the tool's further writes fail. Never throws; the child is always
// reaped.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::steady_clock::duration limit, const ToolOptions& options);

// The output of a run as text, decoded as UTF-8 with U+FFFD for every invalid sequence, only when
// the tool exited with code 0; none otherwise.
std::optional<std::string> success_text(ToolRun run);

// run_tool with the kToolOutputCap cap and `input`, as success_text.
std::optional<std::string> run_with_input(const std::string& program, const std::vector<std::string>& args,
                                          std::optional<std::string_view> input,
                                          std::chrono::steady_clock::duration limit);

}  // namespace corvane::platform
