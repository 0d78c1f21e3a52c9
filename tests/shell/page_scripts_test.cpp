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

std::vector<std::string> texts(const std::deque<PageScripts::Waiting>& waiting) {
  std::vector<std::string> out;
  for (const auto& w : waiting) out.push_back(w.script);
  return out;
}

TEST_F(PageScriptsTest, ScriptsWaitForTheFirstLoadAndGoInTheirOrder) {
  EXPECT_FALSE(scripts.loaded());
  scripts.keep("alert", "first");
  scripts.keep("alert", "second");
  EXPECT_FALSE(scripts.loaded());
  EXPECT_EQ(texts(scripts.finish_first_load()), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(scripts.loaded());
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(PageScriptsTest, BeyondTheLimitTheOldestGoWithALineThatNamesTheWindowOnly) {
  const std::size_t extra = 3;
  for (std::size_t i = 0; i < PageScripts::kLimit + extra; ++i) scripts.keep("alert", "secret-script-" + std::to_string(i));
  const auto kept = texts(scripts.finish_first_load());
  ASSERT_EQ(kept.size(), PageScripts::kLimit);
  EXPECT_EQ(kept.front(), "secret-script-" + std::to_string(extra));
  EXPECT_EQ(kept.back(), "secret-script-" + std::to_string(PageScripts::kLimit + extra - 1));
  ASSERT_EQ(g_lines.size(), extra);
  EXPECT_EQ(g_lines[0], "shell: window alert: more than 64 scripts wait for its page to load; the oldest was dropped");
  for (const auto& line : g_lines) EXPECT_EQ(line.find("secret-script"), std::string::npos);
}

// A sender that waits for its scripts to have run (so as to keep only a few in the page) must hear
// of every one that never will, or it waits for ever.
TEST_F(PageScriptsTest, ScriptsThatNeverRunAreSettledAndThoseHandedBackAreNot) {
  std::vector<std::string> settled;
  auto keep = [&](PageScripts& queue, const std::string& name) {
    queue.keep("main", name, [&settled, name] { settled.push_back(name); });
  };
  for (std::size_t i = 0; i < PageScripts::kLimit + 2; ++i) keep(scripts, "s" + std::to_string(i));
  EXPECT_EQ(settled, (std::vector<std::string>{"s0", "s1"}));  // dropped

  auto handed = scripts.finish_first_load();
  ASSERT_EQ(handed.size(), PageScripts::kLimit);
  EXPECT_TRUE(handed.front().settled);
  EXPECT_EQ(settled.size(), 2u);  // the caller settles these once the page has run them

  PageScripts closing;
  keep(closing, "a");
  keep(closing, "b");
  closing.abandon();
  EXPECT_EQ(settled, (std::vector<std::string>{"s0", "s1", "a", "b"}));
  closing.abandon();
  EXPECT_EQ(settled.size(), 4u);
}

}  // namespace
}  // namespace corvane::shell
