#include "platform/local_ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/wire.h"

namespace corvane::local_ipc {

namespace {

constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

// Guards the socket files of this process: a starting endpoint removes and binds its path, a stopping
// loop checks that the file is still the one it bound before it removes it. Held for those few system
// calls only, so an immediate restart never loses its fresh socket to the loop it replaces.
std::mutex g_socket_files;

// How many connections of one endpoint may be open at once, so that a flood of connections cannot take
// the program's descriptors. At the limit a new connection takes the place of the oldest one that
// owes the server bytes (idle, or in the middle of a frame); only when every open connection is being
// answered is the new one closed.
constexpr int kMaxConnections = 256;
// The payload buffer grows by what has arrived, never by what a header announces.
constexpr std::size_t kReadChunk = 16 * 1024;

// A connected Unix socket whose reads say which process wrote the bytes: with SO_PASSCRED on, the
// kernel attaches the writer's credentials to what it delivers and never hands over the bytes of two
// writers in one read. Its operations run on a strand of their own.
class UnixStream final : public Stream, public std::enable_shared_from_this<UnixStream> {
 public:
  UnixStream(runtime::Runtime& rt, fd::Owned fd, std::shared_ptr<std::atomic<int>> open)
      : socket_(asio::make_strand(rt.io())), open_(std::move(open)) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    std::error_code ec;
    socket_.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (!ec) fd.release();  // the socket owns it now
  }
  ~UnixStream() override { leave(); }

  void async_read_some(std::span<std::uint8_t> buffer, ReadHandler done) override {
    reading_ = true;
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this(), buffer, done = std::move(done)](std::error_code ec) mutable {
                         if (ec) return self->deliver(std::move(done), {ec, 0, std::nullopt});
                         if (auto read = self->read_now(buffer)) return self->deliver(std::move(done), std::move(*read));
                         self->async_read_some(buffer, std::move(done));  // woken for nothing
                       });
  }
  std::optional<Read> read_now(std::span<std::uint8_t> buffer) override {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    if (n < 0) return Read{std::error_code(errno, std::generic_category()), 0, std::nullopt};
    if (n == 0) return Read{asio::error::eof, 0, std::nullopt};
    Read read{{}, static_cast<std::size_t>(n), std::nullopt};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        if (cred.pid > 0) read.sender = Sender{cred.pid, cred.uid};
      }
    }
    return read;
  }
  void async_write_some(std::span<const std::uint8_t> buffer, Handler done) override {
    socket_.async_write_some(asio::buffer(buffer.data(), buffer.size()), std::move(done));
  }
  void shutdown() override {
    // The system call alone: safe from any thread, and a pending read then sees the end.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }
  asio::any_io_executor executor() override { return socket_.get_executor(); }

  // Ends the connection to make room for a new one, when it owes the server bytes; false when it is
  // being answered (or has left already). From any thread.
  bool evict() {
    if (!reading_ || !leave()) return false;
    shutdown();
    return true;
  }

 private:
  // Gives up the connection's place in the endpoint's count, once.
  bool leave() {
    if (!counted_.exchange(false)) return false;
    if (open_) --*open_;
    return true;
  }

  void deliver(ReadHandler done, Read read) {
    reading_ = false;
    done(read.ec, read.n, read.sender);
  }

  asio::local::stream_protocol::socket socket_;
  std::shared_ptr<std::atomic<int>> open_;
  std::atomic<bool> counted_{true};
  std::atomic<bool> reading_{false};  // a read waits: the peer owes bytes
};

// Reads one frame: the header, then the payload as it arrives, noting who wrote each piece. Bytes
// already there are taken without a wait. A frame that has to wait for the rest of its bytes gets a
// timer on the stream's strand, which ends the connection when the frame is not whole within its
// limit of its first byte; a frame that arrives whole never sets one.
struct FrameRead : std::enable_shared_from_this<FrameRead> {
  FrameRead(std::shared_ptr<Stream> s, std::size_t m, std::function<void(std::optional<Frame>)> d,
            std::chrono::steady_clock::duration l)
      : stream(std::move(s)), max(m), limit(l), done(std::move(d)), timer(stream->executor()) {}

  std::shared_ptr<Stream> stream;
  const std::size_t max;
  const std::chrono::steady_clock::duration limit;
  std::function<void(std::optional<Frame>)> done;
  asio::steady_timer timer;
  std::array<std::uint8_t, wire::kLengthBytes> header{};
  std::size_t header_filled = 0;
  std::size_t length = 0;  // known once the header is whole
  secret::Bytes chunk;
  Frame frame;
  bool started = false;
  std::chrono::steady_clock::time_point first_byte;
  bool timed = false;

  // Where the next read goes.
  std::span<std::uint8_t> target() {
    if (header_filled < header.size()) return std::span(header).subspan(header_filled);
    chunk.resize(std::min(kReadChunk, length - frame.payload.size()));
    return chunk;
  }

  void next() {
    auto into = target();
    while (auto read = stream->read_now(into)) {
      if (!take(*read)) return;
      into = target();
    }
    if (started && !timed) {
      timed = true;
      timer.expires_at(first_byte + limit);
      timer.async_wait([weak = std::weak_ptr<Stream>(stream)](std::error_code e) {
        if (e) return;  // the frame ended in time
        if (auto s = weak.lock()) s->shutdown();
      });
    }
    stream->async_read_some(into, [self = shared_from_this()](std::error_code ec, std::size_t n,
                                                              std::optional<Sender> sender) {
      if (self->take({ec, n, sender})) self->next();
    });
  }

  // Adds what one read gave; false once the frame has ended, whole or not.
  bool take(const Stream::Read& read) {
    if (read.ec || read.n == 0) return finish(false);
    note(read.sender);
    if (!started) {
      started = true;
      first_byte = std::chrono::steady_clock::now();
    }
    if (header_filled < header.size()) {
      header_filled += read.n;
      if (header_filled < header.size()) return true;
      const auto announced = wire::payload_length(header, max);
      if (!announced) return finish(false);
      length = *announced;
      frame.payload.reserve(std::min(length, kReadChunk));
      return true;
    }
    frame.payload.insert(frame.payload.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read.n));
    return frame.payload.size() < length || finish(true);
  }

  // The frame's writer: the one process that wrote every piece. Pieces of two writers make the frame
  // mixed; a piece whose writer the stream cannot tell leaves the frame without one.
  void note(const std::optional<Sender>& sender) {
    if (!started) {
      frame.sender = sender;
    } else if (frame.sender != sender) {
      frame.mixed = frame.mixed || (frame.sender && sender);
      frame.sender.reset();
    }
  }

  // Hands the frame (or none) over; false, as the frame has ended.
  bool finish(bool whole) {
    if (timed) timer.cancel();
    secret::Bytes().swap(chunk);
    auto callback = std::move(done);
    if (!whole) {
      secret::Bytes().swap(frame.payload);
      callback(std::nullopt);
    } else {
      callback(std::move(frame));
    }
    return false;
  }
};

struct FrameWrite : std::enable_shared_from_this<FrameWrite> {
  std::shared_ptr<Stream> stream;
  secret::Bytes frame;
  std::size_t written = 0;
  std::function<void(std::error_code)> done;

  void next() {
    if (written == frame.size()) return finish({});
    stream->async_write_some(std::span<const std::uint8_t>(frame).subspan(written),
                             [self = shared_from_this()](std::error_code ec, std::size_t n) {
                               if (!ec && n == 0) ec = std::make_error_code(std::errc::io_error);
                               if (ec) return self->finish(ec);
                               self->written += n;
                               self->next();
                             });
  }
  void finish(std::error_code ec) {
    secret::Bytes().swap(frame);
    auto callback = std::move(done);
    callback(ec);
  }
};

// The accept loop of one running endpoint. It lives as long as a wait, pause or accept of its own is
// pending; its strand orders those with the stop signal's cancellation.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(runtime::Runtime& rt, std::string path, struct stat bound, std::shared_ptr<StopSignal> stop,
             Handler handler)
      : rt_(rt),
        strand_(asio::make_strand(rt.io())),
        acceptor_(strand_),
        pause_(strand_),
        path_(std::move(path)),
        bound_(bound),
        stop_(std::move(stop)),
        handler_(std::move(handler)) {}

  void start(fd::Owned fd) {
    std::error_code ec;
    acceptor_.assign(asio::local::stream_protocol(), fd.get(), ec);
    // On failure the socket file stays until the next start removes it.
    if (ec) return;
    fd.release();  // the acceptor owns it now
    stop_->on_raise([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // The file goes at once, on the stopping thread: a program that ends right after a stop
        // leaves no socket behind, whether or not the loop runs again.
        self->remove_socket();
        asio::post(self->strand_, [self] {
          std::error_code ignored;
          self->acceptor_.cancel(ignored);
        });
      }
    });
    asio::post(strand_, [self = shared_from_this()] { self->wait(); });
  }

 private:
  void wait() {
    if (stop_->raised()) return finish();
    acceptor_.async_wait(asio::socket_base::wait_read,
                         asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                           self->ready(ec);
                         }));
  }

  void ready(std::error_code ec) {
    if (stop_->raised()) return finish();
    if (ec) return pause();
    fd::Owned fd(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return wait();  // taken by no one
      return pause();
    }
    if (open_->load() >= kMaxConnections && !make_room()) return wait();  // closed at once
    ++*open_;
    const auto pid = platform::peer_pid(fd.get());
    auto stream = std::make_shared<UnixStream>(rt_, std::move(fd), open_);
    streams_.push_back(stream);
    if (streams_.size() > 2 * kMaxConnections) {
      std::erase_if(streams_, [](const std::weak_ptr<UnixStream>& w) { return w.expired(); });
    }
    // Handlers only start their connection's asynchronous reads, so they run here rather than as a
    // task of their own: one hop less per request.
    try {
      handler_(std::move(stream), pid);
    } catch (...) {
      // A failed handler ends its own connection only.
      log::failed("local-ipc", "a connection's handler");
    }
    wait();
  }

  // Evicts the oldest connection that owes the server bytes; false when none does.
  bool make_room() {
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (auto stream = it->lock(); stream && stream->evict()) {
        streams_.erase(it);
        return true;
      }
    }
    return false;
  }

  void pause() {
    pause_.expires_after(kAcceptErrorPause);
    pause_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code) { self->wait(); }));
  }

  void finish() {
    remove_socket();
    std::error_code ignored;
    acceptor_.close(ignored);
  }

  // Removes the socket file when it is still the one this loop bound (a start right after a stop
  // may have bound a new one there). From any thread.
  void remove_socket() {
    std::lock_guard lock(g_socket_files);
    struct stat now {};
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_.st_dev && now.st_ino == bound_.st_ino) {
      ::unlink(path_.c_str());
    }
  }

  runtime::Runtime& rt_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer pause_;
  std::string path_;
  struct stat bound_;
  std::shared_ptr<StopSignal> stop_;
  Handler handler_;
  const std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::deque<std::weak_ptr<UnixStream>> streams_;  // the accepted ones, oldest first (on the strand)
};

// Creates the socket folder when missing and makes sure it is a real folder of ours with mode 0700. A
// symbolic link there is refused: following it would put our socket, and our chmod, somewhere else.
bool prepare_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const fd::Owned dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  struct stat st {};
  return ::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         ::fchmod(dir.get(), 0700) == 0;
}

}  // namespace

std::optional<std::filesystem::path> socket_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".corvane";
}

std::optional<std::string> endpoint_path(std::string_view name) {
  auto dir = socket_dir();
  if (!dir) return std::nullopt;
  std::string file(name);
  file += ".sock";
  return text::utf8_lossy((*dir / file).native());
}

std::shared_ptr<Stream> unix_stream(runtime::Runtime& rt, fd::Owned fd) {
  return std::make_shared<UnixStream>(rt, std::move(fd), nullptr);
}

void read_frame(std::shared_ptr<Stream> stream, std::size_t max, std::function<void(std::optional<Frame>)> done,
                std::chrono::steady_clock::duration limit) {
  auto op = std::make_shared<FrameRead>(std::move(stream), max, std::move(done), limit);
  // Started on the stream's strand, as every later step and the timer run there.
  asio::dispatch(op->stream->executor(), [op] { op->next(); });
}

void write_frame(std::shared_ptr<Stream> stream, secret::Bytes payload, std::function<void(std::error_code)> done) {
  auto op = std::make_shared<FrameWrite>();
  op->stream = std::move(stream);
  op->frame = wire::frame(payload);
  secret::Bytes().swap(payload);
  op->done = std::move(done);
  op->next();
}

void StopSignal::raise() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (raised_) return;
    raised_ = true;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

void StopSignal::on_raise(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!raised_) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

Result<std::string> serve(runtime::Runtime& rt, std::string_view name, std::shared_ptr<StopSignal> stop,
                          Handler handler) {
  auto path = endpoint_path(name);
  if (!path) return Failure{std::string(kNoHome)};
  auto started = platform::serve(rt, *path, std::move(stop), std::move(handler));
  if (!started) return Failure{started.error()};
  return std::move(*path);
}

void wipe_strings(json::Value& value) noexcept {
  std::vector<json::Value*> todo{&value};
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      secret::wipe(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

Result<std::string> Endpoint::start(const std::function<void()>& prepare, Handler handler) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (auto served = path()) return std::move(*served);
  prepare();
  auto stop = std::make_shared<StopSignal>();
  auto started = serve(rt_, name_, stop, std::move(handler));
  if (!started.ok()) return started;
  std::lock_guard lock(state_mutex_);
  stop_ = std::move(stop);
  path_ = started.value();
  return started;
}

void Endpoint::stop(const std::function<void()>& after) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(state_mutex_);
    stop.swap(stop_);
    path_.reset();
  }
  if (stop) stop->raise();
  after();
}

std::optional<std::string> Endpoint::path() const {
  std::lock_guard lock(state_mutex_);
  return path_;
}

namespace platform {

std::optional<std::int32_t> peer_pid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  if (cred.pid < 0) return std::nullopt;
  return static_cast<std::int32_t>(cred.pid);
}

Status serve(runtime::Runtime& rt, const std::string& path, std::shared_ptr<StopSignal> stop, Handler handler) {
  const std::filesystem::path socket_path(path);
  const auto folder = socket_path.parent_path();
  if (folder.empty()) return Failure{std::string(kNoHome)};
  if (!prepare_folder(folder)) return Failure{std::string(kEndpointUnavailable)};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Failure{std::string(kEndpointUnavailable)};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  fd::Owned listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // On the listener, so that accepted connections have it from their first byte: turned on only after
  // accept, bytes written between the two would arrive without their writer.
  const int on = 1;
  if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return Failure{std::string(kEndpointUnavailable)};
  }
  struct stat bound {};
  {
    std::lock_guard lock(g_socket_files);
    ::unlink(path.c_str());  // a socket left by an earlier run; a missing file is fine
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 || ::lstat(path.c_str(), &bound) != 0) {
      return Failure{std::string(kEndpointUnavailable)};
    }
  }
  ::chmod(path.c_str(), 0600);  // the folder's 0700 already keeps others out
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Failure{std::string(kEndpointUnavailable)};
  }
  std::make_shared<AcceptLoop>(rt, path, bound, std::move(stop), std::move(handler))->start(std::move(listener));
  return success();
}

}  // namespace platform

}  // namespace corvane::local_ipc
