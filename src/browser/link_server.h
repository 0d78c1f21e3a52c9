// The extension link server inside the desktop program: a TCP listener on 127.0.0.1 whose port and
// token are published in browser-link.json. A native-messaging host connects, greets with the token
// and its extension's origin, and then sends the extension's messages as lines; each goes to one
// message handler. Answers go back to a connection by its number; requests that expect an answer
// are watched, and answered "desktop_no_reply" when the pages stay silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::browser_link {

// The threads' names as the system shows them (it keeps 15 bytes): the accept thread,
// "corvane-browser-link", and the thread of each connection.
inline constexpr std::string_view kAcceptThread = "cv-browser-link";
inline constexpr std::string_view kConnectionThread = "cv-link-conn";

// Called with (connection, origin, message) on the connection's own thread, one line after the
// other; the next line is read only after it returns. Calls for other connections may run at the
// same time. A connection's end is handed over as the "disconnected" notice.
using Handler = std::function<void(std::uint64_t connection, const std::string& origin, const json::Value& message)>;

class Server {
 public:
  struct Options {
    // The whole greeting line must arrive within this time.
    std::chrono::steady_clock::duration greeting_limit = std::chrono::seconds(5);
    // At most this many connections wait for their greeting at once; more are closed at once.
    std::size_t max_waiting = 16;
    // One answer line must be written within this time; a connection that takes in nothing for so
    // long is shut down.
    std::chrono::steady_clock::duration write_limit = std::chrono::seconds(5);
    // How long a request may wait for the pages' answer.
    std::chrono::steady_clock::duration reply_limit = std::chrono::seconds(6);
  };

  // Not listening yet. The reply watches run on the runtime's timers.
  explicit Server(runtime::Runtime& runtime);
  Server(runtime::Runtime& runtime, Options options);
  // Stops listening, ends every connection (waiting for their threads, so that no handler runs
  // afterwards) and removes the connection file when it still holds this server's record.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the allowed extension ids. The first call binds the listener, makes the token,
  // publishes the connection file and starts accepting with `handler`; later calls only publish
  // again (their handler is not used). Fails with "browser_link_unavailable".
  Status enable(std::vector<std::string> allowed, Handler handler);

  // Writes `message` as one line to the connection. A text `id` counts as the answer to the watched
  // request of that id, even when the answer cannot be delivered. Fails with "not_connected" (no
  // such connection, or the write failed or took too long; the connection is then shut down) or
  // "unavailable".
  Status send(std::uint64_t connection, const json::Value& message);

  // Watches the request `id` (cut to 64 characters) of the connection: unless an answer with that
  // id is sent first, the connection gets the error answer "desktop_no_reply" once the reply limit
  // has passed.
  void expect_reply(std::uint64_t connection, const std::string& id);

  // Writes the connection file again. Fails with "browser_link_unavailable" when the server is not
  // listening, there is no data folder or the write fails.
  Status publish();

  // True when the pages last declared the connection paired.
  bool is_paired(std::uint64_t connection) const;

  // The port listened on, once listening.
  std::optional<std::uint16_t> port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::browser_link
