// Per-user Unix-domain socket endpoints in $HOME/.corvane and their length-prefixed frames: a 4-byte
// big-endian payload length, then the payload. The command-line server and the SSH agent listen here;
// `cvn` computes the same path and speaks the same frames as a client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/secret.h"

namespace corvane::local_ipc {

// Frame limits of the "cli" endpoint.
inline constexpr std::size_t kCliRequestMax = 65'536;
inline constexpr std::size_t kCliReplyMax = 1'048'576;

// Error codes of a failed start.
inline constexpr std::string_view kNoHome = "no_home";
inline constexpr std::string_view kEndpointUnavailable = "endpoint_unavailable";

// $HOME/.corvane, with HOME's raw bytes; none when HOME is unset or not absolute. Creates nothing.
std::optional<std::filesystem::path> socket_dir();

// The socket folder joined with "<name>.sock", as text (lossy); none without a socket folder.
std::optional<std::string> endpoint_path(std::string_view name);

// The process that wrote bytes to a connection, as the kernel attached it to them. A process can
// name only itself here, unlike a peer's credentials taken when it connected, which stay with the
// socket wherever it is passed on.
struct Sender {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  bool operator==(const Sender&) const = default;
};

// An owned byte stream: one connection. Releasing the last reference closes it. One operation at a
// time; completion handlers run on the stream's executor.
class Stream {
 public:
  using Handler = std::function<void(std::error_code, std::size_t)>;
  // `sender`: the one process that wrote the bytes read, when the stream can tell.
  using ReadHandler = std::function<void(std::error_code, std::size_t, std::optional<Sender> sender)>;
  // What one read gave: bytes (n > 0) and who wrote them, the end (n == 0), or an error.
  struct Read {
    std::error_code ec;
    std::size_t n = 0;
    std::optional<Sender> sender;
  };
  virtual ~Stream() = default;
  // Never delivers the bytes of two writers in one read.
  virtual void async_read_some(std::span<std::uint8_t> buffer, ReadHandler done) = 0;
  // The read that async_read_some would deliver, when it needs no wait; none when it would wait (a
  // stream that cannot tell always says none). Called on the stream's executor.
  virtual std::optional<Read> read_now(std::span<std::uint8_t> buffer) {
    (void)buffer;
    return std::nullopt;
  }
  virtual void async_write_some(std::span<const std::uint8_t> buffer, Handler done) = 0;
  // Ends the connection; a pending read then completes. Callable from any thread.
  virtual void shutdown() = 0;
  // Where the stream's completions run (a strand of the runtime for sockets).
  virtual asio::any_io_executor executor() = 0;
};

// A connected Unix-domain socket (close-on-exec) as a stream on the runtime; its reads tell who
// wrote the bytes.
std::shared_ptr<Stream> unix_stream(runtime::Runtime& rt, fd::Owned fd);

// One frame and the process that wrote it.
struct Frame {
  secret::Bytes payload;              // wiped when released
  std::optional<Sender> sender;       // none: the stream could not tell, or more than one process wrote
  bool mixed = false;                 // bytes of more than one process
};

// Reads one frame of at most `max` payload bytes. Calls `done` with the frame, or with none when the
// stream ends or fails inside the frame, the length is 0 or above `max` (no payload byte is then
// read), or the frame is not whole `limit` after its first byte (the connection is then shut down).
// The buffer grows with the bytes that arrive, not with the length announced.
inline constexpr auto kFrameTime = std::chrono::seconds(10);
void read_frame(std::shared_ptr<Stream> stream, std::size_t max, std::function<void(std::optional<Frame>)> done,
                std::chrono::steady_clock::duration limit = kFrameTime);

// Writes one frame (length, then payload, short writes continued). `done` gets the first I/O error,
// or none; the payload has been released (and wiped) by then.
void write_frame(std::shared_ptr<Stream> stream, secret::Bytes payload, std::function<void(std::error_code)> done);

// Raised once to end an accept loop. It holds one permit: raised while the loop is busy, it ends the
// loop the next time the loop waits. Thread-safe.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  // The accept loop's hook, called (on the raising thread) once the signal is raised; at once when it
  // was raised already.
  void on_raise(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool raised_ = false;
  std::function<void()> wake_;
};

// Called for every accepted connection, as a task of its own, with the stream and the peer's process
// id when the credentials give one. Shared between the loop and all connection tasks.
using Handler = std::function<void(std::shared_ptr<Stream>, std::optional<std::int32_t> pid)>;

// Starts the endpoint `name` ("cli", "ssh-agent"): returns the endpoint path as soon as the socket
// listens, or "no_home" or "endpoint_unavailable"; accepting goes on in a task of the runtime until
// `stop` is raised.
Result<std::string> serve(runtime::Runtime& rt, std::string_view name, std::shared_ptr<StopSignal> stop, Handler handler);

// The serving state of one endpoint, for its owner (the command-line server, the SSH agent): whole
// starts and stops are ordered against each other, and the path can be read from any thread.
class Endpoint {
 public:
  Endpoint(runtime::Runtime& rt, std::string name) : rt_(rt), name_(std::move(name)) {}

  // Serves the endpoint unless it is served already, and answers its path either way. Only for a new
  // start, `prepare` runs first, under the lifecycle lock.
  Result<std::string> start(const std::function<void()>& prepare, Handler handler);
  // Ends serving (connections already accepted go on); `after` runs next, under the lifecycle lock.
  void stop(const std::function<void()>& after);
  // The path while the endpoint is served.
  std::optional<std::string> path() const;

 private:
  runtime::Runtime& rt_;
  const std::string name_;
  std::mutex lifecycle_mutex_;  // held through a whole start (the bind included) or stop
  mutable std::mutex state_mutex_;
  std::shared_ptr<StopSignal> stop_;
  std::optional<std::string> path_;
};

// Recursively wipes every string (keys excepted) of a JSON value, for values that carried secrets.
void wipe_strings(json::Value& value) noexcept;

namespace platform {

// Creates and checks the folder, binds and listens at `path`, and starts the accept loop. Fails with
// "no_home" or "endpoint_unavailable".
Status serve(runtime::Runtime& rt, const std::string& path, std::shared_ptr<StopSignal> stop, Handler handler);

// The process id of a connected socket's peer; none when the credentials carry none.
std::optional<std::int32_t> peer_pid(int fd);

}  // namespace platform

}  // namespace corvane::local_ipc
