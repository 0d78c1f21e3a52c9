// UTF-8 text, character by character: the program's one decoder and the small helpers built on it.
// Every scanner, filter and trimmer decodes through decode() so that they all agree on what counts
// as a character: strict UTF-8, with each maximal ill-formed subsequence taken as one unit, the
// unit that lossy decoding turns into one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::text {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";  // its UTF-8 form

// One decoded character.
struct Char {
  char32_t value;    // the code point; U+FFFD for an ill-formed sequence
  std::size_t size;  // bytes taken: the whole sequence, or the maximal ill-formed subpart (at least 1)
  bool valid;        // a well-formed sequence (an encoded U+FFFD is valid)
};

// Decodes the character at s[i] (i < s.size()); never reads past the end of `s`. Only shortest
// forms of U+0000-U+10FFFF outside the surrogates are well formed. An ill-formed sequence takes the
// longest start of a well-formed one found there, and at least its first byte, so that the next
// call begins at the first byte that could not continue it.
Char decode(std::string_view s, std::size_t i);

// Decodes the character at s[i] (i < s.size()) and moves i past it.
inline char32_t next(std::string_view s, std::size_t& i) {
  const Char c = decode(s, i);
  i += c.size;
  return c.value;
}

// Whether the whole text is well-formed UTF-8.
bool valid(std::string_view s);

// Appends the UTF-8 form of a code point (not a surrogate, at most U+10FFFF) to any string type,
// plain or wiping.
template <class String>
void append(String& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The direction marks a drive's file names are checked for: LRM, RLM, the embeddings and overrides
// (U+202A-U+202E) and the isolates (U+2066-U+2069).
constexpr bool is_direction_mark(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Every bidirectional formatting character (Unicode Bidi_Control): the direction marks above and the
// Arabic letter mark (U+061C).
constexpr bool is_bidi_control(char32_t c) { return c == 0x061C || is_direction_mark(c); }

// C0 controls, DEL and C1 controls (general category Cc).
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text with A to Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);

// The text without White_Space at either end. An ill-formed sequence is never white space, even
// one whose bytes look like the start of a white-space character; it stays, as it is.
std::string_view trim(std::string_view s);

// The start of `s` that holds its first `max` characters, an ill-formed subsequence counting as
// one character; never cuts a character in two.
std::string_view first_chars(std::string_view s, std::size_t max);

// `text` as UTF-8 with U+FFFD in place of every maximal invalid subsequence (the Unicode and
// WHATWG rule).
std::string utf8_lossy(std::string_view text);

// `text` (decoded as by utf8_lossy) without control characters (U+0000-U+001F, U+007F-U+009F),
// cut after `max` kept characters.
std::string printable(std::string_view text, std::size_t max);

// Calls keep(code point, its UTF-8 bytes) for each character of `text` after lossy decoding (an
// ill-formed subsequence gives U+FFFD and the bytes of U+FFFD), until keep answers false.
template <class Keep>
void for_each_char(std::string_view text, Keep keep) {
  for (std::size_t i = 0; i < text.size();) {
    const Char c = decode(text, i);
    if (!keep(c.value, c.valid ? text.substr(i, c.size) : kReplacementBytes)) return;
    i += c.size;
  }
}

// Appends `text` (decoded as by utf8_lossy) without any Unicode White_Space character to `out`, a
// plain or wiping string.
template <class String>
void append_without_white_space(String& out, std::string_view text) {
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (!is_white_space(c)) out.append(bytes.data(), bytes.size());
    return true;
  });
}

// `text` (decoded as by utf8_lossy) without any Unicode White_Space character.
std::string strip_whitespace(std::string_view text);

// `text` (decoded as by utf8_lossy) with every Bidi_Control character replaced by a visible
// "[U+XXXX]", so that a name a file, process or drive chose cannot reorder the text shown around it.
std::string visible_direction_marks(std::string_view text);

// The most characters of a name that base_name and the process names keep.
inline constexpr std::size_t kNameCap = 80;

// The part of `path` after the last "/" or "\" (empty when it ends with one), at most kNameCap
// characters without control characters.
std::string base_name(std::string_view path);

// Two lowercase hexadecimal digits per byte, high digit first, no separator.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

}  // namespace corvane::text
