// The sign-in listener: while the user signs in through the system browser, a port on 127.0.0.1
// waits for the browser's one GET /callback?code=...&state=... and hands the code over once. A newer
// listener retires every older one; a listener lives at most kLifetime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "base/service.h"

namespace corvane::loopback {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr Clock::duration kLifetime = 600s;
inline constexpr Clock::duration kIdlePause = 150ms;   // nothing waiting to be accepted
inline constexpr Clock::duration kErrorPause = 500ms;  // any other accept error
inline constexpr std::size_t kMaxHandlers = 8;
inline constexpr Clock::duration kReadLimit = 2s;
inline constexpr std::size_t kRequestMax = 4096;
// After the answer the rest of the request is read and dropped for at most this long: closing with
// unread bytes would reset the connection and the browser would show an error in place of the page.
inline constexpr Clock::duration kDrainLimit = 200ms;
inline constexpr std::size_t kCodeChars = 43;
inline constexpr std::size_t kTokenMin = 22;
inline constexpr std::size_t kTokenMax = 64;

inline constexpr std::string_view kNotFoundStatus = "404 Not Found";
inline constexpr std::string_view kSignedInStatus = "200 OK";
inline constexpr std::string_view kNotFoundPage =
    "<!doctype html><meta charset=utf-8><title>Corvane</title><p>This link is not valid. Start again from the "
    "Corvane app.</p>";
inline constexpr std::string_view kSignedInPage =
    "<!doctype html><meta charset=utf-8><title>Corvane</title>"
    "<body style=\"font-family:system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0\">"
    "<main style=\"max-width:420px;text-align:center\">"
    "<h1>You're signed in</h1><p>Return to the Corvane app. You can close this tab.</p></main>";

// Whether `token` is a state token: kTokenMin to kTokenMax characters of A-Z, a-z, 0-9, "-", "_".
bool valid_token(std::string_view token);

// Reads a request from the connected socket `fd` within `limit` and kRequestMax bytes, stopping at
// the first CRLF; what arrived, as text with invalid UTF-8 replaced.
std::string read_request(int fd, Clock::duration limit = kReadLimit);

// The code of a request "GET /callback?code=<43 characters>&state=<token>" (either order, nothing
// else in the query, no decoding, any version or none after the target); none for anything else.
std::optional<std::string> parse_request(std::string_view request, std::string_view token);

// The whole response: status line, headers, blank line, body.
std::string response(std::string_view status, std::string_view body);

// Writes the response to `conn` (errors ignored), ends writing, drops what the peer still sends for
// at most kDrainLimit, and closes `conn`.
void respond(fd::Owned conn, std::string_view status, std::string_view body);

// The page script that hands the code and state to the vault page.
std::string handoff_script(std::string_view code, std::string_view state);

// Takes the code and the state token once the browser's request was answered.
using Callback = std::function<void(std::string code, std::string state)>;

struct Options {
  // The clock a listener's lifetime is counted on; empty: Clock::now.
  std::function<Clock::time_point()> now;
};

// The listeners of one program. Destroying it stops every listener and joins its threads.
class Loopback {
 public:
  explicit Loopback(Options options = {});
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Starts a listener for `token` on a free port of 127.0.0.1 and answers the port; every older
  // listener is retired. "invalid" for a token that is not one, "listener_unavailable" when the port
  // or the thread could not be had.
  Result<std::uint16_t> listen(std::string token, Callback callback);

  std::uint64_t generation() const { return generation_->load(); }

 private:
  // A thread of ours and whether its body has ended (then joining it does not wait).
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    service::Service thread;
  };

  Options options_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::mutex mutex_;
  std::vector<Running> listeners_;
};

}  // namespace corvane::loopback
