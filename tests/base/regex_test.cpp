#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::regex {
namespace {

std::string found(const Pattern& p, std::string_view subject, std::size_t start = 0) {
  const auto m = p.search(subject, start);
  return m ? std::string(m->group(0).of(subject)) : "(none)";
}

TEST(Regex, SearchesFromAnOffsetAndReportsEveryGroup) {
  const Pattern p(R"((\w+)=(\d+)?(;)?)", "test");
  const std::string_view s = "  key=;x=12;";
  auto m = p.search(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(0), (Span{2, 7}));
  EXPECT_EQ(m->group(1).of(s), "key");
  // A group that took no part, and one the pattern does not have, are empty at the match's start.
  EXPECT_EQ(m->group(2), (Span{2, 2}));
  EXPECT_EQ(m->group(3).of(s), ";");
  EXPECT_EQ(m->group(kMaxGroups + 1), (Span{2, 2}));

  m = p.search(s, 3);  // the leftmost match at or after the offset, not one that covers it
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1).of(s), "ey");
  EXPECT_EQ(found(p, s, 7), "x=12;");
  EXPECT_EQ(found(p, s, s.size()), "(none)");
  EXPECT_EQ(found(p, s, s.size() + 1), "(none)");
  // A last group that took no part is unset too.
  m = p.search("a=1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(2).of("a=1"), "1");
  EXPECT_EQ(m->group(3), (Span{0, 0}));

  // Look-behind sees the bytes before the offset.
  EXPECT_EQ(found(Pattern(R"(\bab)", "test"), "xab ab", 1), "ab");
  EXPECT_EQ(Pattern(R"(\bab)", "test").search("xab ab", 1)->begin, 4u);
  EXPECT_EQ(found(Pattern("", "test"), "", 0), "");
}

TEST(Regex, UnicodeSemanticsAndDollarAtTheVeryEnd) {
  struct Case {
    std::string_view pattern, subject, want;
  };
  const Case cases[] = {
      {R"(\bcafé\b)", "un café noir", "café"},
      {R"(\w+)", "\u00e9t\u00e9!", "\u00e9t\u00e9"},
      {R"(\d+)", "n\u0663\u0664", "\u0663\u0664"},  // digits of every script, hence [0-9] for ASCII ones
      {R"(a\sb)", "a\u00a0b", "a\u00a0b"},
      {R"((?i)STRASSE|ÉTÉ)", "\u00c9t\u00e9", "\u00c9t\u00e9"},
      {R"(^a$)", "a", "a"},
      {R"(^a$)", "a\n", "(none)"},  // "$" is the very end only
      {R"(.)", "\u00e9", "\u00e9"},     // a character, not a byte
  };
  for (const Case& c : cases) EXPECT_EQ(found(Pattern(c.pattern, "test"), c.subject), c.want) << c.pattern;
}

TEST(Regex, EachTakesMatchesLeftToRightAndStepsOverEmptyOnesByCharacter) {
  const auto all = [](const Pattern& p, std::string_view s, std::size_t stop_after = 100) {
    std::vector<std::string> out;
    p.each(s, [&](const Match& m) {
      out.emplace_back(m.group(0).of(s));
      return out.size() < stop_after;
    });
    return out;
  };
  EXPECT_EQ(all(Pattern("[0-9]+", "test"), "1 22 333"), (std::vector<std::string>{"1", "22", "333"}));
  EXPECT_EQ(all(Pattern("[0-9]+", "test"), "1 22 333", 2), (std::vector<std::string>{"1", "22"}));
  EXPECT_EQ(all(Pattern("aa", "test"), "aaaaa"), (std::vector<std::string>{"aa", "aa"}));  // no overlap
  // Empty matches at every character boundary, é (two bytes) stepped over whole, and at the end.
  EXPECT_EQ(all(Pattern("x*", "test"), "\u00e9x\u00e9"), (std::vector<std::string>{"", "x", "", ""}));
  EXPECT_TRUE(all(Pattern("[0-9]", "test"), "").empty());
  std::vector<std::size_t> starts;
  const auto note = [&](const Match& m) {
    starts.push_back(m.begin);
    return true;
  };
  Pattern("[0-9]", "test").each("1 2 3", note, 2);
  EXPECT_EQ(starts, (std::vector<std::size_t>{2, 4}));
}

TEST(Regex, MovedPatternsKeepOneOwner) {
  Pattern a("b+", "test");
  Pattern b(std::move(a));
  EXPECT_EQ(found(b, "abbc"), "bb");
  EXPECT_FALSE(a.search("abbc"));  // NOLINT(bugprone-use-after-move): the moved-from one matches nothing
  Pattern c("c", "test");
  c = std::move(b);  // frees c's own code
  EXPECT_EQ(found(c, "abbc"), "bb");
  std::vector<Pattern> many;
  for (int i = 0; i < 20; ++i) many.emplace_back(std::to_string(i), "test");  // reallocation moves them
  EXPECT_EQ(found(many[17], "x17"), "17");
}

TEST(Regex, OnePatternServesManyThreadsAtOnce) {
  const Pattern p(R"(id=([0-9]+))", "test");
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string id = std::to_string(t * 100000 + i);
        const std::string subject = std::string(static_cast<std::size_t>(i % 7), ' ') + "id=" + id + ";";
        const auto m = p.search(subject);
        if (!m || m->group(1).of(subject) != id) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(Regex, RunawayBacktrackingCountsAsNoMatch) {
  // Nested quantifiers on a subject that almost matches: 2^64 ways to fail, so without the engine's
  // match limit this search would never end.
  const Pattern p(R"(^(\w+\s?)*$)", "test");
  const std::string subject = std::string(64, 'a') + "!";
  EXPECT_FALSE(p.search(subject));
  EXPECT_TRUE(p.search(std::string(64, 'a')));
}

TEST(RegexDeathTest, APatternTheEngineRefusesEndsTheProgramNamingIt) {
  EXPECT_DEATH(Pattern("([a-z", "valid rule"),
               R"(^valid rule: \(\[a-z: missing terminating \] for character class at offset 5)");
  EXPECT_DEATH(Pattern("(a)(b)(c)(d)", "valid pattern"),
               R"(^valid pattern: \(a\)\(b\)\(c\)\(d\): more than three capture groups at offset 12)");
}

}  // namespace
}  // namespace corvane::regex
