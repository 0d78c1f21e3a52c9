#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"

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

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr std::size_t kReadChunk = 64 * 1024;

timespec to_timespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return {static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

// Writes the input to the child, until it is all written, the pipe breaks or the deadline passes;
// then closes the pipe and wipes the copy. Runs on a detached thread of its own.
void feed_input(fd::Owned pipe, secret::Bytes data, Clock::time_point deadline) noexcept {
  const int fd = pipe.get();
  // A write to a pipe the child has closed raises SIGPIPE in this thread. Keep it blocked here, so
  // that even a host that has not ignored SIGPIPE survives, and drop it afterwards.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  bool broken = false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      pollfd p{fd, POLLOUT, 0};
      const timespec wait = to_timespec(deadline - now);
      ::ppoll(&p, 1, &wait, nullptr);
      continue;
    }
    broken = n < 0 && errno == EPIPE;
    break;
  }
  pipe.reset();
  secret::Bytes().swap(data);  // wiped as it is freed
  if (broken) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
    }
  }
}

// A started child in its own process group; it is killed (with its group) and reaped on every path
// that leaves it unreaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void kill_group() const { ::kill(-pid_, SIGKILL); }

  // Waits for the child's end and collects it; its wait status, or -1 when that failed.
  int reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

// The text of /proc/<pid>/exe, whole; none when it cannot be read.
std::optional<std::string> exe_link(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (1u << 16)) return std::nullopt;
    buffer.resize(buffer.size() * 2);  // the path may have been cut: ask again with more room
  }
}

bool names_deleted_file(std::string_view text) {
  return text.size() > kDeletedSuffix.size() && text.ends_with(kDeletedSuffix);
}

}  // namespace

std::optional<std::string> process_path(pid_t pid) {
  auto text = exe_link(pid);
  if (text && names_deleted_file(*text)) text->resize(text->size() - kDeletedSuffix.size());
  return text;
}

std::optional<std::string> process_program(pid_t pid) {
  auto text = exe_link(pid);
  if (!text || !text->starts_with('/') || names_deleted_file(*text)) return std::nullopt;
  return text;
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

// ---- system tools ---------------------------------------------------------------------------

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, Clock::duration limit,
                 const ToolOptions& options) {
  const auto start = Clock::now();
  const Clock::time_point deadline = limit >= Clock::time_point::max() - start
                                         ? Clock::time_point::max()
                                         : start + std::max(limit, Clock::duration::zero());
  const std::optional<std::string_view>& input = options.input;

  ToolRun run;
  try {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return run;
    fd::Owned out_read(ends[0]);
    fd::Owned out_write(ends[1]);
    fd::Owned in_read;
    fd::Owned in_write;
    if (input) {
      if (::pipe2(ends, O_CLOEXEC) != 0) return run;
      in_read.reset(ends[0]);
      in_write.reset(ends[1]);
    }

    SpawnOptions spawn_options;
    spawn_options.stdin_fd = input ? in_read.get() : kNullStream;
    spawn_options.stdout_fd = out_write.get();
    spawn_options.stderr_fd = kNullStream;
    spawn_options.own_process_group = true;
    const Spawned spawned = spawn(program, args, spawn_options);
    in_read.reset();
    out_write.reset();
    if (!spawned) return run;
    Child child(spawned.pid);

    if (input) {
      secret::Bytes copy(input->begin(), input->end());
      ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
      try {
        std::thread(feed_input, std::move(in_write), std::move(copy), deadline).detach();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "corvane: unable to create a thread: %s\n", e.what());
        std::abort();
      }
    }

    // Wait for the child to end and for its output to close, reading as it comes. With an exit
    // watch the wait wakes at once; without one the child is asked every 25 ms.
    fd::Owned watch(exit_watch(child.pid()));
    std::string& output = run.output;
    const std::size_t cap = options.output_cap;
    bool exited = false;
    bool reading = cap > 0;
    if (!reading) out_read.reset();
    char chunk[kReadChunk];
    for (;;) {
      if (!exited) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
          if (errno == EINTR) continue;
          return run;  // cannot ask: the child and its group are killed and reaped
        }
        exited = info.si_pid == child.pid();
      }
      if (exited && !reading) break;
      const auto now = Clock::now();
      if (now >= deadline) return run;  // time is up: killed and reaped on the way out

      pollfd fds[2];
      nfds_t count = 0;
      if (reading) fds[count++] = {out_read.get(), POLLIN, 0};
      if (!exited && watch) fds[count++] = {watch.get(), POLLIN, 0};
      Clock::duration wait = deadline - now;
      if (!exited && !watch) wait = std::min<Clock::duration>(wait, kPollInterval);
      const timespec ts = to_timespec(wait);
      if (::ppoll(fds, count, &ts, nullptr) <= 0) continue;

      if (reading && fds[0].revents != 0) {
        const std::size_t room = std::min(kReadChunk, cap - output.size());
        const ssize_t n = ::read(out_read.get(), chunk, room);
        if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
        const bool ended = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
        if (ended || output.size() == cap) {
          out_read.reset();  // the child's further writes fail
          reading = false;
        }
      }
    }

    const int status = child.reap();
    if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
  } catch (const std::exception&) {
    log::failed("tools", "reading a tool's output");
    return run;  // out of memory: the child is killed and reaped on the way out
  }
}

std::optional<std::string> success_text(ToolRun run) {
  if (run.exit_code != 0) return std::nullopt;
  if (text::valid(run.output)) return std::move(run.output);
  return text::utf8_lossy(run.output);
}

std::optional<std::string> run_with_input(const std::string& program, const std::vector<std::string>& args,
                                          std::optional<std::string_view> input, Clock::duration limit) {
  return success_text(run_tool(program, args, limit, {kToolOutputCap, input}));
}

}  // namespace corvane::platform
