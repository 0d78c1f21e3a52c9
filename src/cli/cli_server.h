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

// The outcome of the peer check: refused, or accepted with the canonical executable path of a verified
// `cvn`, or accepted unverified (no path) when the peer's process id is unknown.
struct Client {
  bool trusted = false;
  std::optional<std::string> path;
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
  // Called, from a runtime thread, with each request's detail; it only posts the page event.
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
  // Hands the page's answer to the waiting request; an id that is not waiting drops it silently.
  void reply(const std::string& id, json::Value answer);
  // Serves one connection: one request, one reply. The request's writer is checked, not the process
  // that connected. A request waits for the page without holding a thread; with kMaxWaiting requests
  // waiting, the next is answered "unavailable" at once.
  void serve(std::shared_ptr<local_ipc::Stream> connection, std::optional<std::int32_t> pid);
  // The number of requests waiting for the page (for tests).
  std::size_t pending_count() const { return pending_->size(); }

 private:
  void handle(const std::shared_ptr<local_ipc::Stream>& connection, local_ipc::Frame frame);

  const Options options_;
  const std::shared_ptr<pending::Table<json::Value>> pending_;
  mutable std::mutex prompt_mutex_;
  std::shared_ptr<const Prompt> prompt_;
  local_ipc::Endpoint endpoint_;
};

}  // namespace corvane::cli_server
