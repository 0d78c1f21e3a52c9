// Processes: the executable path of a running process, starting child processes with a clean
// inheritance, and the process-wide SIGPIPE setting.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::platform {

// The executable path of process `pid` (/proc/<pid>/exe, with the " (deleted)" that the kernel adds
// for a removed file taken off). None when the process does not exist, is a kernel thread or a
// zombie, or its path is not ours to read.
std::optional<std::string> process_path(pid_t pid);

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

}  // namespace corvane::platform
