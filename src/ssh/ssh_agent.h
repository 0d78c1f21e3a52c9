// The SSH agent: Ed25519 keys handed over by the web application, listed and used for signatures over
// the endpoint "ssh-agent" ($HOME/.corvane/ssh-agent.sock) after the user approves each request in the
// page (or approved it earlier and asked to remember that). Only the public halves are stored, in
// ssh-agent-keys.json; private keys live in memory and every lock wipes them.
//
// This is the protocol and the keys; the page is reached only through the prompt that ssh_control
// installs.
#pragma once

#include <chrono>
#include <cstddef>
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
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/pending.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "platform/local_ipc.h"
#include "ssh/sshkey.h"

namespace corvane::ssh_agent {

inline constexpr std::string_view kEndpointName = "ssh-agent";
inline constexpr std::string_view kKeyFileName = "ssh-agent-keys.json";
inline constexpr std::size_t kMaxRequest = 262'144;  // largest request frame read
inline constexpr auto kApprovalWait = std::chrono::seconds(90);
inline constexpr std::uint64_t kMaxRememberMinutes = 60;
inline constexpr std::size_t kMaxKeys = 50;
inline constexpr std::size_t kMaxIdChars = 64;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::string_view kUnnamedClient = "A program";

// Message numbers of the SSH agent protocol that the agent speaks.
inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;

// --- Wire messages ---------------------------------------------------------------------------------

// One request payload as the agent understands it. Anything that is not a request for identities
// or a well-formed sign request for an Ed25519 key blob is refused (answered with failure). What
// follows the fields read (the sign request's flags, anything after a request for identities) is not
// looked at, as the protocol has it.
struct Request {
  enum class Kind { Identities, Sign, Refused };
  Kind kind = Kind::Refused;
  sshkey::PublicKey key{};             // Sign only
  std::span<const std::uint8_t> data;  // Sign only: points into the payload
};
Request parse_request(std::span<const std::uint8_t> payload);

// The single-byte failure message.
secret::Bytes failure();

// --- Keys, clients and the key file ----------------------------------------------------------------

// One key of the agent. Without a secret it is locked: listed, but not usable until loaded again.
struct AgentKey {
  std::string id;
  std::string name;
  std::optional<sshkey::Ed25519Key> secret;  // releasing it wipes the seed
  sshkey::PublicKey public_key{};
};

// The program at the other end of a connection.
struct Client {
  std::string name;                 // executable name; empty when unknown
  std::optional<std::string> path;  // executable path as the system reports it; none when unknown
  std::optional<std::string> canonical;  // `path` resolved, when worked out already
  // Whether the request really is this program's own: its writer holds the connection itself,
  // through close-on-exec descriptors only (platform/socket_peer.h tells why that rules out a
  // request written before an exec). Asked only before a remembered approval signs without a
  // prompt; a client without it never gets a signature without one.
  std::function<bool()> wrote_it_itself;

  static Client from_pid(std::optional<std::int32_t> pid);
};

// The key of a remembered approval: the key's id, its public key and the client's canonical
// executable path. None for a client without a path: nothing is remembered for it. The public key
// is part of it so that a different key loaded later under the same id never inherits a consent.
std::optional<std::string> remember_key(std::string_view key_id, const sshkey::PublicKey& public_key,
                                        const Client& client);

// The locked keys of a key file's text: a JSON array of {"id","name","public"} objects; no keys at all
// when the text is not such an array as a whole. Entries whose "public" is not the padded Base64 of 32
// bytes are dropped; at most kMaxKeys are kept.
std::vector<AgentKey> read_key_list(std::string_view text);

// The key file's text for `keys`: a compact JSON array of {"id","name","public"} in list order.
std::string key_list_text(const std::vector<AgentKey>& keys);

// One key handed over by the page: an object {"id","name","privateKey"} or an array of those three
// strings. The private-key text is wiped when the input is released.
struct KeyInput {
  std::string id;
  std::string name;
  secret::String private_key;
};

// Reads the "keys" argument of ssh_agent_load: an array whose every element is a key input. None
// when any element has another shape, lacks a member or holds a value that is not a string.
std::optional<std::vector<KeyInput>> read_key_inputs(const json::Value& keys);

// --- The agent ---------------------------------------------------------------------------------------

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Called, on a connection's task, with the detail of each signing request, and with
  // {"id","withdrawn":true} for a request withdrawn afterwards; it only posts the page event and
  // returns at once.
  using Prompt = std::function<void(json::Value detail)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Receives the reply payload of one request.
  using Done = std::function<void(secret::Bytes reply)>;
  // Watches the connection a request came on: calls `gone` once when its client hangs up.
  using Watch = std::function<void(std::function<void()> gone)>;

  struct Options {
    std::chrono::steady_clock::duration wait = kApprovalWait;  // for the page's answer
    Clock now = [] { return std::chrono::steady_clock::now(); };  // expiry of remembered approvals
    std::size_t max_waiting = pending::kMaxWaiting;  // requests waiting for the page at once
  };

  // The agent with the locked keys of `key_file` (none: no key file is read or written). Hold it in a
  // std::shared_ptr: the accept loop and the connection tasks share it.
  static std::shared_ptr<Agent> create(runtime::Runtime& rt, std::optional<std::filesystem::path> key_file);
  static std::shared_ptr<Agent> create(runtime::Runtime& rt, std::optional<std::filesystem::path> key_file,
                                       Options options);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the endpoint with `prompt` installed: the socket path, or "no_home" / "endpoint_unavailable".
  // A running agent answers its path and keeps the prompt it has.
  Result<std::string> start(Prompt prompt);
  // Stops accepting; every request waiting for the page ends with failure at once. Keys, remembered
  // approvals and the prompt stay.
  void stop();
  // The socket path while running.
  std::optional<std::string> endpoint() const;

  // Replaces the key set by the keys of the first kMaxKeys inputs that parse; one result per input
  // handled: {"error","id","ok":false} or {"fingerprint","id","ok":true,"publicKey"}.
  json::Value load(std::vector<KeyInput> inputs);
  // {"endpoint","keys","running"}; each key {"fingerprint","id","name","publicKey","unlocked"}.
  json::Value status() const;
  // The page's answer to the request `id`; false, and nothing done, when no request waits there
  // (withdrawn, timed out, answered already or never entered).
  bool reply(const std::string& id, bool allow, std::uint64_t remember_minutes);
  // Drops every key (the key file then holds "[]") and every remembered approval.
  void remove_all();
  // At every lock: wipes every private key and every remembered approval; keys stay listed.
  void forget_secrets();

  // The payload answering a request for identities: every key, locked or not, in list order.
  secret::Bytes identities() const;
  // The sign response for `data` with the unlocked key `public_key`; none when there is no such key
  // or it is locked.
  std::optional<secret::Bytes> sign_now(const sshkey::PublicKey& public_key, std::span<const std::uint8_t> data) const;
  // Whether an approval for `approval_key` is remembered and has not expired.
  bool remembered(const std::string& approval_key) const;
  // The answer to a sign request: at once for an unknown key or a remembered approval, otherwise
  // once the page has answered (or the wait ended, or the agent stopped). No thread waits meanwhile.
  // Refused at once when kMaxWaiting requests wait already. `data` must stay valid until `done` ran.
  // With `watch`, a request that waits for the page is withdrawn when its client hangs up: it leaves
  // the table (`done` gets failure) and the prompt is told.
  void approve_and_sign(const sshkey::PublicKey& public_key, const Client& client,
                        std::span<const std::uint8_t> data, Done done, Watch watch = {});
  // The answer to one request (see approve_and_sign for the time it takes).
  void respond(const Request& request, const Client& client, Done done, Watch watch = {});

  // Serves one connection: request after request until the client closes it. Each request's client
  // is the process that wrote it, worked out when a process writes its first request on the
  // connection and kept while the same process (pinned, so its id names no other) runs the same
  // program.
  void serve(std::shared_ptr<local_ipc::Stream> connection);

  // The number of requests waiting for the page (for tests).
  std::size_t pending_count() const;

 private:
  Agent(runtime::Runtime& rt, std::optional<std::filesystem::path> key_file, Options options);

  struct Answer {
    bool allow = false;
    std::uint64_t remember_minutes = 0;
  };
  void persist(const std::vector<AgentKey>& keys) const;
  struct Writer;
  void read_next(std::shared_ptr<local_ipc::Stream> connection, std::shared_ptr<Writer> writer);

  runtime::Runtime& rt_;
  const std::optional<std::filesystem::path> key_file_;
  const Options options_;

  mutable std::mutex keys_mutex_;
  std::vector<AgentKey> keys_;
  mutable std::mutex approvals_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> approvals_;
  const std::shared_ptr<pending::Table<Answer>> pending_;
  local_ipc::Endpoint endpoint_;
  mutable std::mutex prompt_mutex_;
  std::shared_ptr<const Prompt> prompt_;
};

}  // namespace corvane::ssh_agent
