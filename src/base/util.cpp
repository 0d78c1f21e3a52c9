#include "base/util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "platform/process.h"

namespace corvane::util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kNameCap = 80;
constexpr std::size_t kTokenBytes = 12;
constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr std::size_t kReadChunk = 64 * 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Lossy decoding that keeps the buffer when it is valid already (the common case).
std::string to_utf8(std::string&& s) {
  if (text::valid(s)) return std::move(s);
  return utf8_lossy(s);
}

std::string_view after_last_separator(std::string_view s) {
  const auto pos = s.find_last_of("/\\");
  return pos == std::string_view::npos ? s : s.substr(pos + 1);
}

// ---- private writes -------------------------------------------------------------------------

struct Target {
  std::string folder;
  std::string name;
};

// The target's folder and file name. Trailing "/" and "." components do not count ("a/b/" and
// "a/b/." name "b"); "", "/", "." and a path ending in ".." have no file name.
std::optional<Target> split_target(std::string_view s) {
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : s.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) folder = slash == std::string_view::npos ? "." : "/";
  return Target{std::string(folder), std::string(name)};
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `folder` and every missing folder above it with mode 0700; existing ones stay as they are.
std::error_code make_folders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST && is_directory(folder)) return {};
  if (err != ENOENT) return {err, std::generic_category()};
  std::string_view parent = folder;
  const auto slash = parent.rfind('/');
  if (slash == std::string_view::npos) return {err, std::generic_category()};
  parent = parent.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return {err, std::generic_category()};  // "/" itself is missing
  if (auto ec = make_folders(std::string(parent))) return ec;
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno == EEXIST && is_directory(folder)) return {};
  return last_error();
}

std::error_code flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

class UtilCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.util"; }
  std::string message(int) const override { return "no file name"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

// ---- child processes ------------------------------------------------------------------------

void fill_random(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "corvane: the system's random source failed (errno %d)\n", errno);
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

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

}  // namespace

// ---- private writes -------------------------------------------------------------------------

std::error_code no_file_name() {
  static const UtilCategory category;
  return {1, category};
}

std::error_code write_private(const std::filesystem::path& target, std::string_view bytes) {
  const auto parts = split_target(target.native());
  if (!parts) return no_file_name();
  if (auto ec = make_folders(parts->folder)) return ec;

  const std::string temp = parts->folder + "/." + parts->name + "." + token(kTokenBytes) + ".tmp";
  fd::Owned file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return last_error();

  std::error_code ec = files::write_all(file.get(), bytes);
  if (!ec) ec = flush(file.get());
  file.reset();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }

  // Make the rename itself durable. A file system that cannot flush folders says EINVAL.
  fd::Owned folder(::open(parts->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) {
    ec = flush(folder.get());
    if (ec == std::errc::invalid_argument) ec.clear();
  }
  return ec;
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

    platform::SpawnOptions spawn_options;
    spawn_options.stdin_fd = input ? in_read.get() : platform::kNullStream;
    spawn_options.stdout_fd = out_write.get();
    spawn_options.stderr_fd = platform::kNullStream;
    spawn_options.own_process_group = true;
    const platform::Spawned spawned = platform::spawn(program, args, spawn_options);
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
    fd::Owned watch(platform::exit_watch(child.pid()));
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
    return run;  // out of memory: the child is killed and reaped on the way out
  }
}

std::optional<std::string> success_text(ToolRun run) {
  if (run.exit_code != 0) return std::nullopt;
  return to_utf8(std::move(run.output));
}

std::optional<std::string> run_with_input(const std::string& program, const std::vector<std::string>& args,
                                          std::optional<std::string_view> input, Clock::duration limit) {
  return success_text(run_tool(program, args, limit, {kToolOutputCap, input}));
}

std::string process_name(std::uint32_t pid) {
  if (pid <= static_cast<std::uint32_t>(INT32_MAX)) {
    if (auto path = platform::process_path(static_cast<pid_t>(pid))) {
      return printable(after_last_separator(utf8_lossy(*path)), kNameCap);
    }
  }
  // What `ps -o comm=` would print, read where ps reads it: no child process per name.
  const auto comm = pid <= static_cast<std::uint32_t>(INT32_MAX) ? platform::process_comm(static_cast<pid_t>(pid))
                                                                  : std::nullopt;
  if (!comm) return {};
  return printable(after_last_separator(*comm), kNameCap);
}

std::string base_name(std::string_view path) { return printable(after_last_separator(path), kNameCap); }

// ---- rate limit -----------------------------------------------------------------------------

bool RateLimit::allow(Clock::time_point now) {
  try {
    std::lock_guard lock(mutex_);
    while (!calls_.empty()) {
      const auto oldest = calls_.front();
      const auto age = now > oldest ? now - oldest : Clock::duration::zero();
      if (age < window_) break;
      calls_.pop_front();
    }
    if (calls_.size() >= max_) return false;
    calls_.push_back(now);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- tokens and text ------------------------------------------------------------------------

std::string token(std::size_t n) {
  secret::Bytes bytes(n);  // wiped when released
  fill_random(bytes.data(), n);
  return hex(bytes);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::string> json_strings(std::span<const json::Value> elements) {
  std::vector<std::string> out;
  for (const auto& v : elements) {
    if (v.is_string()) out.push_back(v.get_ref<const std::string&>());
  }
  return out;
}

std::optional<std::filesystem::path> first_dir(const std::filesystem::path& base,
                                               const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto path = base / name;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return path;
  }
  return std::nullopt;
}

}  // namespace corvane::util

namespace corvane {

std::optional<std::filesystem::path> in_home(const std::filesystem::path& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::error_code ec;
  const auto canonical_home = std::filesystem::canonical(home, ec);
  if (ec) return std::nullopt;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const auto [h, p] = std::mismatch(canonical_home.begin(), canonical_home.end(), canonical.begin(), canonical.end());
  if (h != canonical_home.end()) return std::nullopt;
  return canonical;
}

void pool_sleep(runtime::Runtime& runtime, std::chrono::steady_clock::duration duration, std::function<void()> then) {
  runtime.spawn_blocking_then([&pool = runtime.pool(), duration] { pool.sleep_for(duration); }, std::move(then));
}

}  // namespace corvane
