/*
 * Checks how browser_host_origin picks an extension's origin out of a command line. One table
 * pairs argument lists with the expected result, where nullopt means no usable origin. The rows
 * fix the order of the search: entry 0 is skipped, arguments without the exact lower-case prefix
 * are passed over, and the first one that has it settles the answer, good or bad.
 */
#include "browser/browser_host.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const std::string kA32 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kValid = "chrome-extension://" + kA32 + "/";

TEST(BrowserHostOrigin, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> origin;
  };
  // Holds each letter from a to p, the whole range an id may use; the rows with q, 0 and capital A
  // show letters and digits outside it being refused.
  const std::string mixed = "chrome-extension://abcdefghijklmnopponmlkjihgfedcba/";
  const Case cases[] = {
      {{"corvane", kValid}, kValid},
      {{"corvane", mixed}, mixed},
      {{"corvane", "--hidden", kValid, "x"}, kValid},
      // The browser passes the parent window as a further argument on some platforms.
      {{"corvane", kValid, "--parent-window=0"}, kValid},
      {{"corvane"}, std::nullopt},
      {{}, std::nullopt},
      // The program's own path is never looked at.
      {{kValid}, std::nullopt},
      {{"corvane", "chrome-extension://" + std::string(32, 'A') + "/"}, std::nullopt},
      {{"corvane", "chrome-extension://" + kA32}, std::nullopt},
      {{"corvane", kValid + "x"}, std::nullopt},
      {{"corvane", kValid + "/"}, std::nullopt},
      {{"corvane", "chrome-extension://" + std::string(31, 'a') + "/"}, std::nullopt},
      {{"corvane", "chrome-extension://" + std::string(33, 'a') + "/"}, std::nullopt},
      {{"corvane", "chrome-extension://" + std::string(31, 'a') + "q/"}, std::nullopt},
      {{"corvane", "chrome-extension://" + std::string(31, 'a') + "0/"}, std::nullopt},
      {{"corvane", "chrome-extension://"}, std::nullopt},
      {{"corvane", "Chrome-extension://" + kA32 + "/"}, std::nullopt},
      {{"corvane", " " + kValid}, std::nullopt},
      {{"corvane", std::string("chrome-extension://") + std::string(16, 'a') + std::string(1, '\0') +
                       std::string(15, 'a') + "/"},
       std::nullopt},
      // Only the first argument with the prefix counts.
      {{"corvane", "chrome-extension://bad/", kValid}, std::nullopt},
      {{"corvane", "moz-extension://" + kA32 + "/", kValid}, kValid},
      {{"corvane", kValid, "chrome-extension://" + std::string(32, 'b') + "/"}, kValid},
  };
  // The brackets mark where each argument begins and ends, so the row with a leading space prints
  // as "[corvane][ chrome-..." and can be told apart.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(browser_host_origin(c.args), c.origin) << shown;
  }
}

}  // namespace
}  // namespace corvane
