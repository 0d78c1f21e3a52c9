// The desktop-entry reader on arbitrary bytes: it never fails, lists only entries that say they are
// applications, and a name it gives is never longer than the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "watch/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto name = corvane::endpoint::application_name(text);
  if (name && (text.find("Application") == std::string_view::npos || name->size() > text.size())) __builtin_trap();
  return 0;
}
