// The UTF-8 decoding of the text filters against ICU's decoder (U+FFFD for each maximal invalid
// subsequence), the one decoder they are built on, and the promises of printable, strip_whitespace,
// trim and first_chars, on arbitrary bytes. The input buffer is exactly as long as the text, so
// AddressSanitizer catches any read past its end.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace {

// The code points of valid UTF-8 text.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) std::abort();  // not valid UTF-8
    out.push_back(c);
  }
  return out;
}

std::string icu_lossy(std::string_view s) {
  std::vector<UChar> utf16(s.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) std::abort();
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, utf16.data(), length, &status);
  if (U_FAILURE(status)) std::abort();
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Decodes `s` unit by unit and checks each unit: within the text, at least one byte, and a
// well-formed one is the shortest form of its code point. Returns the units' sizes and
// reassembles the text, U+FFFD for each ill-formed unit, into `lossy`.
std::vector<std::size_t> decode_all(std::string_view s, std::string& lossy) {
  namespace text = corvane::text;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < s.size();) {
    const text::Char c = text::decode(s, i);
    if (c.size == 0 || c.size > 4 || c.size > s.size() - i) std::abort();
    if (c.valid) {
      if (c.value > 0x10FFFF || (c.value >= 0xD800 && c.value <= 0xDFFF)) std::abort();
      std::string again;
      text::append(again, c.value);
      if (again != s.substr(i, c.size)) std::abort();
      lossy.append(s.substr(i, c.size));
    } else {
      if (c.value != text::kReplacement) std::abort();
      lossy.append(text::kReplacementBytes);
    }
    std::size_t j = i;
    if (text::next(s, j) != c.value || j != i + c.size) std::abort();
    sizes.push_back(c.size);
    i += c.size;
  }
  return sizes;
}

// Whether every character of `s` is a well-formed White_Space character.
bool all_white(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const corvane::text::Char c = corvane::text::decode(s, i);
    if (!c.valid || !corvane::text::is_white_space(c.value)) return false;
    i += c.size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::text;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string lossy = utf8_lossy(input);
  if (lossy != icu_lossy(input)) std::abort();
  if (utf8_lossy(lossy) != lossy) std::abort();
  const auto all = code_points(lossy);

  // The decoder, unit by unit, reassembles the lossy text; the text is valid when nothing changed.
  std::string reassembled;
  const auto sizes = decode_all(input, reassembled);
  if (reassembled != lossy || sizes.size() != all.size()) std::abort();
  if (corvane::text::valid(input) != (lossy == input)) std::abort();

  // trim: a piece of the input whose cut-off ends are White_Space, and whose own ends are not.
  const std::string_view trimmed = corvane::text::trim(input);
  const std::size_t at = static_cast<std::size_t>(trimmed.data() - input.data());
  if (trimmed.empty()) {
    if (!all_white(input)) std::abort();
  } else {
    if (at > input.size() || trimmed.size() > input.size() - at) std::abort();
    if (!all_white(input.substr(0, at)) || !all_white(input.substr(at + trimmed.size()))) std::abort();
    std::string ignored;
    const auto inner = decode_all(trimmed, ignored);
    if (all_white(trimmed.substr(0, inner.front())) || all_white(trimmed.substr(trimmed.size() - inner.back()))) {
      std::abort();
    }
  }

  // first_chars: the start of the input made of its first n units.
  const std::size_t n = size < 2 ? 0 : data[1] % 16;
  std::size_t expected_bytes = 0;
  for (std::size_t k = 0; k < n && k < sizes.size(); ++k) expected_bytes += sizes[k];
  if (corvane::text::first_chars(input, n) != input.substr(0, expected_bytes)) std::abort();

  // printable: the non-control characters of the decoded text, in order, at most `max` of them.
  const std::size_t max = size == 0 ? 0 : data[0] % 64;
  std::vector<UChar32> expected;
  for (UChar32 c : all) {
    if (expected.size() == max) break;
    if (u_charType(c) != U_CONTROL_CHAR) expected.push_back(c);
  }
  if (code_points(printable(input, max)) != expected) std::abort();

  // strip_whitespace: the decoded text without its White_Space characters.
  std::vector<UChar32> kept;
  for (UChar32 c : all) {
    if (!u_isUWhiteSpace(c)) kept.push_back(c);
  }
  if (code_points(strip_whitespace(input)) != kept) std::abort();

  // base_name: at most 80 characters, none of them a control character or a separator.
  const auto name = code_points(base_name(input));
  if (name.size() > 80) std::abort();
  for (UChar32 c : name) {
    if (c == '/' || c == '\\' || u_charType(c) == U_CONTROL_CHAR) std::abort();
  }
  return 0;
}
