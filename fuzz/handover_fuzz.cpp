// The single-instance hand-over message, as a running instance reads it from a second start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto handover = corvane::platform::decode_handover(text);
  if (handover) {
    // What decodes must survive its own encoding unchanged.
    auto again = corvane::platform::decode_handover(corvane::platform::encode_handover(*handover));
    if (!again || !(*again == *handover)) std::abort();
  }
  return 0;
}
