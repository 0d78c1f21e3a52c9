#include "browser/link_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/random.h"
#include "browser/browser_link.h"

namespace corvane::browser_link {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = "browser_link_unavailable";
constexpr std::size_t kMaxRequestId = 64;  // characters
constexpr std::size_t kTokenBytes = 32;
// After a failed accept (descriptors used up, say) the loop waits this long before the next.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

Failure unavailable() { return Failure{std::string(kUnavailable)}; }

// Compares every byte whatever the earlier ones were, so the time taken does not tell how much of a
// guessed token was right. A length difference fails at once: the length is no secret.
bool same_token(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference = difference | static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return difference == 0;
}

std::string quoted_kind(const json::Value& message) { return "\"" + kind_of(message) + "\""; }

// A listening TCP socket on 127.0.0.1 at a port the system chooses, and that port.
fd::Owned listen_loopback(std::uint16_t& port) {
  fd::Owned s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (::listen(s.get(), SOMAXCONN) != 0) return {};
  socklen_t size = sizeof address;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  port = ntohs(address.sin_port);
  return s;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(runtime::Runtime& rt, Options o) : runtime(rt), options(o) {}

  // One accepted connection's writable side, with its own write lock: answers to one connection
  // come out as whole lines, and a connection that does not read holds up only its own senders.
  struct Connection {
    fd::Owned socket;
    std::mutex write;
  };

  runtime::Runtime& runtime;
  const Options options;

  std::mutex allowed_mutex;
  std::vector<std::string> allowed;

  std::atomic<bool> started{false};
  std::atomic<std::uint64_t> next_id{0};

  // The listener's port and this run's token: set when listening starts, cleared when it fails.
  mutable std::mutex token_mutex;
  std::optional<std::uint16_t> port;
  secret::String token;

  std::mutex file_mutex;
  std::optional<fs::path> connection_file;

  std::mutex connections_mutex;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;

  mutable std::mutex paired_mutex;
  std::set<std::uint64_t> paired;

  std::mutex pending_mutex;
  std::set<std::pair<std::uint64_t, std::string>> pending;

  // Set once, before the accept thread starts.
  Handler handler;
  fd::Owned listener;
  std::thread accept_thread;

  // Every socket a connection thread is serving, how many threads there are and how many of them
  // still wait for a greeting; `closing` once the server is going away.
  std::mutex live_mutex;
  std::condition_variable live_done;
  std::set<int> live;
  std::size_t threads = 0;
  std::size_t waiting = 0;
  std::atomic<bool> closing{false};

  // The connection file's path and the record it gets: none while not listening or without a data
  // folder.
  std::optional<std::pair<fs::path, secret::String>> record() {
    Endpoint endpoint;
    {
      std::lock_guard lock(token_mutex);
      if (!port) return std::nullopt;
      endpoint.port = *port;
      endpoint.token = token;
    }
    std::lock_guard lock(file_mutex);
    if (!connection_file) return std::nullopt;
    return std::pair{*connection_file, endpoint_json(endpoint)};
  }

  Status publish() {
    const auto file = record();
    if (!file || files::write_private(file->first, file->second.view())) return unavailable();
    return success();
  }

  // Only while the file holds this server's record is it ours to remove.
  void remove_connection_file() {
    const auto file = record();
    secret::String held;
    if (!file || files::read_file(file->first, held, files::Links::Refuse, 4096) != files::Status::Read) return;
    if (held.view() == file->second.view()) ::unlink(file->first.c_str());
  }

  void stop_listening() {
    {
      std::lock_guard lock(token_mutex);
      port.reset();
      secret::String().swap(token);
    }
    listener.reset();
  }

  Status enable(std::vector<std::string> ids, Handler on_message) {
    {
      std::lock_guard lock(allowed_mutex);
      allowed = std::move(ids);
    }
    if (started.exchange(true)) return publish();

    std::uint16_t bound = 0;
    listener = listen_loopback(bound);
    if (!listener) return unavailable();
    {
      std::lock_guard lock(file_mutex);
      if (auto folder = data_dir()) connection_file = *folder / kConnectionFile;
    }
    {
      std::lock_guard lock(token_mutex);
      port = bound;
      std::string fresh = random::token(kTokenBytes);
      token = secret::String(fresh);
      secret::wipe(fresh);
    }
    handler = std::move(on_message);
    // No connection file without a listener behind it: a stale port could be anybody's.
    if (auto published = publish(); !published) {
      stop_listening();
      return published;
    }
    try {
      accept_thread = std::thread([self = shared_from_this(), fd = listener.get()] {
        runtime::set_thread_name(std::string(kAcceptThread));
        self->accept_loop(fd);
      });
    } catch (const std::system_error&) {
      remove_connection_file();
      stop_listening();
      return unavailable();
    }
    return success();
  }

  void accept_loop(int listening) {
    for (;;) {
      fd::Owned socket(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
      if (closing) return;
      if (!socket) {
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      const int fd = socket.get();
      {
        std::lock_guard lock(live_mutex);
        if (closing) return;
        if (waiting >= options.max_waiting) {
          log("app: refused a connection (too many connections wait for their greeting)");
          continue;
        }
        ++waiting;
        ++threads;
        live.insert(fd);
      }
      try {
        std::thread([self = shared_from_this(), fd] { self->serve(fd); }).detach();
        socket.release();
      } catch (const std::system_error&) {
        // This connection is refused; the next one may find a thread.
        log("app: refused a connection (no thread to serve it)");
        std::lock_guard lock(live_mutex);
        live.erase(fd);
        --waiting;
        --threads;
        live_done.notify_all();
      }
    }
  }

  // The greeting passes the origin check: a well-formed origin whose id is allowed.
  bool origin_allowed(std::string_view origin) {
    const auto id = origin_id(origin);
    if (!id) return false;
    std::lock_guard lock(allowed_mutex);
    return std::find(allowed.begin(), allowed.end(), *id) != allowed.end();
  }

  bool token_matches(std::string_view given) {
    secret::String expected;
    {
      std::lock_guard lock(token_mutex);
      expected = token;
    }
    return same_token(expected.view(), given);
  }

  void call_handler(std::uint64_t id, const std::string& origin, const json::Value& message) {
    // Once the server is going away, the program around it is too: nobody is handed anything more.
    if (closing || !handler) return;
    try {
      handler(id, origin, message);
    } catch (...) {
      // A handler that throws must not end the connection's thread abnormally.
    }
  }

  // The connection procedure, on the connection's own thread; it owns `fd`.
  void serve(int fd) {
    runtime::set_thread_name(std::string(kConnectionThread));
    fd::Owned socket(fd);
    // Each answer leaves at once, as the host's lines do: without it the tail of a long line waits
    // for the acknowledgement of its start.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    LineReader reader(fd);
    auto greeting = reader.read_line(Clock::now() + options.greeting_limit);
    {
      std::lock_guard lock(live_mutex);
      --waiting;
    }
    if (greeting) {
      serve_greeted(fd, reader, *greeting);
    } else {
      log("app: a connection sent no greeting");
    }
    std::lock_guard lock(live_mutex);
    live.erase(fd);
    --threads;
    live_done.notify_all();
    // The socket closes after it left `live`, so its number is never shut down once reused.
  }

  void serve_greeted(int fd, LineReader& reader, json::Value& greeting) {
    const std::string origin = json::get_string(greeting, "origin").value_or("");
    bool token_ok = false;
    if (auto it = greeting.find("token"); it != greeting.end() && it->is_string()) {
      std::string& given = it->get_ref<std::string&>();
      token_ok = token_matches(given);
      secret::wipe(given);
    }
    const bool origin_ok = origin_allowed(origin);
    if (!token_ok || !origin_ok) {
      log(std::string("app: refused a connection (") + (token_ok ? "extension not allowed" : "wrong token") + ")");
      ::shutdown(fd, SHUT_RDWR);
      return;
    }

    const std::uint64_t id = ++next_id;
    log("app: connection " + std::to_string(id) + " from " + origin);
    auto connection = std::make_shared<Connection>();
    connection->socket.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (connection->socket) {
      std::lock_guard lock(connections_mutex);
      connections.emplace(id, connection);
    }
    while (auto message = reader.read_line()) {
      log("app: connection " + std::to_string(id) + " sent " + quoted_kind(*message));
      call_handler(id, origin, *message);
    }
    {
      std::lock_guard lock(connections_mutex);
      connections.erase(id);
    }
    {
      std::lock_guard lock(paired_mutex);
      paired.erase(id);
    }
    call_handler(id, origin, disconnected());
  }

  Status send(std::uint64_t id, const json::Value& message) {
    if (auto request = json::get_string(message, "id")) {
      std::lock_guard lock(pending_mutex);
      pending.erase({id, std::string(text::first_chars(*request, kMaxRequestId))});
    }
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(connections_mutex);
      if (auto it = connections.find(id); it != connections.end()) connection = it->second;
    }
    const std::string number = std::to_string(id);
    if (!connection) {
      log("app: no connection " + number + " for " + quoted_kind(message));
      return Failure{"not_connected"};
    }
    bool written;
    {
      std::lock_guard lock(connection->write);
      written = write_line(connection->socket.get(), message, Clock::now() + options.write_limit);
      // Half a line may be out: nothing more can go on this connection, so it ends here.
      if (!written) ::shutdown(connection->socket.get(), SHUT_RDWR);
    }
    if (!written) {
      log("app: couldn't answer connection " + number);
      return Failure{"not_connected"};
    }
    log("app: answered connection " + number + " with " + quoted_kind(message));
    update_pairing(id, message);
    return success();
  }

  void update_pairing(std::uint64_t id, const json::Value& message) {
    const auto type = type_of(message);
    std::optional<bool> now_paired;
    if (type == "hello") {
      now_paired = json::get_bool(message, "paired");
    } else if (type == "pair-result" || type == "unlock-result") {
      if (json::get_bool(message, "ok") == true) {
        now_paired = true;
      } else if (json::get_string(message, "error") == "not_paired") {
        now_paired = false;
      }
    }
    if (!now_paired) return;
    std::lock_guard lock(paired_mutex);
    if (*now_paired) {
      paired.insert(id);
    } else {
      paired.erase(id);
    }
  }

  void expect_reply(std::uint64_t connection, const std::string& request) {
    std::string id(text::first_chars(request, kMaxRequestId));
    {
      std::lock_guard lock(pending_mutex);
      pending.emplace(connection, id);
    }
    // The timer only hands the check to the blocking pool: the answer's write may take up to the
    // write limit, and the task threads must not wait that long.
    std::weak_ptr<State> weak = weak_from_this();
    runtime.after(options.reply_limit, [weak, connection, id] {
      if (auto self = weak.lock()) {
        self->runtime.pool().submit([weak, connection, id] {
          if (auto state = weak.lock()) state->reply_overdue(connection, id);
        });
      }
    });
  }

  void reply_overdue(std::uint64_t connection, const std::string& id) {
    {
      std::lock_guard lock(pending_mutex);
      if (pending.erase({connection, id}) == 0) return;
    }
    log("app: the vault pages didn't answer connection " + std::to_string(connection) + " in time");
    (void)send(connection, error_answer("desktop_no_reply", id));
  }

  void close() {
    {
      std::lock_guard lock(live_mutex);
      closing = true;
      for (int fd : live) ::shutdown(fd, SHUT_RDWR);
    }
    if (listener) ::shutdown(listener.get(), SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::unique_lock lock(live_mutex);
      live_done.wait(lock, [this] { return threads == 0; });
    }
    remove_connection_file();
    stop_listening();
  }
};

Server::Server(runtime::Runtime& runtime) : Server(runtime, Options{}) {}

Server::Server(runtime::Runtime& runtime, Options options) : state_(std::make_shared<State>(runtime, options)) {}

Server::~Server() { state_->close(); }

Status Server::enable(std::vector<std::string> allowed, Handler handler) {
  return state_->enable(std::move(allowed), std::move(handler));
}

Status Server::send(std::uint64_t connection, const json::Value& message) { return state_->send(connection, message); }

void Server::expect_reply(std::uint64_t connection, const std::string& id) { state_->expect_reply(connection, id); }

Status Server::publish() { return state_->publish(); }

bool Server::is_paired(std::uint64_t connection) const {
  std::lock_guard lock(state_->paired_mutex);
  return state_->paired.contains(connection);
}

std::optional<std::uint16_t> Server::port() const {
  std::lock_guard lock(state_->token_mutex);
  return state_->port;
}

}  // namespace corvane::browser_link
