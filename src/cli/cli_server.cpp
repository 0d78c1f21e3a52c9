#include "cli/cli_server.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>


#include "base/log.h"
#include "base/text.h"
#include "base/json.h"

namespace corvane::cli_server {

namespace {

// --- Serializing into wiped memory -----------------------------------------------------------

using Output = nlohmann::detail::output_adapter_protocol<char>;
using Serializer = nlohmann::detail::serializer<json::Value>;

struct CountingOutput final : Output {
  std::size_t count = 0;
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t n) override { count += n; }
};

struct BytesOutput final : Output {
  explicit BytesOutput(secret::Bytes& out) : bytes(out) {}
  secret::Bytes& bytes;
  void write_character(char c) override { bytes.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* s, std::size_t n) override { bytes.insert(bytes.end(), s, s + n); }
};

// Compact JSON, as json::compact writes it. The serializer's own scratch buffers are wiped too.
void serialize(const json::Value& value, std::shared_ptr<Output> out) {
  alignas(Serializer) std::array<unsigned char, sizeof(Serializer)> storage;
  auto* s = new (storage.data()) Serializer(std::move(out), ' ', nlohmann::json::error_handler_t::replace);
  struct Cleanup {
    Serializer* s;
    std::array<unsigned char, sizeof(Serializer)>& storage;
    ~Cleanup() {
      s->~Serializer();
      secret::wipe(storage.data(), storage.size());
    }
  } cleanup{s, storage};
  s->dump(value, false, false, 0);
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
  std::error_code ec;
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "cvn";
}

Client verify_client(std::optional<std::int32_t> pid, const std::optional<std::filesystem::path>& expected) {
  if (!pid) return {true, std::nullopt};
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || !expected) return {};
  std::error_code ec;
  const auto peer = std::filesystem::canonical(std::string_view(buffer.data(), static_cast<std::size_t>(n)), ec);
  if (ec || peer != *expected) return {};
  return {true, text::utf8_lossy(peer.native())};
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
  serialize(reply, std::make_shared<BytesOutput>(out));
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

  auto counter = std::make_shared<CountingOutput>();
  serialize(reply, counter);
  secret::Bytes out;
  if (counter->count > local_ipc::kCliReplyMax) {
    out = bytes_of(kTooLargeReply);
  } else {
    out.reserve(counter->count);
    serialize(reply, std::make_shared<BytesOutput>(out));
  }
  local_ipc::wipe_strings(reply);
  return out;
}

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

void CliServer::reply(const std::string& id, json::Value answer) { pending_->answer(id, std::move(answer)); }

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
  const Client client =
      frame.mixed ? Client{}
                  : verify_client(writer, options_.expected_client ? options_.expected_client : expected_client_path());
  if (!client.trusted) return send(error_payload(kUntrustedClient));

  Request request = parse_request(frame.payload);
  secret::Bytes().swap(frame.payload);
  if (!request.error.empty()) return send(error_payload(request.error));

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

  json::Value detail = std::move(request.detail);
  detail["id"] = *id;
  describe_client(detail, client.path);
  try {
    (*prompt)(std::move(detail));
  } catch (...) {
    // The event is lost; the request ends when its wait does.
    log::failed("cli-server", "telling the page of a request");
  }
}

}  // namespace corvane::cli_server
