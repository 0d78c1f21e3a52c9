#include "base/text.h"

#include <unicode/uchar.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace corvane::text {
namespace {

std::string show(std::string_view s) { return ::testing::PrintToString(std::string(s)); }

// A character as decoded: its code point (U+FFFD for an ill-formed unit) and the bytes it took.
using Unit = std::pair<char32_t, std::size_t>;

// The characters of `s`, one after another.
std::vector<Unit> units(std::string_view s) {
  std::vector<Unit> out;
  for (std::size_t i = 0; i < s.size();) {
    const Char c = decode(s, i);
    EXPECT_EQ(c.valid, c.value != kReplacement || s.substr(i, c.size) == kReplacementBytes) << show(s) << " at " << i;
    out.emplace_back(c.value, c.size);
    i += c.size;
  }
  return out;
}

std::string encoded(char32_t c) {
  std::string s;
  append(s, c);
  return s;
}

// The UTF-8 form a lax encoder would give a surrogate.
std::string surrogate_bytes(char32_t c) {
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

TEST(Decode, ReadsTheFirstCharacter) {
  constexpr char32_t R = kReplacement;
  const struct {
    std::string bytes;
    char32_t value;
    std::size_t size;
    bool valid;
  } cases[] = {
      // Well formed: the ends of each length's range.
      {std::string(1, '\0'), 0x00, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // an encoded U+FFFD is a character like any other
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC3\xA9tail", 0xE9, 2, true},
      // A byte that can start nothing.
      {"\x80", R, 1, false},
      {"\xBF\x80", R, 1, false},
      {"\xC0\x80", R, 1, false},  // overlong U+0000
      {"\xC0\xAF", R, 1, false},
      {"\xC1\xBF", R, 1, false},
      {"\xF5\x80\x80\x80", R, 1, false},
      {"\xF8\x88\x80\x80\x80", R, 1, false},
      {"\xFE", R, 1, false},
      {"\xFF", R, 1, false},
      // The lead byte is fine but the next one is out of its range: overlong forms, surrogates and
      // values above U+10FFFF end at the lead byte.
      {"\xE0\x80\xAF", R, 1, false},
      {"\xE0\x9F\xBF", R, 1, false},
      {"\xED\xA0\x80", R, 1, false},  // U+D800
      {"\xED\xBF\xBF", R, 1, false},  // U+DFFF
      {"\xF0\x80\x80\x80", R, 1, false},
      {"\xF0\x8F\xBF\xBF", R, 1, false},
      {"\xF4\x90\x80\x80", R, 1, false},
      {"\xF4\xBF\xBF\xBF", R, 1, false},
      // A sequence broken off by a byte that cannot continue it: the well-formed start is one unit.
      {"\xC2" "A", R, 1, false},
      {"\xC2\xC2\x80", R, 1, false},
      {"\xE2\x82" "A", R, 2, false},
      {"\xE1\x80\xC2", R, 2, false},
      {"\xF0\x90\x80" "A", R, 3, false},
      {"\xF1\x80\x80\xE1", R, 3, false},
      // Cut short by the end of the text.
      {"\xC2", R, 1, false},
      {"\xE0", R, 1, false},
      {"\xE0\xA0", R, 2, false},
      {"\xED\x9F", R, 2, false},
      {"\xF0\x90\x80", R, 3, false},
      {"\xF4\x8F\xBF", R, 3, false},
  };
  for (const auto& c : cases) {
    const Char got = decode(c.bytes, 0);
    EXPECT_EQ(got.value, c.value) << show(c.bytes);
    EXPECT_EQ(got.size, c.size) << show(c.bytes);
    EXPECT_EQ(got.valid, c.valid) << show(c.bytes);
  }
}

// The example of the Unicode standard for U+FFFD substitution of maximal subparts: the units are
// a, F1 80 80, E1 80, C2, b, 80, c, 80, BF, d.
TEST(Decode, SplitsIllFormedTextIntoMaximalSubparts) {
  constexpr char32_t R = kReplacement;
  EXPECT_THAT(units("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
              ::testing::ElementsAre(Unit{U'a', 1}, Unit{R, 3}, Unit{R, 2}, Unit{R, 1}, Unit{U'b', 1}, Unit{R, 1},
                                     Unit{U'c', 1}, Unit{R, 1}, Unit{R, 1}, Unit{U'd', 1}));
  EXPECT_THAT(units("\xE0\x80\xAF"), ::testing::ElementsAre(Unit{R, 1}, Unit{R, 1}, Unit{R, 1}));
  EXPECT_THAT(units("\xF4\x90\x80\x80"), ::testing::ElementsAre(Unit{R, 1}, Unit{R, 1}, Unit{R, 1}, Unit{R, 1}));
  EXPECT_THAT(units("x\xC3\xA9\xE2\x82"), ::testing::ElementsAre(Unit{U'x', 1}, Unit{0xE9, 2}, Unit{R, 2}));
}

// A view of part of a buffer: the bytes after the view's end are never read, even when they would
// complete the sequence.
TEST(Decode, StopsAtTheEndOfTheView) {
  const std::string buffer = "a\xF0\x9F\x94\x91";
  for (std::size_t end = 2; end < buffer.size(); ++end) {
    const std::string_view view(buffer.data(), end);
    const Char c = decode(view, 1);
    EXPECT_FALSE(c.valid) << end;
    EXPECT_EQ(c.size, end - 1) << end;
  }
  EXPECT_EQ(decode(buffer, 1).value, 0x1F511u);
}

// Every code point: its UTF-8 form decodes back to it whole, and a surrogate's three bytes are
// three ill-formed units.
TEST(Decode, RoundTripsEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      const std::string s = surrogate_bytes(c);
      const Char got = decode(s, 0);
      ASSERT_FALSE(got.valid) << std::hex << static_cast<uint32_t>(c);
      ASSERT_EQ(got.size, 1u) << std::hex << static_cast<uint32_t>(c);
      ASSERT_FALSE(valid(s));
      continue;
    }
    const std::string s = encoded(c);
    ASSERT_EQ(s.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
    const Char got = decode(s, 0);
    ASSERT_TRUE(got.valid) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(got.value, c);
    ASSERT_EQ(got.size, s.size());
    ASSERT_TRUE(valid(s));
  }
}

TEST(Valid, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid(std::string("a\0b", 3)));
  EXPECT_TRUE(valid("caf\xC3\xA9 \xF0\x9F\x94\x91 \xEF\xBF\xBD"));
  for (std::string_view bad : {"caf\xC3", "\xC0\x80", "a\xED\xA0\x80z", "\xF4\x90\x80\x80", "\xFF", "ok\x80"}) {
    EXPECT_FALSE(valid(bad)) << show(bad);
  }
}

TEST(Next, MovesPastEachUnit) {
  const std::string s = "\xC3\xA9\xE2\x82" "x";
  std::size_t i = 0;
  EXPECT_EQ(next(s, i), 0xE9u);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(next(s, i), kReplacement);
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(next(s, i), U'x');
  EXPECT_EQ(i, 5u);
}

TEST(CharacterClasses, AgreeWithTheUnicodeDatabaseOnEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(is_control(c), u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR)
        << std::hex << static_cast<uint32_t>(c);
  }
}

// Every White_Space code point.
std::vector<char32_t> white_space() {
  std::vector<char32_t> out{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) out.push_back(c);
  for (char32_t c : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) out.push_back(c);
  return out;
}

TEST(Trim, RemovesEveryWhiteSpaceCharacterAtEitherEnd) {
  const auto all = white_space();
  ASSERT_EQ(all.size(), 25u);
  std::string run;
  for (char32_t w : all) {
    const std::string s = encoded(w);
    EXPECT_EQ(trim(s + "a" + s + "b" + s), "a" + s + "b") << std::hex << static_cast<uint32_t>(w);
    run += s;
  }
  EXPECT_EQ(trim(run + "x y" + run), "x y");
  EXPECT_EQ(trim(run), "");
  EXPECT_EQ(trim(""), "");
  // Format characters that look blank are not White_Space.
  for (std::string_view kept : {"\xE2\x80\x8B", "\xE1\xA0\x8E", "\xEF\xBB\xBF"}) {
    const std::string s = std::string(kept) + " x " + std::string(kept);
    EXPECT_EQ(trim(s), s) << show(kept);
  }
}

TEST(Trim, KeepsAnIllFormedByteAtEitherEnd) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \xC2 a ", "\xC2 a"},                   // a lone lead byte
      {" a \xC2", "a \xC2"},
      {"\xA0 a", "\xA0 a"},                     // the last byte of U+00A0, alone
      {"a \x85", "a \x85"},                     // the last byte of U+0085, alone
      {"a \xE3\x80", "a \xE3\x80"},             // U+3000 cut short
      {"\xE3\x80\xE3\x80\x80 a", "\xE3\x80\xE3\x80\x80 a"},
      {"\xC0\xA0 a \xE0\x80\xA0", "\xC0\xA0 a \xE0\x80\xA0"},  // overlong spaces
      {"  \xFF  ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << show(in);
}

TEST(AsciiLower, LowersOnlyAToZ) {
  // Letters beyond ASCII, in any encoding, keep their bytes: "Ä" and "İ" stay as they are.
  EXPECT_EQ(ascii_lower("Invoice.PDF.EXE"), "invoice.pdf.exe");
  EXPECT_EQ(ascii_lower("@[Z`a{\xC3\x84\xC4\xB0"), "@[z`a{\xC3\x84\xC4\xB0");
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(FirstChars, CountsCharactersNotBytes) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view expected;
  } cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91", 1, "\xF0\x9F\x94\x91"},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {"", 3, ""},
      // Each maximal ill-formed subsequence counts as one character.
      {"\xC0\x80\xC0\x80", 2, "\xC0\x80"},
      {"\xE2\x82" "ab", 2, "\xE2\x82" "a"},
      {"a\xF4\x90\x80\x80", 3, "a\xF4\x90"},
      {"ab\xE2\x82", 3, "ab\xE2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.max), c.expected) << show(c.text) << " " << c.max;
}

TEST(Append, EncodesIntoPlainAndWipingStrings) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {0x24, "\x24"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},       {0x7FF, "\xDF\xBF"},    {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [c, bytes] : cases) {
    std::string plain = "x";
    append(plain, c);
    EXPECT_EQ(plain, "x" + std::string(bytes)) << std::hex << static_cast<uint32_t>(c);
    secret::String wiping(std::string_view("x"));
    append(wiping, c);
    EXPECT_EQ(wiping.view(), plain);
  }
}

TEST(AppendWithoutWhiteSpace, FiltersIntoAWipingString) {
  secret::String out(std::string_view("k:"));
  append_without_white_space(out, "AA\xE3\x80\x80" "BB\n\xC2\xA0" "C\xFF" "D ");
  EXPECT_EQ(out.view(), "k:AABBC\xEF\xBF\xBD" "D");
}

}  // namespace
}  // namespace corvane::text
