#include "app/autotype_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/menus.h"
#include "shell/fake/fake_shell.h"
#include "support/tab_tool.h"

namespace corvane {
namespace {

using shell::FakeShell;
using Op = FakeShell::Op;

browser_watch::Desktop front_only(std::optional<browser_watch::FrontProcess> front, std::uint32_t own_pid = 1) {
  return browser_watch::Desktop{.front = [front] { return front; }, .script_tool = "", .own_pid = own_pid};
}

class AutoTypeShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<AppState>();
    state = s.get();
    registry.put(std::move(s));
    shell::WindowSpec spec;
    spec.label = "main";
    spec.width = 1240;
    spec.height = 820;
    fake.run_sync([&] { fake.create_window(spec); });
    fake.set_state("main", {.visible = false, .width = 900, .height = 700});
    fake.clear_log();
  }

  // Runs the program's action to its end, the UI-thread step included; what the shell saw.
  std::vector<Op> begin(browser_watch::Desktop desktop) {
    autotype_control::begin_auto_type(app, std::move(desktop)).get();
    fake.drain();
    auto log = fake.log();
    fake.clear_log();
    return log;
  }

  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  AppState* state = nullptr;
};

TEST_F(AutoTypeShortcut, ATargetIsToldToThePageWithoutShowingTheWindow) {
  const auto log = begin(front_only(browser_watch::FrontProcess{"gedit", "Gedit", 300, "a \"b\" \\ c", 0x2a}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].op, "eval");
  EXPECT_EQ(log[0].label, "main");
  // The detail keeps the target's own key order, token first.
  const std::string prefix = "window.dispatchEvent(new CustomEvent('corvane:auto-type',{detail:{\"token\":\"";
  ASSERT_TRUE(log[0].arg.starts_with(prefix)) << log[0].arg;
  const std::string token = log[0].arg.substr(prefix.size(), 24);
  EXPECT_EQ(log[0].arg, prefix + token + R"(","title":"a \"b\" \\ c","app":"gedit"}}));)");
  EXPECT_FALSE(fake.window_state("main")->visible);
  const auto taken = state->autotype.take(token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->handle, (autotype::Handle{"Gedit", 0x2a}));
}

TEST_F(AutoTypeShortcut, ABrowserTargetNamesItsSite) {
  test_support::TabTool tool;
  tool.put("url", "https://shop.a.b/");
  const auto log = begin(tool.desktop());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].arg.ends_with(R"(","title":"t","app":"chromium","site":"shop.a.b"}}));)")) << log[0].arg;
}

TEST_F(AutoTypeShortcut, FailuresShowTheMainWindowAtItsSizeOrNothingForOurOwnWindow) {
  const std::string kept = state->autotype.remember({"XTerm", 5}, "sh", "xterm", std::nullopt).token;

  EXPECT_TRUE(begin(front_only(browser_watch::FrontProcess{"corvane", "Corvane", 77, "Corvane", 4}, 77)).empty());

  const auto log = begin(front_only(std::nullopt));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (Op{"eval", "main",
                            "window.dispatchEvent(new CustomEvent('corvane:auto-type',"
                            "{detail:{\"error\":\"accessibility_required\"}}));"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), Op{"show", "main", ""}), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Op& o) { return o.op == "size"; }), 0);
  EXPECT_TRUE(fake.window_state("main")->visible);
  EXPECT_EQ(fake.window_state("main")->width, 900);
  EXPECT_TRUE(state->autotype.take(kept)) << "a failed capture stores nothing";
}

TEST_F(AutoTypeShortcut, NothingWithoutTheApplicationState) {
  StateRegistry empty;
  App bare{fake, rt, &empty};
  autotype_control::begin_auto_type(bare, front_only(std::nullopt)).get();
  fake.drain();
  EXPECT_TRUE(fake.log().empty());
}

}  // namespace
}  // namespace corvane
