#include "ssh/ssh_agent.h"

#include <algorithm>
#include <atomic>

#include <asio/post.hpp>

#include "base/log.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process_names.h"
#include "base/wire.h"
#include "platform/process.h"
#include "platform/socket_peer.h"

namespace corvane::ssh_agent {

namespace {

namespace fs = std::filesystem;

// Requests answered on one stack before the next read goes through the runtime (Agent::Writer::depth).
constexpr int kMaxNesting = 8;

// --- Wire helpers ------------------------------------------------------------------------------------

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string public_base64(const sshkey::PublicKey& key) { return base64::encode(key, base64::Form::Standard); }

}  // namespace

// --- Wire messages -----------------------------------------------------------------------------------

Request parse_request(std::span<const std::uint8_t> payload) {
  Request request;
  if (payload.empty()) return request;
  if (payload[0] == kRequestIdentities) {
    request.kind = Request::Kind::Identities;
    return request;
  }
  if (payload[0] != kSignRequest) return request;
  wire::Reader r(payload.subspan(1));
  const auto blob = r.string();
  const auto data = r.string();
  if (!blob || !data) return request;
  const auto key = sshkey::public_key_from_blob(*blob);
  if (!key) return request;
  request.kind = Request::Kind::Sign;
  request.key = *key;
  request.data = *data;
  return request;
}

secret::Bytes failure() { return secret::Bytes{kFailure}; }

// --- Clients, approval keys and the key file -------------------------------------------------------------

Client Client::from_pid(std::optional<std::int32_t> pid) {
  if (!pid || *pid < 0) return {};  // the endpoint never passes a negative id on
  Client client;
  if (auto path = platform::process_path(*pid)) {
    client.path = text::utf8_lossy(*path);
    client.name = text::base_name(*client.path);
  } else {
    client.name = platform::process_name(static_cast<std::uint32_t>(*pid));  // read from /proc, no child
  }
  return client;
}

namespace {

// The client's path resolved (the path as reported when that fails), as approvals are keyed.
std::string canonical_path(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  return ec ? path : text::utf8_lossy(canonical.native());
}

}  // namespace

std::optional<std::string> remember_key(std::string_view key_id, const sshkey::PublicKey& public_key,
                                        const Client& client) {
  if (!client.path) return std::nullopt;
  std::string key(key_id);
  key += '\0';
  key += public_base64(public_key);
  key += '\0';
  key += client.canonical ? *client.canonical : canonical_path(*client.path);
  return key;
}

std::vector<AgentKey> read_key_list(std::string_view text) {
  const auto doc = json::parse(text);
  if (!doc || !doc->is_array()) return {};
  struct Entry {
    std::string id, name, pub;
  };
  std::vector<Entry> entries;
  for (const auto& item : *doc) {
    auto id = json::get_string(item, "id");
    auto name = json::get_string(item, "name");
    auto pub = json::get_string(item, "public");
    if (!id || !name || !pub) return {};
    entries.push_back({std::move(*id), std::move(*name), std::move(*pub)});
  }
  std::vector<AgentKey> keys;
  for (auto& e : entries) {
    if (keys.size() == kMaxKeys) break;
    const auto pub = base64::decode(e.pub, base64::Form::Standard);
    if (!pub || pub->size() != sshkey::kPublicKeySize) continue;
    AgentKey key;
    key.id = std::move(e.id);
    key.name = std::move(e.name);
    std::copy(pub->begin(), pub->end(), key.public_key.begin());
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string key_list_text(const std::vector<AgentKey>& keys) {
  json::Ordered list = json::Ordered::array();
  for (const auto& key : keys) {
    json::Ordered entry = json::Ordered::object();
    entry["id"] = key.id;
    entry["name"] = key.name;
    entry["public"] = public_base64(key.public_key);
    list.push_back(std::move(entry));
  }
  return json::compact(list);
}

std::optional<std::vector<KeyInput>> read_key_inputs(const json::Value& keys) {
  if (!keys.is_array()) return std::nullopt;
  std::vector<KeyInput> inputs;
  inputs.reserve(keys.size());
  for (const auto& item : keys) {
    const json::Value *id = nullptr, *name = nullptr, *text = nullptr;
    if (item.is_object()) {
      const auto find = [&](const char* key) -> const json::Value* {
        const auto it = item.find(key);
        return it == item.end() ? nullptr : &*it;
      };
      id = find("id");
      name = find("name");
      text = find("privateKey");
    } else if (item.is_array() && item.size() == 3) {
      id = &item[0];
      name = &item[1];
      text = &item[2];
    }
    for (const json::Value* v : {id, name, text}) {
      if (v == nullptr || !v->is_string()) return std::nullopt;
    }
    inputs.push_back({id->get<std::string>(), name->get<std::string>(),
                      secret::String(text->get_ref<const std::string&>())});
  }
  return inputs;
}

// --- The agent -------------------------------------------------------------------------------------------

Agent::Agent(runtime::Runtime& rt, std::optional<fs::path> key_file, Options options)
    : rt_(rt),
      key_file_(std::move(key_file)),
      options_(std::move(options)),
      pending_(pending::Table<Answer>::create(rt.io(), options_.max_waiting)),
      endpoint_(rt, std::string(kEndpointName)) {
  if (!key_file_) return;
  std::string text;
  if (files::read_file(*key_file_, text, files::Links::Follow) == files::Status::Read) keys_ = read_key_list(text);
}

std::shared_ptr<Agent> Agent::create(runtime::Runtime& rt, std::optional<fs::path> key_file) {
  return create(rt, std::move(key_file), Options{});
}

std::shared_ptr<Agent> Agent::create(runtime::Runtime& rt, std::optional<fs::path> key_file, Options options) {
  return std::shared_ptr<Agent>(new Agent(rt, std::move(key_file), std::move(options)));
}

Result<std::string> Agent::start(Prompt prompt) {
  std::weak_ptr<Agent> weak = weak_from_this();
  return endpoint_.start(
      [&] {
        std::lock_guard lock(prompt_mutex_);
        prompt_ = std::make_shared<const Prompt>(std::move(prompt));
      },
      [weak](std::shared_ptr<local_ipc::Stream> connection, std::optional<std::int32_t> /*connected*/) {
        if (auto self = weak.lock()) self->serve(std::move(connection));
      });
}

void Agent::stop() {
  endpoint_.stop([this] { pending_->close_all(); });
}

std::optional<std::string> Agent::endpoint() const { return endpoint_.path(); }

std::size_t Agent::pending_count() const { return pending_->size(); }

void Agent::persist(const std::vector<AgentKey>& keys) const {
  if (!key_file_) return;
  files::write_private(*key_file_, key_list_text(keys));  // a failure leaves the keys in memory only
}

json::Value Agent::load(std::vector<KeyInput> inputs) {
  json::Value results = json::Value::array();
  std::vector<AgentKey> keys;
  const std::size_t count = std::min(inputs.size(), kMaxKeys);
  for (std::size_t i = 0; i < count; ++i) {
    const KeyInput& input = inputs[i];
    std::string name = text::printable(input.name, kMaxNameChars);
    sshkey::ParseResult parsed = sshkey::parse(input.private_key.view());
    json::Value result = json::Value::object();
    result["id"] = input.id;
    if (const auto* error = std::get_if<sshkey::KeyError>(&parsed)) {
      result["error"] = error->code();
      result["ok"] = false;
    } else {
      auto& secret = std::get<sshkey::Ed25519Key>(parsed);
      result["fingerprint"] = sshkey::fingerprint(secret.public_key());
      result["ok"] = true;
      result["publicKey"] = sshkey::public_line(secret.public_key(), name);
      AgentKey key;
      key.id = text::first_chars(input.id, kMaxIdChars);
      key.name = std::move(name);
      key.public_key = secret.public_key();
      key.secret.emplace(std::move(secret));
      keys.push_back(std::move(key));
    }
    results.push_back(std::move(result));
  }
  inputs.clear();  // wipes every private-key text now rather than at the caller's leisure
  persist(keys);
  {
    std::lock_guard lock(keys_mutex_);
    keys_.swap(keys);
  }
  return results;  // `keys` now holds the old list; releasing it wipes the old secrets
}

json::Value Agent::status() const {
  json::Value list = json::Value::array();
  {
    std::lock_guard lock(keys_mutex_);
    for (const auto& key : keys_) {
      list.push_back({{"fingerprint", sshkey::fingerprint(key.public_key)},
                      {"id", key.id},
                      {"name", key.name},
                      {"publicKey", sshkey::public_line(key.public_key, key.name)},
                      {"unlocked", key.secret.has_value()}});
    }
  }
  const auto path = endpoint();
  json::Value status = json::Value::object();
  status["endpoint"] = path ? json::Value(*path) : json::Value(nullptr);
  status["keys"] = std::move(list);
  status["running"] = path.has_value();
  return status;
}

bool Agent::reply(const std::string& id, bool allow, std::uint64_t remember_minutes) {
  return pending_->answer(id, Answer{allow, std::min(remember_minutes, kMaxRememberMinutes)});
}

void Agent::remove_all() {
  std::vector<AgentKey> old;
  {
    std::lock_guard lock(keys_mutex_);
    old.swap(keys_);
  }
  old.clear();
  persist({});
  std::lock_guard lock(approvals_mutex_);
  approvals_.clear();
}

void Agent::forget_secrets() {
  {
    std::lock_guard lock(keys_mutex_);
    for (auto& key : keys_) key.secret.reset();
  }
  std::lock_guard lock(approvals_mutex_);
  approvals_.clear();
}

secret::Bytes Agent::identities() const {
  secret::Bytes out{kIdentitiesAnswer};
  std::lock_guard lock(keys_mutex_);
  wire::put_u32(out, static_cast<std::uint32_t>(keys_.size()));
  for (const auto& key : keys_) {
    const auto blob = sshkey::public_blob(key.public_key);
    wire::put_string(out, blob);
    wire::put_string(out, bytes_of(key.name));
  }
  return out;
}

std::optional<secret::Bytes> Agent::sign_now(const sshkey::PublicKey& public_key,
                                             std::span<const std::uint8_t> data) const {
  std::lock_guard lock(keys_mutex_);
  const auto it = std::find_if(keys_.begin(), keys_.end(), [&](const AgentKey& k) { return k.public_key == public_key; });
  if (it == keys_.end() || !it->secret) return std::nullopt;
  const auto signature = sshkey::sign(*it->secret, data);
  secret::Bytes out{kSignResponse};
  wire::put_string(out, signature);
  return out;
}

bool Agent::remembered(const std::string& approval_key) const {
  std::lock_guard lock(approvals_mutex_);
  const auto it = approvals_.find(approval_key);
  return it != approvals_.end() && options_.now() < it->second;
}

void Agent::respond(const Request& request, const Client& client, Done done, Watch watch) {
  switch (request.kind) {
    case Request::Kind::Refused:
      return done(failure());
    case Request::Kind::Identities:
      return done(identities());
    case Request::Kind::Sign:
      return approve_and_sign(request.key, client, request.data, std::move(done), std::move(watch));
  }
}

void Agent::approve_and_sign(const sshkey::PublicKey& public_key, const Client& client,
                             std::span<const std::uint8_t> data, Done done, Watch watch) {
  std::string key_id, key_name;
  bool known = false, unlocked = false;
  {
    std::lock_guard lock(keys_mutex_);
    const auto it = std::find_if(keys_.begin(), keys_.end(), [&](const AgentKey& k) { return k.public_key == public_key; });
    if (it != keys_.end()) {
      known = true;
      key_id = it->id;
      key_name = it->name;
      unlocked = it->secret.has_value();
    }
  }
  // Answered outside the lock: the reply may be written at once, and the connection's next request
  // read and answered on this thread.
  if (!known) return done(failure());
  auto approval = remember_key(key_id, public_key, client);
  if (unlocked && approval && remembered(*approval) && client.wrote_it_itself && client.wrote_it_itself()) {
    return done(sign_now(public_key, data).value_or(failure()));
  }

  std::shared_ptr<const Prompt> prompt;
  {
    std::lock_guard lock(prompt_mutex_);
    prompt = prompt_;
  }
  if (!prompt || !*prompt) return done(failure());

  // The key is looked up again when the answer comes: a key the page loads meanwhile (answering a
  // request for a locked key) signs this very request, and a lock meanwhile leaves nothing to sign.
  auto self = shared_from_this();
  const auto id = pending_->add(
      options_.wait, [self, public_key, data, approval = std::move(approval), done](std::optional<Answer> answer) {
        if (!answer || !answer->allow) return done(failure());
        if (answer->remember_minutes > 0 && approval) {
          const auto expiry = self->options_.now() + std::chrono::minutes(answer->remember_minutes);
          std::lock_guard lock(self->approvals_mutex_);
          self->approvals_.insert_or_assign(*approval, expiry);
        }
        done(self->sign_now(public_key, data).value_or(failure()));
      });
  if (!id) return done(failure());  // too many requests wait already

  json::Value detail = json::Value::object();
  detail["client"] = client.name.empty() ? std::string(kUnnamedClient) : client.name;
  detail["clientPath"] = client.path ? json::Value(*client.path) : json::Value(nullptr);
  detail["fingerprint"] = sshkey::fingerprint(public_key);
  detail["id"] = *id;
  detail["keyId"] = key_id;
  detail["keyName"] = key_name;
  detail["locked"] = !unlocked;
  try {
    (*prompt)(std::move(detail));
  } catch (...) {
    // The event is lost; the request ends when its wait does.
    log::failed("ssh-agent", "telling the page of a request");
  }
  if (!watch) return;
  // Watched from now on, so that a withdrawal reaches the page after the request.
  watch([pending = std::weak_ptr(pending_), prompt, id = *id] {
    const auto table = pending.lock();
    if (!table || !table->withdraw(id)) return;
    try {
      (*prompt)(json::Value{{"id", id}, {"withdrawn", true}});
    } catch (...) {
      log::failed("ssh-agent", "telling the page of a withdrawn request");
    }
  });
}

// The process writing on one connection, as the agent worked it out, and whether it alone holds the
// connection (asked once, when first needed).
struct Agent::Writer : std::enable_shared_from_this<Writer> {
  std::optional<platform::PinnedProcess> process;
  std::string exe;  // its program when worked out
  Client client;
  std::optional<bool> holds;
  std::weak_ptr<local_ipc::Stream> connection;
  // How deep the reads of this connection are nested: a reply that goes out at once reads the next
  // request on the same stack, and a client that sends many requests without waiting must not
  // deepen it without end.
  std::atomic<int> depth{0};

  // The client of a request that `sender` wrote.
  const Client& of(const std::optional<local_ipc::Sender>& sender) {
    if (!sender) {
      process.reset();
      client = Client{};
      return client;
    }
    const pid_t pid = sender->pid;
    if (process && process->pid() == pid && process->alive() && platform::process_path(pid) == exe) return client;
    // A new writer, or the same one running another program: worked out afresh. Pinned first, so
    // that what is read below belongs to it.
    process = platform::PinnedProcess::pin(pid);
    client = Client::from_pid(pid);
    exe = client.path.value_or(std::string());
    if (!process || !process->alive()) {
      process.reset();
      client = Client::from_pid(std::nullopt);
      return client;
    }
    // The kernel's name of a running program is resolved already: a path of real folders, no link
    // and no dot segment, so it needs no resolving of ours (which would read each of its links).
    if (client.path) client.canonical = *client.path;
    holds.reset();
    client.wrote_it_itself = [weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return false;
      if (!self->holds) {
        const auto stream = self->connection.lock();
        const auto peer = stream ? stream->peer_inode() : std::nullopt;
        // Held by the writer through close-on-exec descriptors only: a descriptor taken over an exec
        // is closed by it or left inheritable, so a request written before an exec fails here, and a
        // sibling forked before it (which would read the reply) goes with that request.
        self->holds = self->process && peer && self->process->alive() &&
                      platform::socket_holding(self->process->pid(), *peer) == platform::Holding::Private;
      }
      return *self->holds;
    };
    return client;
  }
};

void Agent::serve(std::shared_ptr<local_ipc::Stream> connection) {
  auto writer = std::make_shared<Writer>();
  writer->connection = connection;
  read_next(std::move(connection), std::move(writer));
}

void Agent::read_next(std::shared_ptr<local_ipc::Stream> connection, std::shared_ptr<Writer> writer) {
  auto self = shared_from_this();
  if (writer->depth.load() >= kMaxNesting) {
    auto executor = connection->executor();
    asio::post(executor, [self, connection = std::move(connection), writer = std::move(writer)]() mutable {
      self->read_next(std::move(connection), std::move(writer));
    });
    return;
  }
  ++writer->depth;
  struct Unnest {
    Writer& writer;
    ~Unnest() { --writer.depth; }
  } unnest{*writer};
  local_ipc::read_frame(connection, kMaxRequest, [self, connection, writer](std::optional<local_ipc::Frame> frame) {
    if (!frame) return;  // releasing the connection closes it, without a reply
    // The request's fields point into the payload, which lives until the reply is written.
    auto payload = std::make_shared<const secret::Bytes>(std::move(frame->payload));
    auto write = [self, connection, writer, payload](secret::Bytes reply) {
      local_ipc::write_frame(connection, std::move(reply), [self, connection, writer](std::error_code ec) {
        if (!ec) self->read_next(connection, writer);
      });
    };
    // Each request is the request of the process that wrote it: a connection handed on (or taken
    // with pidfd_getfd) carries no approval of the program that opened it. Bytes of two writers in
    // one request are refused.
    if (frame->mixed) return write(failure());
    try {
      self->respond(parse_request(*payload), writer->of(frame->sender), write,
                    [connection](std::function<void()> gone) { connection->on_hangup(std::move(gone)); });
    } catch (...) {
      log::failed("ssh-agent", "answering a request");
      write(failure());
    }
  });
}

}  // namespace corvane::ssh_agent
