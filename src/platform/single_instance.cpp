/*
 * Lets one process per folder act as the running instance and passes the arguments and working
 * folder of later starts to it. acquire tries the lock first: the winner clears and binds the
 * socket, while a loser connects to it, sends one JSON frame and waits for a one-byte answer. The
 * winner then calls serve, whose thread polls the listener and a stop pipe and takes connections
 * one at a time through handle. The lock alone decides who the instance is, so the socket file is
 * created and removed only while the lock is held.
 */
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

#include "base/log.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/wire.h"

namespace corvane::platform {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::uint8_t kAck = 1;
constexpr auto kRetryPause = std::chrono::milliseconds(25);
// How long the instance waits for a connected second start to send its message.
constexpr int kServerReadTimeoutMs = 1000;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  // The cast drops fractions, so 0.6 ms left counts as 0 and acquire gives up instead of pausing
  // again.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A failed lookup gives none, which compares unequal to every uid, so callers refuse the peer
  // without a separate check.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens (creating when missing) the private folder; it must be ours and is made 0700.
fd::Owned open_private_dir(const std::string& dir, uid_t uid, std::string& error) {
  // A folder left by an earlier start is the normal case, so EEXIST goes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return {};
  }
  fd::Owned folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    error = "cannot open " + dir + ": " + std::strerror(errno);
    return {};
  }
  // Owner and type are read from the open descriptor, not the path, so they describe the very
  // folder that fchmod and the later openat work on.
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    error = dir + " is not a folder of this user";
    return {};
  }
  // The mask takes in the setuid, setgid and sticky bits too: 0755 and 02700 are both reset to
  // 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
    error = "cannot make " + dir + " private";
    return {};
  }
  return folder;
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing zero that memset put there: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

enum class Reach { Delivered, NotListening, Failed };

// Hands the message to the instance listening at `path`.
Reach hand_over(const std::string& path, uid_t uid, const std::string& message, Clock::time_point deadline) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return Reach::Failed;
  const fd::Owned socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Reach::Failed;
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket file, or one nobody listens on, may be a passing state, so acquire tries again;
    // other errors end the attempt.
    return (errno == ENOENT || errno == ECONNREFUSED) ? Reach::NotListening : Reach::Failed;
  }
  // Checked before sending, so that arguments and working folder go only to a process of the
  // expected user.
  if (peer_uid(socket.get()) != uid) return Reach::Failed;
  // Starts at a value other than kAck, so only a byte really received can count as delivery.
  std::uint8_t ack = 0;
  if (wire::send_frame(socket.get(), bytes_of(message), deadline) &&
      wire::receive_exact(socket.get(), std::span<std::uint8_t>(&ack, 1), deadline) && ack == kAck) {
    return Reach::Delivered;
  }
  return Reach::Failed;
}

}  // namespace

std::string encode_handover(const Handover& handover) {
  json::Value v = json::Value::object();
  v["args"] = handover.args;
  v["cwd"] = handover.cwd;
  return json::compact(v);
}

std::optional<Handover> decode_handover(std::string_view text) {
  // Depth 2 is just what the message needs: the object and the args array inside it.
  auto v = json::parse(text, {.max_depth = 2, .reject_duplicate_keys = true});
  // Exactly two members, with both names found below, leaves no room for an extra key.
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
  const fd::Owned dir = open_private_dir(options.dir, ::geteuid(), error);
  if (!dir) return {Outcome::Failed, nullptr, error};
  // The lock file is never deleted: a start that created a new one could lock it while the old
  // file was still locked, giving two instances.
  fd::Owned lock(::openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  const std::string socket_path = options.dir + "/" + kSocketName;
  struct stat st {};
  if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {Outcome::Failed, nullptr, std::string("cannot open the lock file: ") + std::strerror(errno)};
  }

  const std::string message = encode_handover(handover);
  // One deadline covers all rounds of the loop, hand-over included, so retries do not extend the
  // wait.
  const auto deadline = Clock::now() + options.timeout;
  for (;;) {
    // The kernel drops an flock when its last descriptor closes, so an instance that crashed
    // leaves no stale lock. A start that was waiting for it can win here on a later round and
    // become the instance itself.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      std::unique_ptr<SingleInstance> self(new SingleInstance());
      self->options_ = options;
      self->lock_fd_ = std::move(lock);
      self->socket_path_ = socket_path;
      // Holding the lock, whatever is at the socket path is left over from an ended instance.
      ::unlinkat(dir.get(), kSocketName, 0);
      sockaddr_un addr;
      fd::Owned listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (listener && make_address(socket_path, addr) &&
          ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener.get(), 8) == 0) {
        // Stored only once it listens; otherwise it stays empty, the result is still Primary, and
        // serve returns false.
        self->listen_fd_ = std::move(listener);
      }
      return {Outcome::Primary, std::move(self), {}};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = std::string("cannot lock: ") + std::strerror(errno);
      break;
    }
    Reach reach = hand_over(socket_path, options.peer_uid, message, deadline);
    if (reach == Reach::Delivered) return {Outcome::HandedOver, nullptr, {}};
    // Not retried, since the instance may have run the hand-over and only the answer got lost;
    // sending again could run it twice.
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
  return {Outcome::Failed, nullptr, error};
}

bool SingleInstance::serve(std::function<void(Handover)> on_handover) {
  // Refuses a second call as well, as the thread already uses the pipe and callback set below.
  if (!listen_fd_ || thread_.joinable()) return false;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  stop_read_.reset(pipe[0]);
  stop_write_.reset(pipe[1]);
  // The callback and both pipe ends must be in place before the thread starts, because loop reads
  // them without a lock.
  on_handover_ = std::move(on_handover);
  thread_ = runtime::start_thread("cv-instance", [this] { loop(); });
  return true;
}

void SingleInstance::loop() {
  for (;;) {
    struct pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop request wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const fd::Owned client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    try {
      // An exception, from the callback for instance, costs only this hand-over: the client is
      // closed unanswered and the loop goes on.
      handle(client.get());
    } catch (...) {
      log::failed("single-instance", "a second start's hand-over");
    }
  }
}

void SingleInstance::handle(int client) {
  if (peer_uid(client) != options_.peer_uid) return;
  // Connections are served in turn, so this limit keeps a silent client from holding up the next
  // one for more than a second.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kServerReadTimeoutMs);
  const wire::Received received = wire::receive_frame(client, kMaxMessage, deadline);
  if (received.status != wire::Received::Status::Frame) return;
  auto handover = decode_handover(
      std::string_view(reinterpret_cast<const char*>(received.payload.data()), received.payload.size()));
  if (!handover) return;
  // Runs before the answer, so a second start reports HandedOver only after the callback has
  // returned.
  if (on_handover_) on_handover_(std::move(*handover));
  const std::uint8_t ack = kAck;
  wire::send_all(client, std::span<const std::uint8_t>(&ack, 1), deadline);
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    // The byte wakes the endless poll in loop. join then waits for a hand-over in progress, so the
    // object must not be destroyed from within the callback, which runs on that same thread.
    char byte = 0;
    [[maybe_unused]] auto n = ::write(stop_write_.get(), &byte, 1);
    thread_.join();
  }
  // lock_fd_ closes only after this body, so the lock is still held here and the path cannot yet
  // belong to a successor's socket.
  if (listen_fd_) ::unlink(socket_path_.c_str());
}

}  // namespace corvane::platform
