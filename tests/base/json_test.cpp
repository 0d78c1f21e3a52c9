/*
 * Pins down the exact bytes the JSON writers produce and what the parser and the typed getters
 * accept. Parsing gives an empty result for refused input, and the getters give an empty optional
 * for a missing key or a wrong type instead of converting the value.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::json {
namespace {

TEST(JsonCompact, SortsKeysEscapesAndReplacesInvalidUtf8) {
  Value v = {{"ok", true}, {"name", "a \"b\"\\\n</script>"}, {"bad", std::string("x\xff" "y")}};
  // Keys are sorted, so "bad" comes first although it was listed last. The lone byte 0xFF becomes
  // U+FFFD, the three bytes EF BF BD, and the slash in the script tag stays unescaped. The raw
  // literal is interrupted there because hex escapes have no effect inside one.
  EXPECT_EQ(compact(v), R"({"bad":"x)" "\xEF\xBF\xBD" R"(y","name":"a \"b\"\\\n</script>","ok":true})");
}

TEST(JsonCompact, OrderedKeepsInsertionOrderAndPrettyMatchesConfigFileForm) {
  Ordered v;
  v["z"] = 1;
  v["a"] = Ordered::array({1, 2});
  EXPECT_EQ(compact(v), R"({"z":1,"a":[1,2]})");
  EXPECT_EQ(pretty(v), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonParse, RefusesMalformedDeepAndInvalidUtf8Input) {
  EXPECT_TRUE(parse(R"({"a":[1,{"b":null}]})"));
  EXPECT_FALSE(parse("{"));
  EXPECT_FALSE(parse("{} x"));
  EXPECT_FALSE(parse("\"\xff\""));
  EXPECT_FALSE(parse(""));

  // Each open bracket is one level: 65 are refused and 64 accepted, so the default limit is
  // inclusive.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_FALSE(parse(deep));
  std::string ok(64, '[');
  ok += std::string(64, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_FALSE(parse("[[[1]]]", {.max_depth = 2}));

  // A very deep document fails quickly instead of exhausting the stack.
  std::string huge(1 << 20, '[');
  EXPECT_FALSE(parse(huge));
}

TEST(JsonParse, DuplicateKeysAreRefusedOnlyWhenAsked) {
  const std::string text = R"({"a":1,"b":{"a":2},"a":3})";
  auto lenient = parse(text);
  ASSERT_TRUE(lenient);
  // The later of the two outer "a" members wins, so the result is 3. The "a" inside "b" belongs to
  // another object and does not take part.
  EXPECT_EQ((*lenient)["a"], 3);
  EXPECT_FALSE(parse(text, {.reject_duplicate_keys = true}));
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])", {.reject_duplicate_keys = true}));
  EXPECT_TRUE(parse_ordered(R"({"b":1,"a":{"b":2}})", {.reject_duplicate_keys = true}));
}

TEST(JsonArguments, StrictTypes) {
  // 1.0 is stored as a floating-point number, so the integer getters refuse it although it is
  // whole. The value of "big" is 2^64 - 1: it fits get_u64, but get_i64 must return nothing rather
  // than wrap it to -1.
  const Value args = *parse(R"({"u":5,"neg":-1,"f":1.0,"half":1.5,"s":"5","b":true,"big":18446744073709551615})");
  EXPECT_EQ(get_u64(args, "u"), 5u);
  EXPECT_EQ(get_i64(args, "u"), 5);
  EXPECT_EQ(get_u64(args, "neg"), std::nullopt);
  EXPECT_EQ(get_i64(args, "neg"), -1);
  EXPECT_EQ(get_u64(args, "f"), std::nullopt);
  EXPECT_EQ(get_i64(args, "f"), std::nullopt);
  EXPECT_EQ(get_i64(args, "half"), std::nullopt);
  EXPECT_EQ(get_u64(args, "s"), std::nullopt);
  EXPECT_EQ(get_string(args, "s"), "5");
  EXPECT_EQ(get_string(args, "u"), std::nullopt);
  EXPECT_EQ(get_bool(args, "b"), true);
  EXPECT_EQ(get_bool(args, "u"), std::nullopt);
  EXPECT_EQ(get_u64(args, "big"), 18446744073709551615u);
  EXPECT_EQ(get_i64(args, "big"), std::nullopt);
  EXPECT_EQ(get_string(args, "missing"), std::nullopt);
  EXPECT_EQ(get_string(Value::array({"s"}), "s"), std::nullopt);
}

TEST(JsonStrings, TakesOnlyTopLevelStrings) {
  const auto list = Value::parse(R"([1,"a",null,["b"],"c",{"d":"e"},true,""])");
  // "b" and "e" sit inside nested containers and are left out, while the empty string counts as a
  // string and stays.
  EXPECT_THAT(strings(list.get_ref<const Value::array_t&>()), testing::ElementsAre("a", "c", ""));
  EXPECT_TRUE(strings({}).empty());
}

}  // namespace
}  // namespace corvane::json
