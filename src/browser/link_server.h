// The extension link server inside the desktop program: a TCP listener on 127.0.0.1 whose port and
// token are published in browser-link.json. A native-messaging host connects, greets with the token
// and its extension's origin, and then sends the extension's messages as lines; each goes to one
// message handler. Answers go back to a connection by its number; requests that expect an answer
// are watched, and answered "desktop_no_reply" when the pages stay silent.
#pragma once

#include <sys/types.h>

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
#include "platform/local_ipc.h"

namespace corvane::browser_link {

// Called with (connection, origin, message) on the runtime, for one connection one line after the
// other, in line order: the connection's next line is read only after it returns. Calls for other
// connections may run at the same time. A connection's end is handed over as the "disconnected"
// notice. It must not block: every connection and timer of the server shares the runtime's threads.
using Handler = std::function<void(std::uint64_t connection, const std::string& origin, const json::Value& message)>;

class Server {
 public:
  struct Options {
    // The whole greeting line must arrive within this time.
    std::chrono::steady_clock::duration greeting_limit = std::chrono::seconds(5);
    // At most this many connections of one user wait for their greeting at once; more are closed at
    // once.
    std::size_t max_waiting = 16;
    // Connections open at once. At the limit a new one takes the place of the oldest that owes the
    // server bytes (its greeting, or the rest of a line); when none does, the new one is closed.
    std::size_t max_connections = local_ipc::kMaxConnections;
    // A line begun must be whole within this time of its first byte, or the connection ends.
    std::chrono::steady_clock::duration line_limit = local_ipc::kFrameTime;
    // One answer line must be written within this time of its send; a connection that takes in
    // nothing for so long is shut down.
    std::chrono::steady_clock::duration write_limit = std::chrono::seconds(5);
    // Answer bytes that may wait for one connection; a send past it fails as a write would.
    std::size_t max_queued = 4 * 1024 * 1024;
    // How long a request may wait for the pages' answer.
    std::chrono::steady_clock::duration reply_limit = std::chrono::seconds(6);
    // Requests of one connection watched at once; past it the oldest is answered "desktop_no_reply"
    // at once.
    std::size_t max_watched = 1024;
    // Lines about refused connections: at most one in any such time. Those left out are counted, and
    // the count is written in one line once the time has passed.
    std::chrono::steady_clock::duration refusal_interval = std::chrono::seconds(1);
    // The user whose connections are served (the effective uid when none), and how the owner of a
    // connection's other end is found (socket_owner::tcp_peer_uid when none). A connection of any
    // other user is closed at once.
    std::optional<uid_t> user;
    std::function<std::optional<uid_t>(int socket)> peer_owner;
  };

  // Not listening yet. The listener, every connection and the reply watches run on the runtime.
  explicit Server(runtime::Runtime& runtime);
  Server(runtime::Runtime& runtime, Options options);
  // Stops listening, ends every connection (waiting for handler calls under way, so that no handler
  // runs afterwards) and removes the connection file when it still holds this server's record. The
  // runtime may have stopped already.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the allowed extension ids. The first call binds the listener, makes the token,
  // publishes the connection file and starts accepting with `handler`; later calls only publish
  // again (their handler is not used). Fails with "browser_link_unavailable".
  Status enable(std::vector<std::string> allowed, Handler handler);

  // Queues `message` as one line to the connection, written without blocking the caller. A text
  // `id` counts as the answer to the watched request of that id, even when the answer cannot be
  // delivered. Fails with "not_connected": no such connection, an earlier write failed or took too
  // long, or too many answer bytes wait for it already (the connection is then shut down).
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
