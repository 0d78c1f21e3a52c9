/*
 * Receives the browser's redirect at the end of a sign-in. Loopback::listen binds a port and
 * starts a thread that accepts connections; each accepted connection gets a short-lived thread of
 * its own, which reads one request, checks it and answers with a page. The first valid request
 * takes the callback out of the shared slot, and that ends the listener. Older listeners are
 * retired by a shared counter, which each compares with its own number. Joining runs from the
 * outside in: the destructor waits for the listener threads, and those wait for their request
 * threads.
 */
#include "browser/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane::loopback {

namespace {

constexpr std::string_view kModule = "sign-in";
constexpr const char* kListenerThread = "cv-sign-in";
constexpr const char* kHandlerThread = "cv-sign-in-req";

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// True for an empty text, so callers check the length themselves.
bool all_token_chars(std::string_view s) {
  for (char c : s) {
    if (!token_char(c)) return false;
  }
  return true;
}

bool loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Splits into whole seconds and remaining microseconds: 1.5 s gives {1, 500000}. Less than a
// microsecond gives {0, 0}, which SO_RCVTIMEO takes as no limit at all.
timeval to_timeval(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// What a listener and its request handlers share.
struct Listener {
  std::string token;
  // This listener's own number; it stays in service while the shared counter holds the same value.
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> current;
  std::mutex slot_mutex;
  // Holds the callback until one request takes it; an empty slot also tells the listener loop to
  // end.
  std::optional<Callback> slot;
  // Request threads still at work. Only the listener thread raises it, so testing it against
  // kMaxHandlers and then adding cannot overshoot.
  std::atomic<std::size_t> active{0};

  bool current_generation() const { return current->load() == generation; }
  bool slot_full() {
    const std::lock_guard lock(slot_mutex);
    return slot.has_value();
  }
  // Test and removal share one lock, so of two valid requests arriving together just one gets the
  // callback.
  std::optional<Callback> take() {
    const std::lock_guard lock(slot_mutex);
    std::optional<Callback> out = std::move(slot);
    // A moved-from optional still has a value; without the reset slot_full() would stay true.
    slot.reset();
    return out;
  }
};

void handle(Listener& l, fd::Owned conn) {
  const int flags = ::fcntl(conn.get(), F_GETFL);
  // read_request relies on a receive timeout, which needs a blocking socket; otherwise a request
  // not yet arrived would read as empty.
  if (flags >= 0) (void)::fcntl(conn.get(), F_SETFL, flags & ~O_NONBLOCK);
  const std::string request = read_request(conn.get());
  const std::optional<std::string> code = parse_request(request, l.token);
  // A newer listener may have started while the request was being read, so the generation is
  // checked again before the callback is used up.
  if (!code || !l.current_generation()) {
    respond(std::move(conn), kNotFoundStatus, kNotFoundPage);
    return;
  }
  std::optional<Callback> callback = l.take();
  if (!callback || !*callback) {
    respond(std::move(conn), kNotFoundStatus, kNotFoundPage);
    return;
  }
  // The page goes out first, so the browser does not wait for the callback's work. The callback
  // runs on this request thread once respond has finished draining.
  respond(std::move(conn), kSignedInStatus, kSignedInPage);
  (*callback)(*code, l.token);
}

struct Handler {
  std::shared_ptr<std::atomic<bool>> done;
  service::Service thread;
};

// Ends when the lifetime is over, a newer generation exists, the slot is empty or the waiter
// breaks off a pause. The socket does not block, so these conditions are looked at again after
// each pause.
void listen_loop(service::Waiter& waiter, const std::shared_ptr<Listener>& l, fd::Owned socket,
                 const std::function<Clock::time_point()>& now, Clock::time_point start) {
  std::vector<Handler> handlers;
  auto reap = [&handlers] {
    std::erase_if(handlers, [](const Handler& h) { return h.done->load(); });
  };
  for (;;) {
    if (now() - start >= kLifetime) break;
    if (!l->current_generation()) break;
    if (!l->slot_full()) break;
    reap();
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept4(socket.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      const bool idle = errno == EAGAIN || errno == EWOULDBLOCK;
      if (!waiter.wait_for(idle ? kIdlePause : kErrorPause)) break;
      continue;
    }
    auto conn = std::make_shared<fd::Owned>(c);
    if (!loopback_peer(peer) || l->active.load() >= kMaxHandlers) continue;  // closed unanswered
    l->active.fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      handlers.push_back({done, service::Service(kHandlerThread, [l, conn, done](service::Waiter&) {
                            try {
                              // A throwing callback must not skip the lines below: the count would
                              // stay raised and one of the kMaxHandlers places would be lost.
                              handle(*l, std::move(*conn));
                            } catch (...) {
                              log::failed(kModule, "answering the browser");
                            }
                            conn->reset();
                            l->active.fetch_sub(1);
                            // Set last, so that reap only joins threads with nothing left to do.
                            done->store(true);
                          })});
    } catch (...) {
      // No request thread will lower the count, so the place taken above is given back here.
      l->active.fetch_sub(1);
      log::failed(kModule, "starting a request thread");
    }
  }
  // Closing comes before joining; the other way round, new connections would queue on the port
  // while a slow handler finishes.
  socket.reset();  // the port refuses from here on; handlers already running finish
  handlers.clear();
}

}  // namespace

bool valid_token(std::string_view token) {
  return token.size() >= kTokenMin && token.size() <= kTokenMax && all_token_chars(token);
}

std::string read_request(int fd, Clock::duration limit) {
  // One deadline covers all reads. Each receive gets only the time left, so a peer sending byte by
  // byte cannot stretch the limit.
  const Clock::time_point deadline = Clock::now() + limit;
  std::string buffer(kRequestMax, '\0');
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    timeval tv = to_timeval(left);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) break;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) break;
    const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    // The whole buffer is searched each time, because the CR and LF may arrive in different reads.
    if (std::string_view(buffer.data(), filled).find("\r\n") != std::string_view::npos) break;
  }
  buffer.resize(filled);
  return text::utf8_lossy(buffer);
}

// "GET /callback?code=C&state=T HTTP/1.1" is cut to the target at the space, then to
// "code=C&state=T", then into pieces at each "&". Here C stands for 43 token characters and T for
// the expected token.
std::optional<std::string> parse_request(std::string_view request, std::string_view token) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (request.find('\n') != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || !line.starts_with("GET ")) return std::nullopt;
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));
  constexpr std::string_view kPrefix = "/callback?";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::string_view query = target.substr(kPrefix.size());
  if (query.empty()) return std::nullopt;

  std::optional<std::string_view> code;
  std::optional<std::string_view> state;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;  // an empty piece too
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (name == "code") {
      // A repeated name is refused, so there is no question of which value counts.
      if (code || value.size() != kCodeChars || !all_token_chars(value)) return std::nullopt;
      code = value;
    } else if (name == "state") {
      if (state) return std::nullopt;
      state = value;
    } else {
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // Checked after the loop because the two names may come in either order.
  if (!code || !state || *state != token) return std::nullopt;
  return std::string(*code);
}

std::string response(std::string_view status, std::string_view body) {
  std::string out;
  out.reserve(400 + body.size());
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out +=
      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

void respond(fd::Owned conn, std::string_view status, std::string_view body) {
  const int fd = conn.get();
  const std::string bytes = response(status, body);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a browser that has gone away into an error return; a SIGPIPE would by
    // default end the program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + kDrainLimit;
  char sink[1024];
  for (;;) {
    // Recomputed each turn, so a peer that keeps sending cannot prolong the drain. Under one
    // millisecond rounds down to 0 and ends it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
}

// Both values go into quoted script text unescaped, so they must consist of token characters, as
// parse_request and valid_token ensure; a quote or backslash would break the script.
std::string handoff_script(std::string_view code, std::string_view state) {
  std::string out = "window.dispatchEvent(new CustomEvent('corvane:handoff',{detail:{code:'";
  out += code;
  out += "',state:'";
  out += state;
  out += "'}}));";
  return out;
}

Loopback::Loopback(Options options)
    : options_(std::move(options)), generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

Loopback::~Loopback() {
  std::vector<Running> running;
  {
    // The list is taken out under the lock and joined without it.
    const std::lock_guard lock(mutex_);
    running.swap(listeners_);
  }
  // Every thread is told to stop before the first join, so they wind down side by side. A callback
  // must not destroy its Loopback: the join would wait for the callback's own thread.
  for (Running& r : running) r.thread.request_stop();
  running.clear();  // joins each
}

Result<std::uint16_t> Loopback::listen(std::string token, Callback callback) {
  if (!valid_token(token)) return Failure{"invalid"};
  fd::Owned socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Failure{"listener_unavailable"};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname reads back which.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ntohs(addr.sin_port) == 0) {
    return Failure{"listener_unavailable"};
  }
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Failure{"listener_unavailable"};
  const std::uint16_t port = ntohs(addr.sin_port);

  auto l = std::make_shared<Listener>();
  l->token = std::move(token);
  l->current = generation_;
  // fetch_add returns the old value: the first listener gets 1, the second 2, and the first then
  // sees 2 and ends. A failure before this line leaves the older listener in service.
  l->generation = generation_->fetch_add(1) + 1;
  // Filled before the thread starts, since the loop ends at once on an empty slot.
  l->slot = std::move(callback);

  const std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [](const Running& r) { return r.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Behind a shared pointer the socket can be moved out inside a lambda that is not mutable.
  auto owned = std::make_shared<fd::Owned>(std::move(socket));
  const Clock::time_point start = options_.now();
  try {
    listeners_.push_back(
        {done, service::Service(kListenerThread, [l, owned, done, now = options_.now, start](service::Waiter& waiter) {
           try {
             listen_loop(waiter, l, std::move(*owned), now, start);
           } catch (...) {
             log::failed(kModule, "waiting for the browser");
           }
           done->store(true);
         })});
  } catch (...) {
    log::failed(kModule, "starting the listener");
    return Failure{"listener_unavailable"};
  }
  return port;
}

}  // namespace corvane::loopback
