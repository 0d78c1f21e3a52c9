/*
 * Checks that a token spells each random byte as two lowercase hex digits: 12 bytes give 24
 * characters, and 0 give none.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace corvane::random {
namespace {

TEST(Token, IsRandomLowercaseHex) {
  const std::string a = token(12);
  const std::string b = token(12);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{24}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(token(32), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(token(0), "");
}

}  // namespace
}  // namespace corvane::random
