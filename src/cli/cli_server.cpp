#include "cli/cli_server.h"

#include <unistd.h>

#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/json.h"
#include "platform/process.h"

namespace corvane::cli_server {

namespace {

// --- Serializing into wiped memory -----------------------------------------------------------

// The reply's compact text (as json::compact writes it) appended to `out`; no other copy of it,
// or of any string in it, is made on the way.
void serialize(const json::Value& value, secret::Bytes& out) {
  json::compact_to(value, [&](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); });
}

std::size_t serialized_size(const json::Value& value) {
  std::size_t count = 0;
  json::compact_to(value, [&](std::string_view piece) { count += piece.size(); });
  return count;
}

secret::Bytes bytes_of(std::string_view text) { return secret::Bytes(text.begin(), text.end()); }

// Segments of the part after "cv://", split at every "/".
bool valid_segments(std::string_view rest) {
  std::size_t segments = 0;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    ++segments;
    bool visible = false;
    for (std::size_t i = 0; i < segment.size() && !visible;) visible = !text::is_white_space(text::next(segment, i));
    if (!visible) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments == 2 || segments == 3;
}

}  // namespace

bool valid_reference(std::string_view ref) {
  if (ref.size() < 5 || ref.size() > 300 || !ref.starts_with("cv://")) return false;
  for (std::size_t i = 0; i < ref.size();) {
    if (text::is_control(text::next(ref, i))) return false;
  }
  return valid_segments(ref.substr(5));
}

std::optional<std::filesystem::path> expected_client_path() {
  const auto self = platform::process_program(::getpid());
  if (!self) return std::nullopt;
  return std::filesystem::path(*self).parent_path() / "cvn";
}

Client verify_client(std::optional<std::int32_t> pid, const std::optional<std::filesystem::path>& expected) {
  if (!pid) return {true, std::nullopt, nullptr};
  // Pinned first, so that the program read below is this process's and every later check of the
  // same id meets the same process.
  auto process = platform::PinnedProcess::pin(*pid);
  if (!process || !expected) return {};
  const auto peer = platform::process_program(*pid);
  if (!peer || std::filesystem::path(*peer) != *expected || !process->alive()) return {};
  return {true, text::utf8_lossy(*peer), std::make_shared<const platform::PinnedProcess>(std::move(*process))};
}

std::string text(const json::Value& value, std::string_view key, std::size_t max) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return text::printable(it->get_ref<const std::string&>(), max);
}

Request parse_request(std::span<const std::uint8_t> payload) {
  const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto request = json::parse(raw);
  if (!request || !request->is_object()) return {{}, std::string(kInvalidRequest)};
  const auto type = json::get_string(*request, "type");
  const auto refs = request->find("refs");
  if (type != "resolve" || refs == request->end() || !refs->is_array()) return {{}, std::string(kInvalidRequest)};
  auto strings = json::strings(refs->get_ref<const json::Value::array_t&>());
  if (strings.empty() || strings.size() > kMaxRefs) return {{}, std::string(kInvalidReference)};
  for (const auto& ref : strings) {
    if (!valid_reference(ref)) return {{}, std::string(kInvalidReference)};
  }
  json::Value detail = json::Value::object();
  detail["refs"] = std::move(strings);
  detail["command"] = text(*request, "command", kMaxTextChars);
  detail["cwd"] = text(*request, "cwd", kMaxTextChars);
  return {std::move(detail), {}};
}

secret::Bytes challenge_payload(std::string_view challenge) {
  return bytes_of(json::compact(json::Value{{"challenge", std::string(challenge)}}));
}

bool answers(std::span<const std::uint8_t> payload, std::string_view challenge) {
  const auto answer = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!answer || !answer->is_object() || answer->size() != 1) return false;
  const auto given = json::get_string(*answer, "answer");
  return given && !challenge.empty() && *given == challenge;
}

void describe_client(json::Value& detail, const std::optional<std::string>& verified_path) {
  if (verified_path) {
    detail["client"] = "cvn";
    detail["clientPath"] = *verified_path;
    detail["verified"] = true;
    return;
  }
  detail["client"] = "Unverified program";
  detail["clientPath"] = nullptr;
  detail["verified"] = false;
  for (const char* key : {"command", "cwd"}) {
    auto it = detail.find(key);
    if (it != detail.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = "(reported by the program) " + it->get<std::string>();
    }
  }
}

secret::Bytes error_payload(std::string_view code) {
  json::Value reply = json::Value::object();
  reply["error"] = std::string(code);
  reply["ok"] = false;
  secret::Bytes out;
  serialize(reply, out);
  return out;
}

secret::Bytes reply_payload(std::optional<json::Value> answer) {
  if (!answer) return error_payload(kTimeout);
  json::Value reply = json::Value::object();
  const auto values = answer->is_object() ? answer->find("values") : answer->end();
  if (answer->is_object() && values != answer->end() && values->is_object()) {
    reply["ok"] = true;
    reply["values"] = std::move(*values);
  } else {
    reply["error"] = text(*answer, "error", kMaxErrorChars);
    reply["ok"] = false;
  }
  local_ipc::wipe_strings(*answer);

  const std::size_t size = serialized_size(reply);
  secret::Bytes out;
  if (size > local_ipc::kCliReplyMax) {
    out = bytes_of(kTooLargeReply);
  } else {
    out.reserve(size);
    serialize(reply, out);
  }
  local_ipc::wipe_strings(reply);
  return out;
}

namespace {

// Tells the page that the request `id` is withdrawn.
void withdrawn(const CliServer::Prompt& prompt, const std::string& id) {
  try {
    prompt(json::Value{{"id", id}, {"withdrawn", true}});
  } catch (...) {
    log::failed("cli-server", "telling the page of a withdrawn request");
  }
}

}  // namespace

// --- CliServer ---------------------------------------------------------------------------------

Result<std::string> CliServer::start(Prompt prompt) {
  std::weak_ptr<CliServer> weak = weak_from_this();
  return endpoint_.start(
      [&] {
        std::lock_guard lock(prompt_mutex_);
        prompt_ = std::make_shared<const Prompt>(std::move(prompt));
      },
      [weak](std::shared_ptr<local_ipc::Stream> conn, auto pid) {
        if (auto self = weak.lock()) self->serve(std::move(conn), pid);
      });
}

void CliServer::stop() {
  endpoint_.stop([this] { pending_->close_all(); });
}

std::optional<std::string> CliServer::running() const { return endpoint_.path(); }

bool CliServer::reply(const std::string& id, json::Value answer) {
  return pending_->answer(id, std::move(answer));
}

void CliServer::serve(std::shared_ptr<local_ipc::Stream> connection, std::optional<std::int32_t> /*connected*/) {
  local_ipc::read_frame(connection, local_ipc::kCliRequestMax,
                        [self = shared_from_this(), connection](std::optional<local_ipc::Frame> frame) {
                          if (!frame) return;  // releasing the connection closes it, without a reply
                          try {
                            self->handle(connection, std::move(*frame));
                          } catch (...) {
                            // Nothing more can be said to this client; its connection closes.
                            log::failed("cli-server", "answering a request");
                          }
                        });
}

void CliServer::handle(const std::shared_ptr<local_ipc::Stream>& connection, local_ipc::Frame frame) {
  const auto send = [&](secret::Bytes payload) {
    local_ipc::write_frame(connection, std::move(payload), [connection](std::error_code) {});
  };
  // The request is checked against the process that wrote it, not the one that connected: a
  // connection can be handed to another process, the writer of the bytes cannot be. A request that
  // more than one process wrote is nobody's.
  const std::optional<std::int32_t> writer = frame.sender ? std::optional(frame.sender->pid) : std::nullopt;
  Client client =
      frame.mixed ? Client{}
                  : verify_client(writer, options_.expected_client ? options_.expected_client : expected_client_path());
  if (!client.trusted) return send(error_payload(kUntrustedClient));
  if (client.process) {
    const auto peer = connection->peer_inode();
    if (!peer || platform::socket_holding(client.process->pid(), *peer) != platform::Holding::Private) {
      return send(error_payload(kUntrustedClient));
    }
  }

  Request request = parse_request(frame.payload);
  secret::Bytes().swap(frame.payload);
  if (!request.error.empty()) return send(error_payload(request.error));
  if (!client.process) return ask(connection, std::move(request.detail), client.path);
  challenge(connection, std::move(client), std::move(request.detail));
}

void CliServer::challenge(const std::shared_ptr<local_ipc::Stream>& connection, Client client, json::Value detail) {
  auto self = shared_from_this();
  const std::string challenge = random::token(kChallengeBytes);
  local_ipc::write_frame(
      connection, challenge_payload(challenge),
      [self, connection, client = std::move(client), challenge, detail = std::move(detail)](std::error_code ec) {
        if (ec) return;
        local_ipc::read_frame(connection, kAnswerMax, [self, connection, client, challenge, detail](std::optional<local_ipc::Frame> answer) mutable {
          if (!answer) return;  // the connection closes without a reply
          try {
            // The answer must come from the verified process alone, written after the challenge was
            // sent, so after the check.
            const bool same = !answer->mixed && answer->sender && answer->sender->pid == client.process->pid() &&
                              client.process->alive() && answers(answer->payload, challenge);
            if (!same) {
              local_ipc::write_frame(connection, error_payload(kUntrustedClient), [connection](std::error_code) {});
              return;
            }
            self->ask(connection, std::move(detail), client.path);
          } catch (...) {
            // Nothing more can be said to this client; its connection closes.
            log::failed("cli", "a challenge's answer");
          }
        });
      });
}

void CliServer::ask(const std::shared_ptr<local_ipc::Stream>& connection, json::Value detail,
                    const std::optional<std::string>& path) {
  const auto send = [&](secret::Bytes payload) {
    local_ipc::write_frame(connection, std::move(payload), [connection](std::error_code) {});
  };
  std::shared_ptr<const Prompt> prompt;
  {
    std::lock_guard lock(prompt_mutex_);
    prompt = prompt_;
  }
  if (!prompt || !*prompt) return send(error_payload(kUnavailable));

  // The wait is a timer of the pending table: an answer, the 120 s or a stop completes it, and the
  // reply goes out from there. No thread waits meanwhile.
  const auto id = pending_->add(options_.wait, [connection](std::optional<json::Value> answer) {
    local_ipc::write_frame(connection, reply_payload(std::move(answer)), [connection](std::error_code) {});
  });
  if (!id) return send(error_payload(kUnavailable));

  detail["id"] = *id;
  describe_client(detail, path);
  try {
    (*prompt)(std::move(detail));
  } catch (...) {
    // The event is lost; the request ends when its wait does.
    log::failed("cli-server", "telling the page of a request");
  }
  // Watched from now on, so that a withdrawal reaches the page after the request.
  connection->on_hangup([pending = std::weak_ptr(pending_), prompt, id = *id] {
    const auto table = pending.lock();
    if (table && table->withdraw(id)) withdrawn(*prompt, id);
  });
}

}  // namespace corvane::cli_server
