// The sign-in listener's request parser and the download guard's address cleaner on arbitrary bytes.
// A code the parser gives is 43 characters of the token alphabet, and the request's first line holds
// "code=<it>" and "state=<token>"; a cleaned address is printable, at most 2,048 characters, begins
// with "http://" or "https://", and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "browser/downloads.h"
#include "browser/loopback.h"

namespace {

constexpr std::string_view kToken = "fuzz-state-token_0123456789";

bool token_chars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto code = loopback::parse_request(bytes, kToken)) {
    if (code->size() != loopback::kCodeChars || !token_chars(*code)) __builtin_trap();
    const std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (!line.starts_with("GET /callback?") || line.find("code=" + *code) == std::string_view::npos ||
        line.find("state=" + std::string(kToken)) == std::string_view::npos) {
      __builtin_trap();
    }
  }
  // The same bytes with the token spliced in as the state, so that the accepting paths are reached.
  const std::string with_state = "GET /callback?state=" + std::string(kToken) + "&" + std::string(bytes);
  if (const auto code = loopback::parse_request(with_state, kToken)) {
    if (code->size() != loopback::kCodeChars || !token_chars(*code)) __builtin_trap();
  }

  if (const auto url = downloads::clean_url(bytes)) {
    if (!url->starts_with("http://") && !url->starts_with("https://")) __builtin_trap();
    if (!text::valid(*url)) __builtin_trap();
    if (downloads::clean_url(*url) != url) __builtin_trap();
    std::size_t chars = 0;
    for (std::size_t i = 0; i < url->size();) {
      if (text::is_control(text::next(*url, i))) __builtin_trap();
      ++chars;
    }
    if (chars > downloads::kUrlMaxChars) __builtin_trap();
  }
  return 0;
}
