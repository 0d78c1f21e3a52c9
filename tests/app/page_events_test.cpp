/*
 * Checks how page events become scripts and how those scripts reach the page of the window
 * labelled main. The script builder is compared as plain text. The delivery tests use a fake shell
 * that logs window operations and scripts, and they drain it before reading results unless the
 * call already ran on the UI thread or the loop has stopped. The fixture opens the window on
 * request, so a missing, hidden or minimised window can be tested too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/page_events.h"
#include "base/runtime.h"
#include "shell/fake/fake_shell.h"

namespace corvane {
namespace {

using shell::FakeShell;

class PageEvents : public ::testing::Test {
 protected:
  void open_main(bool visible = true) {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.width = 1240;
    spec.height = 820;
    spec.visible = visible;
    // The window is created on the UI thread and the log cleared afterwards, so tests that compare
    // the whole log see just what their own calls caused.
    fake.run_sync([&] { fake.create_window(spec); });
    fake.clear_log();
  }

  // App is built from the shell and the runtime, so both are declared before it and outlive it.
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
};

TEST(EventScript, PlainAndDetailForms) {
  EXPECT_EQ(event_script(events::kLock), "window.dispatchEvent(new Event('corvane:lock'));");
  // The detail is given as ok, then name, but comes out with name first because keys are sorted.
  // Exact text comparison depends on this.
  EXPECT_EQ(event_script(events::kDownloadFinished, {{"ok", true}, {"name", "a b.txt"}}),
            R"(window.dispatchEvent(new CustomEvent('corvane:download-finished',{detail:{"name":"a b.txt","ok":true}}));)");
}

TEST(EventScript, DetailStringsStayInsideTheJsonLiteral) {
  // Quotes, apostrophes, backslashes, line breaks and a closing script tag all travel escaped by the
  // JSON rules; nested objects keep their keys sorted.
  const std::string tricky = "q\"a'b\\c\nd\re</script>\u2028";
  const std::string script = event_script("corvane:x", {{"z", {{"b", 1}, {"a", 2}}}, {"s", tricky}});
  EXPECT_EQ(script,
            "window.dispatchEvent(new CustomEvent('corvane:x',{detail:{\"s\":\"q\\\"a'b\\\\c\\nd\\re</script>\u2028\","
            "\"z\":{\"a\":2,\"b\":1}}}));");
  // Invalid UTF-8 from outside never throws.
  EXPECT_NO_THROW(event_script("corvane:x", {{"s", std::string("\xc3")}}));
}

TEST_F(PageEvents, EvalCheckedNeedsTheMainWindow) {
  shell::WindowSpec alert;
  alert.label = "alert";
  fake.run_sync([&] { fake.create_window(alert); });
  EXPECT_FALSE(eval_checked(app, "1;"));
  fake.drain();
  EXPECT_TRUE(fake.scripts("alert").empty());

  open_main();
  EXPECT_TRUE(eval_checked(app, "2;"));
  fake.drain();
  EXPECT_EQ(fake.scripts("main"), std::vector<std::string>{"2;"});
}

TEST_F(PageEvents, NotifyOnTheUiThreadHasDispatchedWhenItReturns) {
  open_main();
  std::vector<std::string> seen;
  fake.run_sync([&] {
    notify_page(app, "corvane:ssh-request", {{"id", "1"}}, false);
    // Read inside the same UI task: had the event been queued behind it, the list would still be
    // empty here.
    seen = fake.scripts("main");
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"(window.dispatchEvent(new CustomEvent('corvane:ssh-request',{detail:{"id":"1"}}));)");
}

TEST_F(PageEvents, ShowUnminimisesShowsFocusesAndAsksForAttentionBeforeTheEvent) {
  open_main(/*visible=*/false);
  // 900 by 700 differs from the 1240 by 820 of the opened window, so an unwanted resize would show
  // in the state as well as in the log.
  fake.set_state("main", {.visible = false, .minimized = true, .width = 900, .height = 700});
  notify_page(app, "corvane:cli-request", {{"id", "x"}}, true);
  fake.drain();
  const auto log = fake.log();
  const std::vector<FakeShell::Op> expected = {
      {"unminimize", "main", ""},
      {"show", "main", ""},
      {"focus", "main", ""},
      {"attention", "main", "critical"},
      {"eval", "main", R"(window.dispatchEvent(new CustomEvent('corvane:cli-request',{detail:{"id":"x"}}));)"},
  };
  EXPECT_EQ(log, expected);
  auto state = fake.window_state("main");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->minimized);
  EXPECT_EQ(state->width, 900);  // the size is kept
}

TEST_F(PageEvents, WithoutShowAHiddenWindowStaysHiddenAndStillGetsTheEvent) {
  open_main(/*visible=*/false);
  notify_page(app, "corvane:shield", {{"a", 1}}, false);
  fake.drain();
  ASSERT_EQ(fake.log().size(), 1u);
  EXPECT_EQ(fake.log()[0].op, "eval");
  EXPECT_FALSE(fake.window_state("main")->visible);
}

TEST_F(PageEvents, NoMainWindowMeansNothingHappens) {
  notify_page(app, "corvane:shield", {{"a", 1}}, true);
  fake.drain();
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(PageEvents, AfterTheLoopEndsRequestsAreDroppedQuietly) {
  open_main();
  fake.stop();
  // The window still exists, so the false result comes from the stopped loop.
  EXPECT_FALSE(eval_checked(app, "1;"));
  notify_page(app, "corvane:shield", {}, true);
  EXPECT_TRUE(fake.scripts("main").empty());
}

// Events posted from one thread reach the page in the order they were posted, whatever other
// threads do at the same time.
TEST_F(PageEvents, PerThreadOrderHoldsAcrossThreads) {
  open_main();
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the other captures
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round sends 3i, 3i+1 and 3i+2, so one thread counts from 0 to 1499 without gaps.
        // Mixing both calls shows that they share one order.
        notify_page(app, "corvane:seq", {{"t", t}, {"i", 3 * i}}, false);
        notify_page(app, "corvane:seq", {{"t", t}, {"i", 3 * i + 1}}, false);
        eval_checked(app, "seq(" + std::to_string(t) + "," + std::to_string(3 * i + 2) + ");");
      }
    });
  }
  for (auto& th : threads) th.join();
  fake.drain();

  // Starting at -1 makes 0 the first accepted number; a lost, repeated or swapped event then
  // breaks the +1 step.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  for (const auto& script : fake.scripts("main")) {
    int t = -1;
    int i = -1;
    if (script.rfind("seq(", 0) == 0) {
      ASSERT_EQ(std::sscanf(script.c_str(), "seq(%d,%d);", &t, &i), 2);
    } else {
      const std::string prefix = "window.dispatchEvent(new CustomEvent('corvane:seq',{detail:";
      ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
      // The 4 characters cut from the end are the closing "}));" after the JSON detail.
      auto detail = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 4));
      t = detail["t"];
      i = detail["i"];
    }
    ASSERT_EQ(i, last[t] + 1) << "thread " << t;
    last[t] = i;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRounds * 3);
}

}  // namespace
}  // namespace corvane
