// Helpers for the socket tests: a temporary HOME, a raw frame client and a child-process runner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"

extern char** environ;

namespace corvane::testing {

// A fresh folder as HOME for the life of the object.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cvhome.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string socket(std::string_view name = "cli") const {
    return (path_ / ".corvane" / (std::string(name) + ".sock")).string();
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

inline std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}

// A blocking client that speaks raw bytes; every read gives up after 10 s.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) socket_.reset();
  }
  // Takes over a connected socket.
  static RawClient adopt(int fd) { return RawClient(fd); }

  bool connected() const { return static_cast<bool>(socket_); }
  int fd() const { return socket_.get(); }
  void close() { socket_.reset(); }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Exactly n bytes, or none when the stream ends first (or nothing comes for 10 s).
  std::optional<std::string> read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      const ssize_t r = ::recv(fd(), out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  // One reply frame's payload; none at end of stream.
  std::optional<std::string> read_frame() {
    if (stash_) return std::exchange(stash_, std::nullopt);
    auto header = read_exact(4);
    if (!header) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    return read_exact(n);
  }
  // True when the peer closes without sending anything more.
  bool closed_without_reply() {
    if (stash_) return false;
    char c;
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    return ::recv(fd(), &c, 1, 0) == 0;
  }
  std::optional<std::string> request(std::string_view payload) {
    if (!send(frame(payload))) return std::nullopt;
    return read_frame();
  }
  // Answers the command-line server's challenge, as cvn does, when the next frame is one; a frame
  // that is not one is kept for the next read_frame(). False when nothing comes.
  bool answer_challenge() {
    auto first = read_frame();
    if (!first) return false;
    constexpr std::string_view kChallenge = R"({"challenge":")";
    if (first->starts_with(kChallenge) && first->ends_with("\"}")) {
      const std::string challenge = first->substr(kChallenge.size(), first->size() - kChallenge.size() - 2);
      return send(frame(R"({"answer":")" + challenge + R"("})"));
    }
    stash_ = std::move(first);
    return true;
  }
  // Sends a request to the command-line server and answers its challenge.
  bool cli_send(std::string_view payload) { return send(frame(payload)) && answer_challenge(); }
  // A request to the command-line server and its reply.
  std::optional<std::string> cli_request(std::string_view payload) {
    if (!cli_send(payload)) return std::nullopt;
    return read_frame();
  }

 private:
  explicit RawClient(int fd) : socket_(fd) {}
  fd::Owned socket_;
  std::optional<std::string> stash_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Runs a program with the given environment ("NAME=value" texts) and collects its output.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::filesystem::path& cwd = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  if (rc == 0) {
    std::thread drain([&] { result.err = read_all(err[0]); });
    result.out = read_all(out[0]);
    drain.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

// The folder of the running test binary, where the build also puts `cvn`.
inline std::filesystem::path build_dir() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }

// The threads of this process at this moment.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls `condition` for up to 10 s.
template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace corvane::testing
