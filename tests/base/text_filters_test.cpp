// The text filters the rest of the program uses on outside names and texts.
#include "base/text.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::text {
namespace {

TEST(BaseName, TakesTheLastComponentCleanedAndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/ssh", "ssh"},
      {"C:\\Program Files\\Tool\\tool.exe", "tool.exe"},
      {"mixed/path\\name", "name"},
      {"/usr/bin/", ""},
      {"folder\\", ""},
      {"plain", "plain"},
      {"", ""},
      {"/a/b\tc\x01" "d\x7f", "bcd"},
      {"/x/" + std::string(100, 'y'), std::string(80, 'y')},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(base_name(path), expected) << testing::PrintToString(path);

  // The cap counts characters: 100 invalid bytes become 80 replacement characters.
  std::string replaced;
  for (int i = 0; i < 80; ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(base_name("/x/" + std::string(100, '\xC3')), replaced);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},          // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5", R},
      {"\xE2\x82", R},                      // cut short at the end
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}

TEST(Printable, DropsControlCharactersAndCountsKeptCharacters) {
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"a\tb\xC2\x85" "cdefg", 5, "abcde"},
      {"abc", 0, ""},
      {"\t\r\n\x7f\xC2\x9F", 10, ""},
      // No-break space, zero width space and left-to-right mark stay.
      {"\xC2\xA0x\xE2\x80\x8B\xE2\x80\x8Ey", 10, "\xC2\xA0x\xE2\x80\x8B\xE2\x80\x8Ey"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
      {"a\xFF" "b", 2, "a\xEF\xBF\xBD"},
      {"short", 80, "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text, c.max), c.expected) << testing::PrintToString(c.text);
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every code point against the Unicode character database as ICU has it.
TEST(TextFilters, AgreeWithTheUnicodeDatabaseOnEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    const bool white = u_isUWhiteSpace(static_cast<UChar32>(c));
    const bool control = u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
    ASSERT_EQ(strip_whitespace(s).empty(), white) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(printable(s, 1).empty(), control) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(utf8_lossy(s), s);
  }
}

TEST(StripWhitespace, RemovesWhiteSpaceAndKeepsTheRest) {
  const std::string all_white =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
      "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(strip_whitespace("a" + all_white + "b"), "ab");
  EXPECT_EQ(strip_whitespace("4111\xC2\xA0" "1111\xE3\x80\x80" "1111 1111"), "4111111111111111");
  EXPECT_EQ(strip_whitespace("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");   // U+200B stays
  EXPECT_EQ(strip_whitespace("a\xE1\xA0\x8E" "b"), "a\xE1\xA0\x8E" "b");   // U+180E stays
  EXPECT_EQ(strip_whitespace("a \xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(strip_whitespace(""), "");
}

TEST(Hex, WritesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x0a}), "0a");
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xAB}), "00ff10ab");
  EXPECT_EQ(hex(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex(std::string_view("\x01\xfe", 2)), "01fe");
}

}  // namespace
}  // namespace corvane::text
