// The os-release reader on arbitrary bytes: it never fails, and a line end added at the end of the
// text changes nothing (the last line counts whether or not it is ended).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "watch/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = corvane::endpoint::parse_os_release(text);
  const auto ended = corvane::endpoint::parse_os_release(std::string(text) + "\n");
  if (release.name != ended.name || release.version_id != ended.version_id) __builtin_trap();
  // A value never holds a line end: each assignment is one line.
  for (const auto* v : {&release.name, &release.version_id}) {
    if (*v && (*v)->find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
