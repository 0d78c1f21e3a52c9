#include "browser/link_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "browser/browser_link.h"
#include "platform/socket_owner.h"

namespace corvane::browser_link {

namespace {

constexpr int kConnectLimitMs = 2000;
// A connection file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxConnectionFile = 4096;

// Standard output, shared by the main loop's own answers and the relay thread: each frame (its
// length in the machine's byte order, then the payload) is written whole under the lock.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  bool frame(const json::Value& message) {
    const std::string payload = json::compact(message);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    bytes += payload;
    std::lock_guard lock(mutex_);
    return !files::write_all(fd_, bytes);
  }

 private:
  std::mutex mutex_;
  int fd_;
};

// Fills `out` from `fd`; false when the input ends or fails first.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Turns the link's lines into frames until the link or the browser side ends. A link whose lines no
// longer reach the browser is shut down, so that the main loop's next write fails and the message
// after it connects afresh, instead of passing messages on whose answers nobody relays.
void relay(int socket, Output& output) {
  LineReader reader(socket);
  while (auto line = reader.read_line()) {
    if (!output.frame(*line)) {
      log("host: the browser stopped reading");
      break;
    }
  }
  log("host: the app ended the connection");
  ::shutdown(socket, SHUT_RDWR);
}

// The link to the desktop program and the thread relaying what it sends.
struct Link {
  fd::Owned socket;
  std::thread relay;

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Shutting the socket down wakes the relay, which then ends and is joined.
  ~Link() {
    if (socket) ::shutdown(socket.get(), SHUT_RDWR);
    if (relay.joinable()) relay.join();
  }
};

// A blocking TCP socket connected to 127.0.0.1:`port` within 2 s; `error` is set otherwise.
fd::Owned connect_loopback(std::uint16_t port, int& error) {
  fd::Owned s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    error = errno;
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      error = errno;
      return {};
    }
    pollfd p{s.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, kConnectLimitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      error = ready == 0 ? ETIMEDOUT : errno;
      return {};
    }
    socklen_t size = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return {};
  }
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
    return {};
  }
  return s;
}

std::unique_ptr<Link> connect_link(std::string_view origin, Output& output) {
  const auto folder = data_dir();
  if (!folder) {
    log("host: no app data folder");
    return nullptr;
  }
  secret::String text;
  if (files::read_file(*folder / kConnectionFile, text, files::Links::Refuse, kMaxConnectionFile) !=
      files::Status::Read) {
    log("host: the app's connection file is missing (is Corvane desktop running?)");
    return nullptr;
  }
  const auto endpoint = read_endpoint(text.view());
  if (!endpoint) {
    log("host: the app's connection file is unreadable");
    return nullptr;
  }
  const std::string port = std::to_string(endpoint->port);
  int error = 0;
  auto link = std::make_unique<Link>();
  link->socket = connect_loopback(endpoint->port, error);
  if (!link->socket) {
    log("host: can't reach the app on port " + port + ": " + std::strerror(error));
    return nullptr;
  }
  const int on = 1;
  (void)::setsockopt(link->socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  std::string sockets;
  if (files::read_file("/proc/net/tcp", sockets, files::Links::Follow) != files::Status::Read ||
      !own_listener(sockets, endpoint->port, ::geteuid())) {
    log("host: can't reach the app on port " + port + ": the port is not held by Corvane desktop of this user");
    return nullptr;
  }

  json::Value greeting = {{"origin", origin}, {"token", std::string(endpoint->token.view())}};
  const bool greeted = write_line(link->socket.get(), greeting);
  secret::wipe(greeting["token"].get_ref<std::string&>());
  if (!greeted) {
    log("host: the app closed the connection");
    return nullptr;
  }
  try {
    link->relay = std::thread(relay, link->socket.get(), std::ref(output));
  } catch (const std::system_error&) {
    log("host: couldn't start relaying the app's answers");
    return nullptr;
  }
  log("host: connected to the app on port " + port);
  return link;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int run_host(std::string_view origin, int input, int output) {
  // A browser that has gone must make our writes fail, not end the process before it logs.
  ignore_sigpipe();
  Output out(output);
  log("host: started for " + std::string(valid_origin(origin) ? origin : "?"));
  std::unique_ptr<Link> link;
  for (;;) {
    char header[4];
    if (!read_exact(input, header, sizeof header)) break;
    std::uint32_t length;
    std::memcpy(&length, header, sizeof length);
    if (length > kMaxFrame) break;
    std::string payload(length, '\0');
    if (!read_exact(input, payload.data(), length)) break;
    const auto message = json::parse(payload);
    if (!message || !message->is_object()) continue;

    if (!link) link = connect_link(origin, out);
    if (link && write_line(link->socket.get(), *message)) continue;
    log("host: couldn't pass on \"" + kind_of(*message) + "\"");
    link.reset();
    (void)out.frame(error_answer("desktop_unavailable", id_of(*message)));
  }
  log("host: the browser closed the connection");
  link.reset();
  return 0;
}

bool own_listener(std::string_view table, std::uint16_t port, uid_t uid) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  bool found = false;
  bool theirs = false;
  socket_owner::for_each_row(table, [&](const socket_owner::Row& row) {
    if (row.local_address != loopback || row.local_port != port || row.state != socket_owner::kListening) return true;
    found = true;
    theirs = row.uid != uid;
    return !theirs;
  });
  return found && !theirs;
}

}  // namespace corvane::browser_link
