// What the extension link's two ends share: the extension-origin form, the data folder found from
// HOME alone, the connection file's record, the line protocol with its reader and writer, the
// diagnostic log and the kind of a message as log lines show it.
//
// Both the desktop program and every native-messaging host process (which may be `cvn`) use this
// module, so it needs nothing but JSON, descriptors, sockets and files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/secret.h"

namespace corvane::browser_link {

inline constexpr std::string_view kOriginPrefix = "chrome-extension://";
inline constexpr std::size_t kIdLength = 32;
// A line with its newline, at most.
inline constexpr std::size_t kMaxLine = 65536;
// The socket readers' buffer.
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::string_view kConnectionFile = "browser-link.json";
inline constexpr std::string_view kLogFile = "browser-link.log";
// The log is started afresh before a line is added to a file larger than this.
inline constexpr std::uintmax_t kMaxLog = 65536;

// Exactly 32 bytes, each from "a" to "p".
bool valid_extension_id(std::string_view id);

// "chrome-extension://", a valid extension id, "/": nothing before, between or after.
bool valid_origin(std::string_view origin);

// The id inside a well-formed origin.
std::optional<std::string_view> origin_id(std::string_view origin);

// $HOME/Library/Application Support/com.tarnwick.corvane. None when HOME is unset, empty or not an
// absolute path: a host process runs in whatever folder the browser started it in, and a relative
// HOME would point it elsewhere than the desktop program. Not created here.
std::optional<std::filesystem::path> data_dir();

// The record of browser-link.json: the link server's port and its token (64 lowercase hex digits).
struct Endpoint {
  std::uint16_t port = 0;
  secret::String token;
};

// {"port":<port>,"token":"<token>"}: compact, port first, no newline.
secret::String endpoint_json(const Endpoint& endpoint);

// Both keys with their types (an unsigned 16-bit port, a text token) in any order; other keys are
// ignored. None otherwise.
std::optional<Endpoint> read_endpoint(std::string_view text);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads lines from a socket (or any descriptor) through its own 8,192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line: bytes up to and including the first "\n", at most 65,537 of them. None when the
  // read fails or passes the deadline, the stream ends first (at once or inside the line), the line
  // is longer than 65,536 bytes, or it is not one JSON object (see parse_line). A line that failed
  // leaves the reader at an unknown place in the stream: callers stop reading after a failure.
  std::optional<json::Value> read_line(Deadline deadline = std::nullopt);

 private:
  bool fill(const Deadline& deadline);

  int fd_;
  char buffer_[kReadBuffer];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Splits a byte stream into lines as its bytes arrive, in pieces of any size, holding only the bytes of
// a line begun (what a server that never blocks on one connection reads with). The same lines as
// LineReader, and the same limit.
class LineSplitter {
 public:
  struct Step {
    enum class Kind {
      More,     // every byte given was taken into a line begun (or there were none)
      Line,     // `line` holds a whole line, its newline included, until the next call
      TooLong,  // the line begun can only end past 65,536 bytes; the stream is of no more use
    };
    Kind kind = Kind::More;
    std::string_view line;
  };

  // Takes bytes from the front of `input`, up to and including the next newline.
  Step take(std::string_view& input);
  // No line begun.
  bool empty() const { return returned_ || partial_.empty(); }

 private:
  std::string partial_;
  bool returned_ = false;  // the last step's line lies in partial_
};

// The checks on the bytes of one line (its newline included): at most 65,536 bytes, ending with
// "\n", one JSON value with white space around it allowed, an object. The nesting depth is limited,
// as for all outside input, so that re-encoding a message never recurses without bound.
std::optional<json::Value> parse_line(std::string_view bytes);

// The value as compact JSON (keys sorted) and "\n", written whole; false on a failed write or once
// the deadline passed. Never raises SIGPIPE.
bool write_line(int fd, const json::Value& value, Deadline deadline = std::nullopt);

// Appends "<seconds> pid=<pid> <message>\n" to browser-link.log in the data folder; a log larger
// than 65,536 bytes is removed first. Every failure is ignored, and without a data folder nothing
// happens. The desktop program's messages begin with "app: ", a host's with "host: ".
void log(std::string_view message);
// The same into the log of `folder`, with `now` as the clock (for tests).
void log_into(const std::filesystem::path& folder, std::string_view message, std::chrono::system_clock::time_point now);

// A message's `type` for log lines: only its ASCII letters, digits and "-", at most 32 of them; "?"
// when `type` is missing or not text.
std::string kind_of(const json::Value& message);

// The text `type` of a message, when it has one.
std::optional<std::string> type_of(const json::Value& message);

// The `id` of a message of any JSON type; null when it has none.
json::Value id_of(const json::Value& message);

// The native side's own error answer: {"error":<code>,"id":<id>,"type":"error"}.
json::Value error_answer(std::string_view code, json::Value id);

// The notice a connection's end gives the message handler: {"type":"disconnected"}. Never sent.
json::Value disconnected();

}  // namespace corvane::browser_link
