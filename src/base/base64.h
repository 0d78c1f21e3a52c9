// Base64 in the three forms the program uses, with strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace corvane::base64 {

enum class Form {
  Standard,       // "+/" with "=" padding
  StandardNoPad,  // "+/" without padding
  UrlNoPad,       // "-_" without padding
};

std::string encode(std::span<const std::uint8_t> bytes, Form form);
inline std::string encode(std::string_view bytes, Form form) {
  return encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, form);
}

// Strict decoding: only the form's alphabet; the padded form needs exactly the padding that makes
// the length a multiple of four; the unpadded forms refuse "=" and a length of 1 mod 4; every form
// refuses a last character whose unused trailing bits are not zero. No whitespace is skipped.
// The result is a wiping buffer because decoded bytes are often keys.
std::optional<secret::Bytes> decode(std::string_view text, Form form);

}  // namespace corvane::base64
