// A note's text on arbitrary bytes, as each extension reads it, and the findings of that text: no
// file gives more than 30, each names a line of the text, and no context exceeds 80 characters or
// is invalid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "watch/sticky.h"

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  corvane::text::for_each_char(s, [&](char32_t, std::string_view) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest is read.
  static constexpr std::string_view kExtensions[] = {"txt", "rtf", "md", ""};
  const std::string_view ext = kExtensions[data[0] % 4];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = corvane::sticky::note_text(bytes, ext);
  if (!corvane::text::valid(text)) __builtin_trap();
  const auto found = corvane::sticky::text_findings(text, corvane::sticky::kDesktopNote, "n.txt");
  if (found.size() > corvane::sticky::kMaxFindings) __builtin_trap();
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const auto& f : found) {
    if (f.line < 1 || f.line > lines) __builtin_trap();
    if (chars(f.context) > corvane::sticky::kContextChars) __builtin_trap();
    if (!corvane::text::valid(f.context) || !corvane::text::valid(f.preview)) __builtin_trap();
  }
  // The context of a line on its own, with some of it replaced: bounded and valid.
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  const std::string_view value = line.substr(line.size() / 2, 8);
  const std::string context = corvane::sticky::context_of(line, value, "#");
  if (chars(context) > corvane::sticky::kContextChars || !corvane::text::valid(context)) __builtin_trap();
  return 0;
}
