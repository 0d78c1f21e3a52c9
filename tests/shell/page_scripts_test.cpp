/*
 * Checks how scripts meant for a window are held back until its page has first loaded, then handed
 * over in the order they came. Log lines go through a global sink into one shared list, which is
 * emptied before each test, so a test can check both the scripts and what was logged about them.
 */
#include "shell/page_scripts.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace corvane::shell {
namespace {

std::vector<std::string> g_lines;

void record(log::Level, std::string_view module, std::string_view text) {
  g_lines.push_back(std::string(module) + ": " + std::string(text));
}

class PageScriptsTest : public testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    log::set_sink(&record);
  }
  void TearDown() override { log::set_sink(nullptr); }

  PageScripts scripts;
};

TEST_F(PageScriptsTest, ScriptsWaitForTheFirstLoadAndGoInTheirOrder) {
  EXPECT_FALSE(scripts.loaded());
  scripts.keep("alert", "first");
  scripts.keep("alert", "second");
  EXPECT_FALSE(scripts.loaded());
  EXPECT_EQ(scripts.finish_first_load(), (std::deque<std::string>{"first", "second"}));
  EXPECT_TRUE(scripts.loaded());
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(PageScriptsTest, BeyondTheLimitTheOldestGoWithALineThatNamesTheWindowOnly) {
  const std::size_t extra = 3;
  // The indices run from 0 to kLimit + 2, so 0, 1 and 2 are pushed out: the front is then index 3,
  // and each drop has logged one line.
  for (std::size_t i = 0; i < PageScripts::kLimit + extra; ++i) scripts.keep("alert", "secret-script-" + std::to_string(i));
  const auto kept = scripts.finish_first_load();
  ASSERT_EQ(kept.size(), PageScripts::kLimit);
  EXPECT_EQ(kept.front(), "secret-script-" + std::to_string(extra));
  EXPECT_EQ(kept.back(), "secret-script-" + std::to_string(PageScripts::kLimit + extra - 1));
  ASSERT_EQ(g_lines.size(), extra);
  EXPECT_EQ(g_lines[0], "shell: window alert: more than 64 scripts wait for its page to load; the oldest was dropped");
  for (const auto& line : g_lines) EXPECT_EQ(line.find("secret-script"), std::string::npos);
}

}  // namespace
}  // namespace corvane::shell
