#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvane::json {
namespace {

TEST(JsonCompact, SortsKeysEscapesAndReplacesInvalidUtf8) {
  Value v = {{"ok", true}, {"name", "a \"b\"\\\n</script>"}, {"bad", std::string("x\xff" "y")}};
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
  EXPECT_EQ((*lenient)["a"], 3);
  EXPECT_FALSE(parse(text, {.reject_duplicate_keys = true}));
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])", {.reject_duplicate_keys = true}));
  EXPECT_TRUE(parse_ordered(R"({"b":1,"a":{"b":2}})", {.reject_duplicate_keys = true}));
}

TEST(JsonParse, BuildsWhatTheLibrarysOwnParserBuilds) {
  const std::vector<std::string> texts = {
      "null", "true", " false ", "0", "-1", "18446744073709551615", "-9223372036854775808", "1.5", "-0.0", "1e300",
      R"("a\u00e9\ud83d\ude00\n")", "[]", "{}", R"([1,[2,[3,{}]],{"x":[]}])",
      R"({"b":{"z":1,"a":[true,null]},"a":"x","":0})", R"({"k":1,"j":2,"k":3})", R"([{"a":1},{"a":{"a":2}}])"};
  for (const std::string& t : texts) {
    const auto v = parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(*v, Value::parse(t)) << t;
    EXPECT_EQ(compact(*v), Value::parse(t).dump()) << t;
    const auto o = parse_ordered(t);
    ASSERT_TRUE(o) << t;
    // Declaration order survives, and a key given twice keeps its first place and its last value.
    EXPECT_EQ(compact(*o), Ordered::parse(t).dump()) << t;
  }
}

TEST(JsonToValue, SortsEveryObjectAndPrintsAsTheTextRoundTripWould) {
  Ordered o = Ordered::object();
  o["z"] = Ordered{{"y", 1}, {"b", Ordered::array({Ordered{{"d", -2}, {"c", 1.25}}, nullptr})}};
  o["a"] = std::string("bad \xff byte");
  o["m"] = 18446744073709551615u;
  o["f"] = 0.1;
  o["n"] = std::numeric_limits<double>::quiet_NaN();
  const Value v = to_value(o);
  EXPECT_EQ(compact(v), compact(*parse(compact(o))));
  EXPECT_EQ(compact(v), R"({"a":"bad )" "\xEF\xBF\xBD" R"( byte","f":0.1,"m":18446744073709551615,"n":null,)"
                        R"("z":{"b":[{"c":1.25,"d":-2},null],"y":1}})");
  EXPECT_EQ(compact(to_value(Ordered(nullptr))), "null");
  EXPECT_EQ(compact(to_value(Ordered::array())), "[]");
}

// compact_to must give compact()'s text exactly: replies that carry secrets are written with it.
TEST(JsonCompactTo, WritesExactlyWhatCompactWrites) {
  const auto pieces = [](const Value& v) {
    std::string out;
    compact_to(v, [&](std::string_view piece) { out += piece; });
    return out;
  };
  const Value fixed = {{"ok", true},
                       {"values", {{"cv://a/b", "p\"w\\d\b\f\n\r\t\x01\x1f\x7f</\u00e9\U0001F600"}, {"n", nullptr}}},
                       {"list", {1, -2, 3.5, 1e300, 18446744073709551615u, false, Value::array(), Value::object()}},
                       {"bad", std::string("\xe2\x82 \xf0\x9f\x98 \xc0\xaf \xed\xa0\x80 \xff\x80 \xe2\x82")},
                       {std::string("key\x01\xff"), "v"}};
  EXPECT_EQ(pieces(fixed), compact(fixed));
  // Random strings from bytes that stress the escapes and the UTF-8 decoder.
  const std::string alphabet = std::string("ab\"\\/\b\f\n\r\t\x00\x01\x1f\x7f", 14) +
                               "\xc2\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x80\xbf\xc0\xc1\xe0\xed\xf4\xf5\xff";
  std::mt19937 random(20240917);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const std::size_t n = random() % 24;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[random() % alphabet.size()];
    const Value v = {{s, s}, {"list", {s}}};
    ASSERT_EQ(pieces(v), compact(v)) << testing::PrintToString(s);
  }
}

TEST(JsonArguments, StrictTypes) {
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
  EXPECT_THAT(strings(list.get_ref<const Value::array_t&>()), testing::ElementsAre("a", "c", ""));
  EXPECT_TRUE(strings({}).empty());
}

}  // namespace
}  // namespace corvane::json
