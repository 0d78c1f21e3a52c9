// The UTF-8 decoding of the text filters against ICU's decoder (U+FFFD for each maximal invalid
// subsequence), and the promises of printable and strip_whitespace, on arbitrary bytes.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::util;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string lossy = utf8_lossy(input);
  if (lossy != icu_lossy(input)) std::abort();
  if (utf8_lossy(lossy) != lossy) std::abort();
  const auto all = code_points(lossy);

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
