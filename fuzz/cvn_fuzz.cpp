// cvn's readers of outside text: env files and reply payloads from whoever listens on the socket.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/cvn.h"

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
  return 0;
}
