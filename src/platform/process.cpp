#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/files.h"

extern char** environ;

namespace corvane::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class Attributes {
 public:
  Attributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~Attributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Connects the child's stream `target` (0, 1 or 2) as `source` asks. A descriptor of ours below 3
// was moved above 2 by the caller, so no dup2 overwrites a source still needed.
int connect_stream(posix_spawn_file_actions_t* actions, int source, int target) {
  if (source == kInheritStream) return 0;
  if (source == kNullStream) {
    return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  return posix_spawn_file_actions_adddup2(actions, source, target);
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

std::optional<std::string> process_comm(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string name;
  if (files::read_file("/proc/" + std::to_string(pid) + "/comm", name, files::Links::Follow, 64) !=
      files::Status::Read) {
    return std::nullopt;
  }
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

Spawned spawn(const std::string& program, std::span<const std::string> args, const SpawnOptions& options) {
  Spawned result;
  // A descriptor of ours that sits at 0, 1 or 2 (possible when our own standard streams were
  // closed) is first copied above 2, so that connecting one stream cannot clobber another's source.
  fd::Owned moved[3];
  int sources[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && sources[i] <= 2) {
      moved[i].reset(::fcntl(sources[i], F_DUPFD_CLOEXEC, 3));
      if (!moved[i]) {
        result.error = std::error_code(errno, std::generic_category());
        return result;
      }
      sources[i] = moved[i].get();
    }
  }

  FileActions actions;
  Attributes attr;
  if (!actions.ok() || !attr.ok()) {
    result.error = std::make_error_code(std::errc::not_enough_memory);
    return result;
  }
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) rc = connect_stream(actions.get(), sources[i], i);
  if (rc == 0 && options.close_other_descriptors) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  // Every signal back to its default disposition and nothing blocked, whatever this process set
  // (SIGPIPE ignored here must not leak into tools that rely on it to stop writing). The set is
  // filled bit by bit: sigfillset leaves out the two signals the C library keeps for itself, which
  // its spawn would then hand to the child as ignored.
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0 && options.own_process_group) rc = posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) {
    result.error = std::error_code(rc, std::generic_category());
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* const* envp = options.environment != nullptr ? const_cast<char* const*>(options.environment) : environ;

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp);
  if (rc != 0) {
    result.error = std::error_code(rc, std::generic_category());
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
