// cvn's readers of outside text: env files, challenges and reply payloads from whoever listens on the
// socket; and the server's reader of the answer to its challenge.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/json.h"
#include "cli/cli_server.h"
#include "cli/cvn.h"

namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : corvane::cvn::parse_env_file(text)) {
    if (name.empty()) std::abort();
    for (char c : name) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) std::abort();
    }
    if (value.find('\n') != std::string::npos) std::abort();
  }
  const auto reply = corvane::cvn::interpret_reply(text);
  if (reply.ok() == !reply.message.empty()) std::abort();
  if (!reply.ok() && !reply.values.empty()) std::abort();
  for (char c : reply.message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();  // nothing that drives a terminal
  }

  // Whatever challenge cvn takes from a payload, the answer it writes back is the one the server
  // accepts, and the server's own challenge frame reads back as the same challenge.
  using corvane::cli_server::answers;
  if (const auto challenge = corvane::cvn::challenge_of(text)) {
    const std::string answer = corvane::json::compact(corvane::json::Value{{"answer", *challenge}});
    if (answers(bytes(answer), *challenge) == challenge->empty()) std::abort();
    const auto payload = corvane::cli_server::challenge_payload(*challenge);
    const std::string_view sent(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (corvane::cvn::challenge_of(sent) != *challenge) std::abort();
  }
  // The server takes only an object whose one member "answer" holds exactly its challenge.
  constexpr std::string_view kChallenge = "00112233445566778899aabbccddeeff";
  if (answers(bytes(text), kChallenge)) {
    const auto parsed = corvane::json::parse(text);
    if (!parsed || parsed->size() != 1 || corvane::json::get_string(*parsed, "answer") != kChallenge) std::abort();
  }
  if (answers(bytes(text), "")) std::abort();
  return 0;
}
