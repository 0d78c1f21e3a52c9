// The posture's readers of tool and kernel output on arbitrary bytes: the mount table, lsblk's
// device types and apt-config's dump. None of them fails; each answers only from what is there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "watch/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace endpoint = corvane::endpoint;

  // Decoding escapes only ever shortens a field.
  if (const auto source = endpoint::root_source(text); source && source->size() > text.size()) __builtin_trap();

  const auto encrypted = endpoint::encrypted_by_types(text);
  if (encrypted == true && text.find("crypt") == std::string_view::npos) __builtin_trap();

  const auto updates = endpoint::unattended_upgrades(text);
  if (updates && text.find("APT::Periodic::Unattended-Upgrade \"") == std::string_view::npos) __builtin_trap();
  return 0;
}
