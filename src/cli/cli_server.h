// The command-line server: answers `cvn` on the endpoint "cli" after the user approves each request in
// the page. It only relays values; it never looks them up, keeps or logs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/pending.h"
#include "platform/local_ipc.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "platform/socket_peer.h"

namespace corvane::cli_server {

inline constexpr auto kAnswerWait = std::chrono::seconds(120);
inline constexpr std::size_t kMaxRefs = 50;
inline constexpr std::size_t kMaxTextChars = 500;
inline constexpr std::size_t kMaxErrorChars = 60;
// Sent in place of a reply whose serialized form exceeds the reply frame's maximum.
inline constexpr std::string_view kTooLargeReply = R"({"ok":false,"error":"too_large"})";

// Error codes the server itself puts in a reply.
inline constexpr std::string_view kUntrustedClient = "untrusted_client";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kInvalidReference = "invalid_reference";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kTimeout = "timeout";

// The round between a verified request and the page, our addition to the exchange: the server sends
// {"challenge":"<32 hexadecimal digits>"}, fresh for each request; `cvn` answers {"answer":"<the same>"}
// on the same connection, and only then is the user asked. See CliServer::serve for why.
inline constexpr std::size_t kChallengeBytes = 16;
inline constexpr std::size_t kAnswerMax = 256;  // largest answer frame read

// The outcome of the peer check: refused, or accepted with the canonical executable path of a verified
// `cvn` (whose process stays pinned, so that its id names no later process), or accepted unverified
// (no path) when the peer's process id is unknown.
struct Client {
  bool trusted = false;
  std::optional<std::string> path;
  std::shared_ptr<const platform::PinnedProcess> process;  // the verified cvn
};

// The `cvn` the server trusts: the file "cvn" in the folder of the running program's canonical
// executable. None when the executable cannot be found.
std::optional<std::filesystem::path> expected_client_path();

// Checks the peer against `expected` (see expected_client_path).
Client verify_client(std::optional<std::int32_t> pid, const std::optional<std::filesystem::path>& expected);

// A parsed resolve request: the detail object with "refs", "command" and "cwd", or an error code
// ("invalid_request", "invalid_reference").
struct Request {
  json::Value detail;
  std::string error;
};
Request parse_request(std::span<const std::uint8_t> payload);

// True when `ref` is a valid secret reference: cv://<item>/<field> or cv://<vault>/<item>/<field>.
bool valid_reference(std::string_view ref);

// The challenge frame's payload for `challenge`.
secret::Bytes challenge_payload(std::string_view challenge);
// Whether `payload` is the answer to `challenge`: a JSON object whose one member "answer" is it.
bool answers(std::span<const std::uint8_t> payload, std::string_view challenge);

// Adds "client", "clientPath" and "verified"; marks the reported texts of an unverified peer.
void describe_client(json::Value& detail, const std::optional<std::string>& verified_path);

// The string under `key` without control characters, cut after `max` characters; empty when the key is
// missing or not a string.
std::string text(const json::Value& value, std::string_view key, std::size_t max);

// The reply frame's payload for the page's answer (none: no answer in time), wiped when released. The
// strings of `answer` are wiped once copied.
secret::Bytes reply_payload(std::optional<json::Value> answer);

// The reply frame's payload for an error code of the server.
secret::Bytes error_payload(std::string_view code);

class CliServer : public std::enable_shared_from_this<CliServer> {
 public:
  // Called, from a runtime thread, with each request's detail, and with {"id","withdrawn":true} for a
  // request withdrawn afterwards; it only posts the page event.
  using Prompt = std::function<void(json::Value)>;

  struct Options {
    std::chrono::steady_clock::duration wait = kAnswerWait;
    // The trusted `cvn`; none: expected_client_path() at each request.
    std::optional<std::filesystem::path> expected_client;
    std::size_t max_waiting = pending::kMaxWaiting;  // requests waiting for the page at once
  };

  // Hold it in a std::shared_ptr: the accept loop and the connection tasks share it.
  explicit CliServer(runtime::Runtime& rt) : CliServer(rt, Options{}) {}
  CliServer(runtime::Runtime& rt, Options options)
      : options_(std::move(options)),
        pending_(pending::Table<json::Value>::create(rt.io(), options_.max_waiting)),
        endpoint_(rt, "cli") {}
  CliServer(const CliServer&) = delete;
  CliServer& operator=(const CliServer&) = delete;

  // Starts the endpoint with `prompt` installed; on a running server returns its path and keeps the
  // installed prompt.
  Result<std::string> start(Prompt prompt);
  // Stops accepting and ends every waiting request with "timeout". Nothing when stopped.
  void stop();
  // The socket path while running.
  std::optional<std::string> running() const;
  // Hands the page's answer to the waiting request; false, and the answer dropped, when no request
  // waits under `id` (withdrawn, timed out, answered already or never entered).
  bool reply(const std::string& id, json::Value answer);
  // Serves one connection: one request, one reply. The request's writer is checked, not the process
  // that connected. A request waits for the page without holding a thread; with kMaxWaiting requests
  // waiting, the next is answered "unavailable" at once. A request whose asker hangs up while it
  // waits is withdrawn: it leaves the table, and the prompt gets {"id": ..., "withdrawn": true}.
  //
  // A request of a verified `cvn` is shown to the user only after the challenge round: the same
  // process, still the one checked, answers the challenge on this connection. A process can write a
  // request and then execute the real `cvn`, which is then what the check sees; but an exec only
  // moves forward, so a frame written after the check was written by that cvn's own code, and a cvn
  // that did not send the request does not answer on its connection. The writer must also hold the
  // connection itself, through close-on-exec descriptors only: a connection inherited across the
  // exec (as the new program's standard output, say, through which it could be made to write the
  // answer) or held only by another process is refused.
  void serve(std::shared_ptr<local_ipc::Stream> connection, std::optional<std::int32_t> pid);
  // The number of requests waiting for the page (for tests).
  std::size_t pending_count() const { return pending_->size(); }

 private:
  void handle(const std::shared_ptr<local_ipc::Stream>& connection, local_ipc::Frame frame);
  // The challenge round for a verified request, then ask().
  void challenge(const std::shared_ptr<local_ipc::Stream>& connection, Client client, json::Value detail);
  // Shows the request to the user; the reply goes out when the page answers or the wait ends.
  void ask(const std::shared_ptr<local_ipc::Stream>& connection, json::Value detail, const std::optional<std::string>& path);

  const Options options_;
  const std::shared_ptr<pending::Table<json::Value>> pending_;
  mutable std::mutex prompt_mutex_;
  std::shared_ptr<const Prompt> prompt_;
  local_ipc::Endpoint endpoint_;
};

}  // namespace corvane::cli_server
