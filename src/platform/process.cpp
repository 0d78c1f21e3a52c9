#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

extern char** environ;

namespace corvane::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::size_t kKernelSigsetSize = (NSIG - 1) / 8;  // the kernel's sigset_t, not the C library's

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// The paths to try for `program`, in order: itself when it names a path, else each folder of PATH
// (an empty entry is the working folder; no PATH means "/bin:/usr/bin", as execvp has it).
std::vector<std::string> candidates(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    const std::string_view dir = path.substr(start, end == std::string_view::npos ? end : end - start);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Everything the child needs, prepared before the fork: after it, the child of a threaded process
// may only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  std::vector<const char*> paths;
  char* const* argv;
  char* const* envp;
  int streams[3];
  bool own_process_group;
  bool close_others;
  int highest_fd;
  int report_fd;  // close-on-exec: closes unseen on success, carries errno on failure
};

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  // Signals first, while they are all still blocked, so that no handler of ours runs in the child.
  // The raw calls also reach the C library's own signals, which it may have set to be ignored.
  // An all-zero kernel sigaction is SIG_DFL with no flags and an empty mask, on every layout.
  const unsigned long default_action[4] = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, default_action, nullptr, kKernelSigsetSize);
  }
  const unsigned long empty_mask[2] = {};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, empty_mask, nullptr, kKernelSigsetSize);

  int err = 0;
  if (plan.own_process_group && ::setpgid(0, 0) != 0) err = errno;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (plan.streams[i] >= 0 && ::dup2(plan.streams[i], i) < 0) err = errno;
  }
  if (err == 0 && plan.close_others) {
    // Every descriptor above 2 closes at exec, the report pipe included.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd <= plan.highest_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (err == 0) {
    bool denied = false;
    for (const char* path : plan.paths) {
      ::execve(path, plan.argv, plan.envp);
      err = errno;
      if (err == EACCES) {
        denied = true;
      } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
        break;
      }
    }
    if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  }
  while (::write(plan.report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::optional<std::string> process_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    if (buffer.size() >= (1u << 16)) return std::nullopt;
    buffer.resize(buffer.size() * 2);  // the path may have been cut: ask again with more room
  }
  if (buffer.size() > kDeletedSuffix.size() && buffer.ends_with(kDeletedSuffix)) {
    buffer.resize(buffer.size() - kDeletedSuffix.size());
  }
  return buffer;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

Spawned spawn(const std::string& program, std::span<const std::string> args, const SpawnOptions& options) {
  Spawned result;
  // Each stream's source as a descriptor above 2, so that connecting one stream cannot clobber
  // another's source (possible when our own standard streams were closed).
  FdGuard owned[3];
  int streams[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == kNullStream) {
      owned[i].fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      streams[i] = owned[i].fd;
    } else if (streams[i] >= 0 && streams[i] <= 2) {
      owned[i].fd = ::fcntl(streams[i], F_DUPFD_CLOEXEC, 3);
      streams[i] = owned[i].fd;
    } else {
      continue;
    }
    if (owned[i].fd < 0) {
      result.error = errno_code(errno);
      return result;
    }
  }

  const std::vector<std::string> paths = candidates(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.error = errno_code(errno);
    return result;
  }
  FdGuard report_read{report[0]};
  FdGuard report_write{report[1]};

  ChildPlan plan{};
  for (const auto& p : paths) plan.paths.push_back(p.c_str());
  plan.argv = argv.data();
  plan.envp = options.environment != nullptr ? const_cast<char* const*>(options.environment) : environ;
  for (int i = 0; i < 3; ++i) plan.streams[i] = streams[i];
  plan.own_process_group = options.own_process_group;
  plan.close_others = options.close_other_descriptors;
  plan.highest_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1L << 16));
  plan.report_fd = report_write.fd;

  // All signals blocked across the fork, so that none is handled in the child before it has reset
  // its dispositions.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    result.error = errno_code(fork_error);
    return result;
  }

  // The report pipe closes at a successful exec; otherwise it brings the child's errno.
  ::close(std::exchange(report_write.fd, -1));
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.fd, &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.error = errno_code(child_error);
    return result;
  }
  result.pid = pid;
  return result;
}

int exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace corvane::platform
