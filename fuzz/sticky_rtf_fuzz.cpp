// The RTF reader on arbitrary bytes: it never fails, gives valid UTF-8, never grows the text (every
// control sequence gives at most what it takes), and text without any "\", "{" or "}" comes through
// as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "watch/sticky.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = corvane::sticky::rtf_text(bytes);
  if (!corvane::text::valid(text)) __builtin_trap();
  const std::string lossy = corvane::text::utf8_lossy(bytes);
  if (text.size() > lossy.size()) __builtin_trap();
  if (lossy.find_first_of("\\{}") == std::string::npos && text != lossy) __builtin_trap();
  const std::string runs = corvane::sticky::printable_runs(bytes);
  if (!corvane::text::valid(runs) || runs.size() > lossy.size() + 1) __builtin_trap();
  return 0;
}
