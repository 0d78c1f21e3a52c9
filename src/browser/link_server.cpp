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
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/runtime.h"
#include "base/text.h"
#include "browser/browser_link.h"
#include "platform/socket_owner.h"

namespace corvane::browser_link {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view kUnavailable = "browser_link_unavailable";
constexpr std::size_t kMaxRequestId = 64;  // characters
constexpr std::size_t kTokenBytes = 32;
// After a failed accept (descriptors used up, say) the listener waits this long before the next.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Connections taken from the listener in one turn, and reads of one connection in one turn, before
// the others get theirs.
constexpr int kAcceptsPerTurn = 16;
constexpr int kReadsPerTurn = 8;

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

// A listening, non-blocking TCP socket on 127.0.0.1 at a port the system chooses, and that port.
fd::Owned listen_loopback(std::uint16_t& port) {
  fd::Owned s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

// The requests waiting for the pages' answer, each under (connection, id) with the time its answer is
// due: oldest first overall for the one timer, and oldest first per connection for the bound of
// each. Not thread-safe: the server's lock guards it.
class Watches {
 public:
  using Key = std::pair<std::uint64_t, std::string>;

  // Watches `key` until `due`. False when it is watched already. When the connection has `max`
  // watched requests already, its oldest one leaves and lands in `evicted`.
  bool add(Key key, Clock::time_point due, std::size_t max, std::optional<Key>& evicted) {
    if (index_.contains(key)) return false;
    auto& mine = of_connection_[key.first];
    if (mine.size() >= max && !mine.empty()) {
      evicted = mine.front()->key;
      remove(*evicted);
    }
    auto& own = of_connection_[key.first];  // remove() may have dropped the entry
    order_.push_back(Entry{due, key, {}});
    const auto entry = std::prev(order_.end());
    own.push_back(entry);
    entry->in_connection = std::prev(own.end());
    index_.emplace(std::move(key), entry);
    return true;
  }

  // False when `key` was not watched.
  bool remove(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    const auto entry = found->second;
    const auto mine = of_connection_.find(key.first);
    mine->second.erase(entry->in_connection);
    if (mine->second.empty()) of_connection_.erase(mine);
    index_.erase(found);
    order_.erase(entry);
    return true;
  }

  // Takes out every request due by `now`, oldest first.
  std::vector<Key> take_due(Clock::time_point now) {
    std::vector<Key> out;
    while (!order_.empty() && order_.front().due <= now) {
      out.push_back(order_.front().key);
      remove(out.back());
    }
    return out;
  }

  std::optional<Clock::time_point> next_due() const {
    if (order_.empty()) return std::nullopt;
    return order_.front().due;
  }

  void clear() {
    index_.clear();
    of_connection_.clear();
    order_.clear();
  }

 private:
  struct Entry;
  using Order = std::list<Entry>;
  struct Entry {
    Clock::time_point due;
    Key key;
    std::list<Order::iterator>::iterator in_connection;
  };
  Order order_;
  std::map<std::uint64_t, std::list<Order::iterator>> of_connection_;
  std::map<Key, Order::iterator> index_;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  struct Connection;

  State(runtime::Runtime& rt, Options o)
      : runtime(rt),
        options(std::move(o)),
        user(options.user.value_or(::geteuid())),
        accept_strand(asio::make_strand(rt.io())),
        accept_pause(accept_strand),
        watch_strand(asio::make_strand(rt.io())),
        watch_timer(watch_strand),
        refusal_timer(accept_strand) {}

  runtime::Runtime& runtime;
  const Options options;
  const uid_t user;

  std::atomic<bool> started{false};
  std::atomic<std::uint64_t> next_id{0};

  // The one lock of the server's tables, held for a few steps at a time, never across a system call
  // on a socket or a log line.
  mutable std::mutex mutex;
  bool closing = false;
  std::vector<std::string> allowed;
  std::optional<std::uint16_t> port;  // with the token: set while listening
  secret::String token;
  std::optional<fs::path> connection_file;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;  // greeted ones, by id
  std::set<std::uint64_t> paired;
  Watches watches;
  bool watch_armed = false;
  // Every open connection, oldest first (expired ones are pruned now and then), how many count
  // against the limit, and how many of each user wait for their greeting.
  std::deque<std::weak_ptr<Connection>> live;
  std::size_t open = 0;
  std::map<uid_t, std::size_t> waiting;
  // Handler calls under way; the server's end waits for them.
  std::size_t calling = 0;
  std::condition_variable calls_done;

  // Set once, before the listener accepts.
  Handler handler;
  Strand accept_strand;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  asio::steady_timer accept_pause;
  Strand watch_strand;
  asio::steady_timer watch_timer;

  // Bounds the lines about refused connections, so that a flood of connections cannot push everything
  // else out of the log (which starts afresh past 64 KiB): the time before which no such line may be
  // written, the lines left out since, and whether the line with their number is due.
  std::mutex refusal_mutex;
  Clock::time_point next_refusal_line{};
  std::size_t unlogged = 0;
  bool count_due = false;
  asio::steady_timer refusal_timer;  // on the listener's strand

  // --- The connection file ------------------------------------------------------------------

  // The connection file's path and the record it gets: none while not listening or without a data
  // folder.
  std::optional<std::pair<fs::path, secret::String>> record() {
    Endpoint endpoint;
    std::lock_guard lock(mutex);
    if (!port || !connection_file) return std::nullopt;
    endpoint.port = *port;
    endpoint.token = token;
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
    std::lock_guard lock(mutex);
    port.reset();
    secret::String().swap(token);
  }

  Status enable(std::vector<std::string> ids, Handler on_message) {
    {
      std::lock_guard lock(mutex);
      allowed = std::move(ids);
    }
    if (started.exchange(true)) return publish();

    std::uint16_t bound = 0;
    fd::Owned listener = listen_loopback(bound);
    if (!listener) return unavailable();
    std::error_code ec;
    acceptor.emplace(accept_strand);
    acceptor->assign(asio::ip::tcp::v4(), listener.get(), ec);
    if (ec) {
      acceptor.reset();
      return unavailable();
    }
    listener.release();  // the acceptor owns it now
    std::string fresh = random::token(kTokenBytes);
    {
      std::lock_guard lock(mutex);
      if (auto folder = data_dir()) connection_file = *folder / kConnectionFile;
      port = bound;
      token = secret::String(fresh);
    }
    secret::wipe(fresh);
    handler = std::move(on_message);
    // No connection file without a listener behind it: a stale port could be anybody's.
    if (auto published = publish(); !published) {
      stop_listening();
      acceptor.reset();
      return published;
    }
    asio::post(accept_strand, [self = shared_from_this()] { self->wait_accept(); });
    return success();
  }

  // --- Accepting ----------------------------------------------------------------------------

  bool is_closing() const {
    std::lock_guard lock(mutex);
    return closing;
  }

  void wait_accept() {
    if (is_closing()) return;
    acceptor->async_wait(asio::socket_base::wait_read,
                         asio::bind_executor(accept_strand, [self = shared_from_this()](std::error_code ec) {
                           self->accept_ready(ec);
                         }));
  }

  void pause_accept() {
    accept_pause.expires_after(kAcceptPause);
    accept_pause.async_wait(
        asio::bind_executor(accept_strand, [self = shared_from_this()](std::error_code) { self->wait_accept(); }));
  }

  void accept_ready(std::error_code ec) {
    if (is_closing()) return;
    if (ec) return pause_accept();
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      fd::Owned socket(::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
        return pause_accept();
      }
      admit(std::move(socket));
    }
    wait_accept();
  }

  // A line about a refused connection, unless one was written within the refusal interval; then it is
  // counted, and one line with the number follows once the interval has passed. From any thread.
  void log_refusal(std::string_view message) {
    const auto now = Clock::now();
    bool counted = false;
    bool arm = false;
    {
      std::lock_guard lock(refusal_mutex);
      counted = now < next_refusal_line;
      if (counted) {
        ++unlogged;
        arm = !std::exchange(count_due, true);
      } else {
        next_refusal_line = now + options.refusal_interval;
      }
    }
    if (!counted) return log(message);
    if (arm) asio::post(accept_strand, [self = shared_from_this()] { self->wait_refusal_count(); });
  }

  // On the listener's strand: waits for the end of the interval, then writes the count of the lines
  // left out (later, when a line has been written meanwhile).
  void wait_refusal_count() {
    Clock::time_point at;
    {
      std::lock_guard lock(refusal_mutex);
      at = next_refusal_line;
    }
    refusal_timer.expires_at(at);
    refusal_timer.async_wait(asio::bind_executor(accept_strand, [weak = weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->refusal_count_due();
    }));
  }

  void refusal_count_due() {
    std::size_t missed = 0;
    {
      std::lock_guard lock(refusal_mutex);
      const auto now = Clock::now();
      if (now >= next_refusal_line) {
        count_due = false;
        missed = std::exchange(unlogged, 0);
        next_refusal_line = now + options.refusal_interval;
      }
    }
    if (missed == 0) return wait_refusal_count();
    log("app: " + std::to_string(missed) + " more refused connections went unlogged");
  }

  // Takes a new connection in, or closes it at once: another user's, one past the limit of
  // connections waiting for their greeting, or one past the limit of connections when none can make
  // room. On the listener's strand.
  void admit(fd::Owned socket);

  // Ends the oldest connection that owes the server bytes, to make room for a new one; false when
  // none does. Under the lock.
  bool make_room();

  // --- What connections call ----------------------------------------------------------------

  void call_handler(std::uint64_t id, const std::string& origin, const json::Value& message) {
    {
      std::lock_guard lock(mutex);
      // Once the server is going away, the program around it is too: nobody is handed anything more.
      if (closing || !handler) return;
      ++calling;
    }
    try {
      handler(id, origin, message);
    } catch (...) {
      // A handler that throws ends nothing: the connection reads its next line.
      log::failed("browser-link", "handling an extension's message");
    }
    std::lock_guard lock(mutex);
    if (--calling == 0) calls_done.notify_all();
  }

  // The greeting passes the origin check: a well-formed origin whose id is allowed.
  bool origin_allowed(std::string_view origin) {
    const auto id = origin_id(origin);
    if (!id) return false;
    std::lock_guard lock(mutex);
    return std::find(allowed.begin(), allowed.end(), *id) != allowed.end();
  }

  bool token_matches(std::string_view given) {
    secret::String expected;
    {
      std::lock_guard lock(mutex);
      expected = token;
    }
    return same_token(expected.view(), given);
  }

  // --- Answers and watches ------------------------------------------------------------------

  Status send(std::uint64_t id, const json::Value& message);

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
    std::lock_guard lock(mutex);
    if (*now_paired) {
      paired.insert(id);
    } else {
      paired.erase(id);
    }
  }

  void expect_reply(std::uint64_t connection, const std::string& request) {
    Watches::Key key{connection, std::string(text::first_chars(request, kMaxRequestId))};
    std::optional<Watches::Key> evicted;
    bool arm = false;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      if (!watches.add(std::move(key), Clock::now() + options.reply_limit, options.max_watched, evicted)) return;
      arm = !watch_armed;
      watch_armed = true;
    }
    if (evicted) overdue(*evicted);
    if (arm) asio::post(watch_strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->arm_watch();
    });
  }

  // Sets the one timer of the watches to the earliest due time. On the watch strand.
  void arm_watch() {
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(mutex);
      next = watches.next_due();
      watch_armed = next.has_value();
    }
    if (!next) return;
    watch_timer.expires_at(*next);
    watch_timer.async_wait(asio::bind_executor(watch_strand, [weak = weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->watches_due();
    }));
  }

  void watches_due() {
    std::vector<Watches::Key> due;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      due = watches.take_due(Clock::now());
    }
    for (const auto& key : due) overdue(key);
    arm_watch();
  }

  void overdue(const Watches::Key& key) {
    log("app: the vault pages didn't answer connection " + std::to_string(key.first) + " in time");
    (void)send(key.first, error_answer("desktop_no_reply", key.second));
  }

  // --- The end --------------------------------------------------------------------------------

  void close();
};

// One accepted connection. Its reads, timers and writes run on its own strand; sends from other
// threads are handed to it. The socket is closed only when the last reference goes, so that anyone
// holding one may shut it down from any thread.
struct Server::State::Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<State> s, uid_t owner)
      : server(std::move(s)),
        strand(asio::make_strand(server->runtime.io())),
        socket(strand),
        read_timer(strand),
        write_timer(strand),
        user(owner) {}

  const std::shared_ptr<State> server;
  Strand strand;
  asio::ip::tcp::socket socket;
  asio::steady_timer read_timer;   // the greeting's deadline, then that of a line begun
  asio::steady_timer write_timer;  // the deadline of the first answer line not yet written
  const uid_t user;

  // Reading, on the strand.
  bool greeted = false;
  bool ended = false;
  bool waits_for_greeting = true;  // counted among its user's waiting connections
  std::uint64_t id = 0;            // once greeted
  std::string origin;
  LineSplitter lines;  // holds the bytes of a line begun: grows with what arrives
  Clock::time_point line_started;
  bool line_timed = false;

  // Writing: the lines on the strand, their bytes counted for any thread.
  struct Line {
    std::string bytes;
    Clock::time_point due;
  };
  std::deque<Line> out;
  std::size_t written = 0;  // of out.front()
  bool write_waits = false;
  bool write_timed = false;
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> failed{false};

  // For the listener, from any thread: whether the connection owes the server bytes (its greeting or
  // the rest of a line), and whether it still counts against the limit of open connections.
  std::atomic<bool> owes{true};
  bool counted = true;  // under the server's lock

  int fd() { return socket.native_handle(); }
  void shutdown() { ::shutdown(fd(), SHUT_RDWR); }

  void start() {
    read_timer.expires_after(server->options.greeting_limit);
    read_timer.async_wait([self = shared_from_this()](std::error_code ec) { self->read_time_up(ec); });
    read();
  }

  // --- Reading ----------------------------------------------------------------------------------

  void read() {
    for (int turn = 0; turn < kReadsPerTurn && !ended; ++turn) {
      char buffer[kReadBuffer];
      const ssize_t n = ::recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_read();
      const bool greeting = !greeted;
      const bool going = n > 0 && take(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (greeting && n > 0) secret::wipe(buffer, static_cast<std::size_t>(n));  // the token may be in it
      if (!going) return end();
    }
    if (!ended) asio::post(strand, [self = shared_from_this()] { self->read(); });
  }

  void wait_read() {
    if (greeted && !lines.empty() && !line_timed) {
      line_timed = true;
      read_timer.expires_at(line_started + server->options.line_limit);
      read_timer.async_wait([self = shared_from_this()](std::error_code ec) { self->read_time_up(ec); });
    }
    socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (self->ended) return;
      if (ec) return self->end();
      self->read();
    });
  }

  // The greeting's time, or a begun line's, may be up: decided by what has arrived by now.
  void read_time_up(std::error_code ec) {
    if (ec || ended) return;
    if (!greeted) {
      line_done(std::nullopt);
      return end();
    }
    line_timed = false;
    if (!lines.empty() && Clock::now() >= line_started + server->options.line_limit) return end();
  }

  // Splits what arrived into lines and handles each whole one; false once the connection ends.
  bool take(std::string_view input) {
    while (!input.empty()) {
      const bool begun = !lines.empty();
      const auto step = lines.take(input);
      if (step.kind == LineSplitter::Step::Kind::TooLong) return line_done(std::nullopt);
      if (step.kind == LineSplitter::Step::Kind::More) {
        if (!begun) line_started = Clock::now();
        owes = true;
        return true;
      }
      if (!line_done(parse_line(step.line)) || ended) return false;
    }
    return true;
  }

  // One whole line, or none for a line that failed; false when the connection ends.
  bool line_done(std::optional<json::Value> line) {
    if (line_timed) {
      line_timed = false;
      read_timer.cancel();
    }
    if (!greeted) return greet(std::move(line));
    owes = !lines.empty();
    if (!line) return false;
    log("app: connection " + std::to_string(id) + " sent " + quoted_kind(*line));
    server->call_handler(id, origin, *line);
    return true;
  }

  bool greet(std::optional<json::Value> greeting) {
    read_timer.cancel();
    stop_waiting();
    if (!greeting) {
      server->log_refusal("app: a connection sent no greeting");
      return false;
    }
    const std::string from = json::get_string(*greeting, "origin").value_or("");
    bool token_ok = false;
    if (auto it = greeting->find("token"); it != greeting->end() && it->is_string()) {
      std::string& given = it->get_ref<std::string&>();
      token_ok = server->token_matches(given);
      secret::wipe(given);
    }
    const bool origin_ok = server->origin_allowed(from);
    if (!token_ok || !origin_ok) {
      server->log_refusal(std::string("app: refused a connection (") +
                          (token_ok ? "extension not allowed" : "wrong token") + ")");
      return false;
    }
    id = ++server->next_id;
    origin = from;
    greeted = true;
    owes = !lines.empty();
    log("app: connection " + std::to_string(id) + " from " + origin);
    std::lock_guard lock(server->mutex);
    if (server->closing) return false;
    server->connections.emplace(id, shared_from_this());
    return true;
  }

  void stop_waiting() {
    std::lock_guard lock(server->mutex);
    if (!waits_for_greeting) return;
    waits_for_greeting = false;
    if (auto it = server->waiting.find(user); it != server->waiting.end() && --it->second == 0) {
      server->waiting.erase(it);
    }
  }

  // Ends the connection once: shut down, out of the server's tables, and the handler told.
  void end() {
    if (ended) return;
    ended = true;
    owes = false;
    read_timer.cancel();
    write_timer.cancel();
    shutdown();
    lines = LineSplitter();
    drop_lines();
    stop_waiting();
    {
      std::lock_guard lock(server->mutex);
      if (counted) {
        counted = false;
        --server->open;
      }
      if (greeted) {
        server->connections.erase(id);
        server->paired.erase(id);
      }
    }
    if (greeted) server->call_handler(id, origin, disconnected());
  }

  // --- Writing ----------------------------------------------------------------------------------

  // From any thread: hands one line to the strand. False when the connection cannot be answered: a
  // write failed or took too long, or the line would pass the bytes that may wait.
  bool queue(std::string line) {
    if (failed) return false;
    const std::size_t size = line.size();
    if (queued.fetch_add(size) + size > server->options.max_queued) {
      queued -= size;
      fail();
      return false;
    }
    asio::dispatch(strand, [self = shared_from_this(), line = std::move(line),
                            due = Clock::now() + server->options.write_limit]() mutable {
      self->add(Line{std::move(line), due});
    });
    return true;
  }

  void add(Line line) {
    if (ended || failed) {
      queued -= line.bytes.size();
      return;
    }
    out.push_back(std::move(line));
    if (!write_waits) flush();
  }

  // Writes what the socket takes now; waits for room for the rest.
  void flush() {
    while (!out.empty()) {
      const Line& front = out.front();
      const ssize_t n = ::send(fd(), front.bytes.data() + written, front.bytes.size() - written,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_write();
      if (n <= 0) return write_failed();
      written += static_cast<std::size_t>(n);
      if (written == front.bytes.size()) {
        queued -= front.bytes.size();
        written = 0;
        out.pop_front();
      }
    }
  }

  void wait_write() {
    write_waits = true;
    if (!write_timed) {
      write_timed = true;
      write_timer.expires_at(out.front().due);
      write_timer.async_wait([self = shared_from_this()](std::error_code ec) { self->write_time_up(ec); });
    }
    socket.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](std::error_code ec) {
      self->write_waits = false;
      if (self->ended || self->failed) return;
      if (ec) return self->write_failed();
      self->flush();
    });
  }

  void write_time_up(std::error_code ec) {
    write_timed = false;
    if (ec || ended || failed || out.empty()) return;
    if (Clock::now() >= out.front().due) return write_failed();
    write_timed = true;
    write_timer.expires_at(out.front().due);
    write_timer.async_wait([self = shared_from_this()](std::error_code e) { self->write_time_up(e); });
  }

  // Half a line may be out: nothing more can go on this connection, so it ends here. The reading side
  // then sees the end and unregisters it.
  void write_failed() {
    if (!failed.exchange(true)) log("app: couldn't answer connection " + std::to_string(id));
    shutdown();
    drop_lines();
  }

  void drop_lines() {
    for (const Line& line : out) queued -= line.bytes.size();
    out.clear();
    written = 0;
  }

  // From any thread: the same, for a send that found too much waiting. The caller logs.
  void fail() {
    failed = true;
    shutdown();
  }
};

void Server::State::admit(fd::Owned socket) {
  const auto owner = options.peer_owner ? options.peer_owner(socket.get()) : socket_owner::tcp_peer_uid(socket.get());
  if (owner != user) return log_refusal("app: refused a connection (from another user)");
  // Each answer leaves at once, as the host's lines do: without it the tail of a long line waits for
  // the acknowledgement of its start.
  const int on = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_shared<Connection>(shared_from_this(), user);
  std::error_code ec;
  connection->socket.assign(asio::ip::tcp::v4(), socket.get(), ec);
  if (ec) return;
  socket.release();  // the connection owns it now, and closes it when it goes
  std::string_view refused;
  {
    std::lock_guard lock(mutex);
    if (closing) return;
    const auto mine = waiting.find(user);
    if (mine != waiting.end() && mine->second >= options.max_waiting) {
      refused = "app: refused a connection (too many connections wait for their greeting)";
    } else if (open >= options.max_connections && !make_room()) {
      refused = "app: refused a connection (too many connections)";
    } else {
      ++open;
      ++waiting[user];
      live.push_back(connection);
      if (live.size() > 2 * options.max_connections) {
        std::erase_if(live, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
      }
    }
  }
  if (!refused.empty()) return log_refusal(refused);
  asio::dispatch(connection->strand, [connection] { connection->start(); });
}

bool Server::State::make_room() {
  for (auto it = live.begin(); it != live.end(); ++it) {
    auto connection = it->lock();
    if (!connection || !connection->counted || !connection->owes) continue;
    connection->counted = false;
    --open;
    connection->shutdown();
    live.erase(it);
    return true;
  }
  return false;
}

Status Server::State::send(std::uint64_t id, const json::Value& message) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    if (auto request = json::get_string(message, "id")) {
      watches.remove({id, std::string(text::first_chars(*request, kMaxRequestId))});
    }
    if (auto it = connections.find(id); it != connections.end()) connection = it->second;
  }
  const std::string number = std::to_string(id);
  if (!connection) {
    log("app: no connection " + number + " for " + quoted_kind(message));
    return Failure{"not_connected"};
  }
  std::string line = json::compact(message);
  line.push_back('\n');
  if (!connection->queue(std::move(line))) {
    log("app: couldn't answer connection " + number);
    return Failure{"not_connected"};
  }
  log("app: answered connection " + number + " with " + quoted_kind(message));
  update_pairing(id, message);
  return success();
}

void Server::State::close() {
  std::vector<std::shared_ptr<Connection>> ending;
  {
    std::lock_guard lock(mutex);
    closing = true;
    for (const auto& weak : live) {
      if (auto connection = weak.lock()) ending.push_back(std::move(connection));
    }
    live.clear();
    connections.clear();
    watches.clear();
  }
  // System calls only: the strands may be busy, or the runtime already stopped. Whatever waits on
  // these sockets then completes, and finds the server closing.
  for (const auto& connection : ending) connection->shutdown();
  ending.clear();
  if (acceptor) ::shutdown(acceptor->native_handle(), SHUT_RDWR);
  {
    std::unique_lock lock(mutex);
    calls_done.wait(lock, [this] { return calling == 0; });
  }
  remove_connection_file();
  stop_listening();
}

Server::Server(runtime::Runtime& runtime) : Server(runtime, Options{}) {}

Server::Server(runtime::Runtime& runtime, Options options)
    : state_(std::make_shared<State>(runtime, std::move(options))) {}

Server::~Server() { state_->close(); }

Status Server::enable(std::vector<std::string> allowed, Handler handler) {
  return state_->enable(std::move(allowed), std::move(handler));
}

Status Server::send(std::uint64_t connection, const json::Value& message) { return state_->send(connection, message); }

void Server::expect_reply(std::uint64_t connection, const std::string& id) { state_->expect_reply(connection, id); }

Status Server::publish() { return state_->publish(); }

bool Server::is_paired(std::uint64_t connection) const {
  std::lock_guard lock(state_->mutex);
  return state_->paired.contains(connection);
}

std::optional<std::uint16_t> Server::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

}  // namespace corvane::browser_link
