#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/runtime.h"

namespace corvane::platform {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr char kAck = '\x01';
constexpr auto kRetryPause = std::chrono::milliseconds(25);
// How long the instance waits for a connected second start to send its message.
constexpr int kServerReadTimeoutMs = 1000;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p {fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens (creating when missing) the private folder; it must be ours and is made 0700.
int open_private_dir(const std::string& dir, uid_t uid, std::string& error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return -1;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + dir + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    error = dir + " is not a folder of this user";
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    error = "cannot make " + dir + " private";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

enum class Reach { Delivered, NotListening, Failed };

// Hands the message to the instance listening at `path`.
Reach hand_over(const std::string& path, uid_t uid, const std::string& message, Clock::time_point deadline) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return Reach::Failed;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reach::Failed;
  Reach result = Reach::Failed;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result = (errno == ENOENT || errno == ECONNREFUSED) ? Reach::NotListening : Reach::Failed;
  } else if (peer_uid(fd) == uid) {
    char header[4] = {static_cast<char>(message.size() >> 24), static_cast<char>(message.size() >> 16),
                      static_cast<char>(message.size() >> 8), static_cast<char>(message.size())};
    char ack = 0;
    if (write_all(fd, header, sizeof header, deadline) && write_all(fd, message.data(), message.size(), deadline) &&
        read_all(fd, &ack, 1, deadline) && ack == kAck) {
      result = Reach::Delivered;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string encode_handover(const Handover& handover) {
  json::Value v = json::Value::object();
  v["args"] = handover.args;
  v["cwd"] = handover.cwd;
  return json::compact(v);
}

std::optional<Handover> decode_handover(std::string_view text) {
  auto v = json::parse(text, {.max_depth = 2, .reject_duplicate_keys = true});
  if (!v || !v->is_object() || v->size() != 2) return std::nullopt;
  auto args = v->find("args");
  auto cwd = json::get_string(*v, "cwd");
  if (args == v->end() || !args->is_array() || !cwd) return std::nullopt;
  Handover out;
  out.cwd = std::move(*cwd);
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  return out;
}

std::string single_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/com.tarnwick.corvane";
  return "/tmp/com.tarnwick.corvane-" + std::to_string(::geteuid());
}

SingleInstance::Options SingleInstance::default_options() { return Options{single_instance_dir(), ::geteuid()}; }

SingleInstance::Result SingleInstance::acquire(const Options& options, const Handover& handover) {
  std::string error;
  int dir_fd = open_private_dir(options.dir, ::geteuid(), error);
  if (dir_fd < 0) return {Outcome::Failed, nullptr, error};
  int lock_fd = ::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  const std::string socket_path = options.dir + "/" + kSocketName;
  struct stat st {};
  if (lock_fd < 0 || ::fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = std::string("cannot open the lock file: ") + std::strerror(errno);
    if (lock_fd >= 0) ::close(lock_fd);
    ::close(dir_fd);
    return {Outcome::Failed, nullptr, error};
  }

  const std::string message = encode_handover(handover);
  const auto deadline = Clock::now() + options.timeout;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      std::unique_ptr<SingleInstance> self(new SingleInstance());
      self->options_ = options;
      self->lock_fd_ = lock_fd;
      self->socket_path_ = socket_path;
      // Holding the lock, whatever is at the socket path is left over from an ended instance.
      ::unlinkat(dir_fd, kSocketName, 0);
      ::close(dir_fd);
      sockaddr_un addr;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0 && make_address(socket_path, addr) &&
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
        self->listen_fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
      return {Outcome::Primary, std::move(self), {}};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = std::string("cannot lock: ") + std::strerror(errno);
      break;
    }
    Reach reach = hand_over(socket_path, options.peer_uid, message, deadline);
    if (reach == Reach::Delivered) {
      ::close(lock_fd);
      ::close(dir_fd);
      return {Outcome::HandedOver, nullptr, {}};
    }
    if (reach == Reach::Failed) {
      error = "the running instance did not take the hand-over";
      break;
    }
    // The instance holds the lock but is not listening yet (or has just ended): try again.
    if (remaining_ms(deadline) == 0) {
      error = "the running instance is not listening";
      break;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  ::close(lock_fd);
  ::close(dir_fd);
  return {Outcome::Failed, nullptr, error};
}

bool SingleInstance::serve(std::function<void(Handover)> on_handover) {
  if (listen_fd_ < 0 || thread_.joinable()) return false;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  on_handover_ = std::move(on_handover);
  thread_ = runtime::start_thread("cv-instance", [this] { loop(); });
  return true;
}

void SingleInstance::loop() {
  for (;;) {
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    try {
      handle(client);
    } catch (...) {
    }
    ::close(client);
  }
}

void SingleInstance::handle(int client) {
  if (peer_uid(client) != options_.peer_uid) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kServerReadTimeoutMs);
  unsigned char header[4];
  if (!read_all(client, reinterpret_cast<char*>(header), sizeof header, deadline)) return;
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (size > kMaxMessage) return;
  std::string message(size, '\0');
  if (!read_all(client, message.data(), size, deadline)) return;
  auto handover = decode_handover(message);
  if (!handover) return;
  if (on_handover_) on_handover_(std::move(*handover));
  write_all(client, &kAck, 1, deadline);
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char byte = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  close_fd(stop_pipe_[0]);
  close_fd(stop_pipe_[1]);
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    close_fd(listen_fd_);
  }
  close_fd(lock_fd_);
}

}  // namespace corvane::platform
