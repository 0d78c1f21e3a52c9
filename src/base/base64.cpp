/*
 * Turns bytes into Base64 text and back, with two alphabets and reverse tables built from them at
 * compile time. encode spells three bytes as four characters of six bits each, then the one or two
 * bytes left over. decode settles padding and length first, then shifts six bits in per character
 * and takes a byte out once eight are there.
 */
#include "base/base64.h"

#include <array>

namespace corvane::base64 {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  // -1 marks a byte outside the alphabet; the values 0 to 63 fit beside it in an int8_t.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Form form) {
  const std::string_view alphabet = form == Form::UrlNoPad ? kUrl : kStandard;
  std::string out;
  // Rounded up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // The single byte 0x4D gives "TQ" and two "=".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (form == Form::Standard) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<secret::Bytes> decode(std::string_view text, Form form) {
  const auto& table = form == Form::UrlNoPad ? kUrlReverse : kStandardReverse;
  if (form == Form::Standard) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Stops at two; a third "=" stays in the data and the table refuses it.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    // A padded text that needed no padding, or whose padding does not match its length, is refused
    // by the length check below together with the "=" check of the data characters.
    if (pad != 0 && text.size() % 4 + pad != 4) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;

  secret::Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Never cleared: old bits leave at the top, and only the lowest `bits` count.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // In "TQ==" the second character makes 12 bits: 0x4D goes out, four zero bits stay. "TR=="
    // would leave 0001 and be refused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits (2 or 4) must be zero.
  if (bits != 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace corvane::base64
