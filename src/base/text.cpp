/*
 * Decodes UTF-8 one character at a time and builds checking, trimming, cutting and rewriting on
 * that one decoder. decode() reports how many bytes it took, at least one, and the loops advance
 * by that size, so they end on ill-formed input too. The functions that rewrite text go through
 * for_each_char, which hands them the bytes of U+FFFD for an ill-formed part, while trim and
 * first_chars return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <algorithm>

namespace corvane::text {

Char decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // The lead byte fixes the length and the range of the first continuation byte; narrowing that
  // range is what refuses overlong forms, surrogates and values above U+10FFFF at the earliest
  // byte, which makes the ill-formed part found here the maximal subpart.
  std::size_t need;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;  // no overlong forms
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;  // no overlong forms
    if (b0 == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};  // a continuation byte, 0xC0, 0xC1 or 0xF5-0xFF
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Here k counts the bytes accepted so far, lead included, so the byte that broke the sequence
    // is left for the next call: E2 82 41 gives size 2, and 41 is then decoded as "A".
    if (i + k >= s.size()) return {kReplacement, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lower || b > upper) return {kReplacement, k, false};
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Char c = decode(s, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `end` moves past each character that is not white space, so inner spaces stay; with none seen,
// both bounds stay 0 and the view is empty.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const Char c = decode(s, i);
    if (!c.valid || !is_white_space(c.value)) {
      if (!seen) begin = i;
      seen = true;
      end = i + c.size;
    }
    i += c.size;
  }
  return s.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < s.size(); ++n) i += decode(s, i).size;
  return s.substr(0, i);
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t, std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  return out;
}

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  // The loop below appends before it compares the count, so without this a `max` of 0 would still
  // keep one character.
  if (max == 0) return out;
  out.reserve(std::min(text.size(), max * 4));
  std::size_t kept = 0;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (is_control(c)) return true;
    out.append(bytes);
    return ++kept < max;
  });
  return out;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_without_white_space(out, text);
  return out;
}

std::string visible_direction_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&out](char32_t c, std::string_view bytes) {
    if (is_bidi_control(c)) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out += "[U+";
      // Four digits are enough because every Bidi_Control character lies below U+10000; U+202E
      // becomes "[U+202E]".
      for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(c >> shift) & 0xF];
      out += ']';
    } else {
      out += bytes;
    }
    return true;
  });
  return out;
}

std::string base_name(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return printable(pos == std::string_view::npos ? path : path.substr(pos + 1), kNameCap);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex(std::string_view bytes) {
  // The bytes must be read as unsigned: a negative char shifted right would give a negative index
  // into the digits.
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace corvane::text
