// Semantic version texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = corvane::context::SemVer::parse(text);
  // What parses formats back to the very same text.
  if (v && v->text() != text) __builtin_trap();
  return 0;
}
