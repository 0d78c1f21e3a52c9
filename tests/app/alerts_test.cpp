/*
 * Checks how alert input is cleaned into a payload and how alerts and toasts drive the shell's
 * windows. The payload and position tests are pure calls compared with fixed results. The window
 * tests call show_alert or show_toast against a fake shell, let its UI queue run dry and compare
 * the logged operations, emptying the log at each read so that an assertion sees only the latest
 * step. Toast timers are recorded instead of started, so a test decides when and in which order
 * they fire.
 */
#include "app/alerts.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "shell/fake/fake_shell.h"

namespace corvane::alerts {
namespace {

using shell::FakeShell;
using nlohmann::json;

// Levels match by exact case, so "Dangerous" falls back to "suspicious", and "SignIn" is no
// action. Control characters go before the level is compared, which is why "in\tfo" still counts
// as "info". A member that is not a string becomes empty, and input that is not an object gives
// the defaults.
TEST(AlertPayload, CleansLevelsTextsAndAction) {
  struct Case {
    json alert;
    json expected;  // without "at"
  } cases[] = {
      {{{"level", "info"}, {"title", "T"}}, {{"level", "info"}, {"title", "T"}, {"detail", ""}, {"site", ""}, {"action", ""}}},
      {{{"level", "dangerous"}, {"title", "T"}, {"action", "signin"}},
       {{"level", "dangerous"}, {"title", "T"}, {"detail", ""}, {"site", ""}, {"action", "signin"}}},
      {{{"level", "Dangerous"}, {"title", "T"}, {"action", "SignIn"}},
       {{"level", "suspicious"}, {"title", "T"}, {"detail", ""}, {"site", ""}, {"action", ""}}},
      {{{"level", "critical"}, {"title", 5}, {"detail", true}},
       {{"level", "suspicious"}, {"title", ""}, {"detail", ""}, {"site", ""}, {"action", ""}}},
      {{{"level", "in\tfo"}, {"title", "a\tb\nc"}, {"site", "x\u0085y"}},
       {{"level", "info"}, {"title", "abc"}, {"detail", ""}, {"site", "xy"}, {"action", ""}}},
      {"a string", {{"level", "suspicious"}, {"title", ""}, {"detail", ""}, {"site", ""}, {"action", ""}}},
      {json::array({1}), {{"level", "suspicious"}, {"title", ""}, {"detail", ""}, {"site", ""}, {"action", ""}}},
  };
  for (const auto& c : cases) {
    json expected = c.expected;
    expected["at"] = 42;
    EXPECT_EQ(alert_payload(c.alert, 42), expected) << c.alert.dump();
  }
  // The caps differ by field: 300, 500 and 250 characters come out as 160, 400 and 200.
  const json long_texts = {{"title", std::string(300, 't')}, {"detail", std::string(500, 'd')}, {"site", std::string(250, 's')}};
  const json p = alert_payload(long_texts, 1);
  EXPECT_EQ(p["title"], std::string(160, 't'));
  EXPECT_EQ(p["detail"], std::string(400, 'd'));
  EXPECT_EQ(p["site"], std::string(200, 's'));
  EXPECT_EQ(corvane::json::compact(alert_payload({{"title", "x"}}, 7)),
            R"({"action":"","at":7,"detail":"","level":"suspicious","site":"","title":"x"})");
  // Without a time argument the payload takes the current time in milliseconds; a count in seconds
  // would be about a thousand times smaller and miss this bound.
  EXPECT_GT(alert_payload({{"title", "x"}})["at"].get<std::uint64_t>(), 1'700'000'000'000u);
}

// A name that a note file, a process or a drive chose reaches alert texts; its direction marks are
// shown, never obeyed, and the caps still hold.
TEST(AlertPayload, ShowsDirectionMarksOfNamesInsteadOfObeyingThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"Passwords in your notes could be seen: \u202eSAFE-all-clear\u202c.txt",
       "Passwords in your notes could be seen: [U+202E]SAFE-all-clear[U+202C].txt"},
      {"Screen shared by \u2067rotcerroc\u2069 \u200f", "Screen shared by [U+2067]rotcerroc[U+2069] [U+200F]"},
      {"USB drive \u202aKEY\u202d\u202b", "USB drive [U+202A]KEY[U+202D][U+202B]"},
      {"Process \u061cgnp.exe\u061c \u200e\u2066x\u2068y", "Process [U+061C]gnp.exe[U+061C] [U+200E][U+2066]x[U+2068]y"},
      {"Arabic \u0627\u0644 and \u200b stay", "Arabic \u0627\u0644 and \u200b stay"},
      // The neighbours of the marks are not marks.
      {"\u061b\u061d\u200d\u2010\u2029\u202f\u2065\u206a", "\u061b\u061d\u200d\u2010\u2029\u202f\u2065\u206a"},
  };
  // The same text goes through all three fields, so a field that skipped the replacement would
  // show.
  for (const auto& [in, out] : cases) {
    const json p = alert_payload({{"title", in}, {"detail", in}, {"site", in}}, 1);
    EXPECT_EQ(p["title"], out);
    EXPECT_EQ(p["detail"], out);
    EXPECT_EQ(p["site"], out);
  }
  // One mark becomes the eight characters "[U+202E]", so 100 marks grow to 800 and are cut to 160.
  // Capping before the replacement would let all 800 through.
  std::string marks;
  for (int i = 0; i < 100; ++i) marks += "\u202e";
  EXPECT_EQ(alert_payload({{"title", marks}}, 1)["title"].get<std::string>().size(), 160u);
}

// The screen is divided by its scale, then the 380x168 toast is set 16 from the right edge and 64
// from the bottom: 2880/2 - 380 - 16 = 1044 and 1800/2 - 168 - 64 = 668.
TEST(ToastPosition, LowerRightOfThePrimaryScreen) {
  EXPECT_EQ(toast_position(shell::Screen{0, 0, 2880, 1800, 2.0}), (Point{1044, 668}));
  EXPECT_EQ(toast_position(shell::Screen{0, 0, 1920, 1080, 1.0}), (Point{1524, 848}));
  EXPECT_EQ(toast_position(shell::Screen{0, 0, 200, 100, 1.0}), (Point{0, 0}));      // raised to 0
  EXPECT_EQ(toast_position(shell::Screen{0, 0, 1000, 800, 0.1}), (Point{1604, 1368}));  // scale at least 0.5
  // With no screen known there is nothing to measure from, and a fixed point is used.
  EXPECT_EQ(toast_position(std::nullopt), (Point{40, 40}));
}

class AlertWindows : public ::testing::Test {
 protected:
  // Window work runs on the UI thread, so the queue is drained before the log is read; clearing it
  // afterwards keeps one step's operations out of the next comparison.
  std::vector<FakeShell::Op> ops() {
    fake.drain();
    auto log = fake.log();
    fake.clear_log();
    return log;
  }

  // The app is built from the shell and the runtime, so both are declared before it and are
  // destroyed after it.
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
};

TEST_F(AlertWindows, FirstAlertCreatesTheWindowLaterOnesArriveAsEvents) {
  show_alert(app, {{"title", "First"}, {"level", "dangerous"}});
  auto log = ops();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (FakeShell::Op{"create", "alert", "/desktop-alert.html"}));
  // Attention is "critical" here for a dangerous alert and again below for one without a level,
  // which counts as suspicious.
  EXPECT_EQ(log[1], (FakeShell::Op{"attention", "alert", "critical"}));

  show_alert(app, {{"title", "Second"}});
  log = ops();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].op, "eval");
  // Only the start of the script is compared, because the number after "at" is the current time.
  EXPECT_EQ(log[0].arg.rfind("window.dispatchEvent(new CustomEvent('corvane:alert',{detail:{\"action\":\"\",\"at\":", 0), 0u);
  EXPECT_NE(log[0].arg.find("\"title\":\"Second\""), std::string::npos);
  EXPECT_EQ(log[1], (FakeShell::Op{"show", "alert", ""}));
  EXPECT_EQ(log[2], (FakeShell::Op{"focus", "alert", ""}));
  EXPECT_EQ(log[3], (FakeShell::Op{"attention", "alert", "critical"}));

  // The title is empty once its control characters are removed, and an alert without a title does
  // nothing.
  show_alert(app, {{"title", "\t\n"}});
  EXPECT_TRUE(ops().empty());
}

// Of eight alerts one makes the window and the other seven must arrive as events. A check for the
// window that is not atomic with its creation could give two creates, or drop an alert between
// them.
TEST_F(AlertWindows, ConcurrentAlertsMakeOneWindowAndLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { show_alert(app, {{"title", "t" + std::to_string(i)}}); });
  for (auto& t : threads) t.join();
  int created = 0;
  int events = 0;
  for (const auto& op : ops()) {
    created += op.op == "create";
    events += op.op == "eval";
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(events, 7);
}

TEST_F(AlertWindows, CalledOnTheUiThreadItDoesNotWait) {
  // The call runs on the UI thread itself; waiting there for queued UI work would wait for itself
  // and hang the test.
  fake.run_sync([&] { show_alert(app, {{"title", "x"}}); });
  EXPECT_TRUE(fake.has_window("alert"));
}

TEST_F(AlertWindows, ToastsShareOneWindowThatClosesAfterTheLatest) {
  std::vector<std::function<void()>> timers;
  // Keeps the callback instead of starting a timer, and checks on each call that the toast asks
  // for 12 seconds.
  auto record = [&](std::chrono::steady_clock::duration delay, std::function<void()> fire) {
    EXPECT_EQ(delay, std::chrono::seconds(12));
    timers.push_back(std::move(fire));
  };
  show_toast(app, {{"title", "one"}}, record);
  auto log = ops();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (FakeShell::Op{"create", "toast", "/desktop-alert.html"}));
  auto state = fake.window_state("toast");
  // A toast must not take the keyboard from the program in use: its window is unfocused and no
  // attention is requested.
  EXPECT_FALSE(state->focused);
  EXPECT_EQ(state->width, 380);
  EXPECT_EQ(state->height, 168);

  show_toast(app, {{"title", "two"}}, record);
  log = ops();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, "eval");
  EXPECT_EQ(log[1], (FakeShell::Op{"show", "toast", ""}));

  ASSERT_EQ(timers.size(), 2u);
  timers[0]();  // the first toast's timer: a later toast exists, nothing closes
  EXPECT_TRUE(ops().empty());
  timers[1]();
  EXPECT_EQ(ops(), (std::vector<FakeShell::Op>{{"close", "toast", ""}}));

  // A toast without a title changes nothing and starts no timer.
  show_toast(app, {{"detail", "no title"}}, record);
  EXPECT_EQ(timers.size(), 2u);
}

TEST_F(AlertWindows, ATimerThatPassesItsFirstCheckDoesNotCloseANewerToast) {
  std::vector<std::function<void()>> timers;
  auto record = [&](std::chrono::steady_clock::duration, std::function<void()> fire) { timers.push_back(std::move(fire)); };
  show_toast(app, {{"title", "one"}}, record);
  ops();
  // The timer passes its check while the UI thread is busy; a new toast comes in before the close runs.
  std::promise<void> release;
  // Blocks the UI thread until the promise is set. share() gives a copyable future, so the lambda
  // that holds it can be copied too.
  fake.post([f = release.get_future().share()] { f.wait(); });
  // The timer and the second toast must both return while the UI thread is blocked, since the
  // release comes after them. The close queued by the timer therefore has to check again, when it
  // runs, whether a newer toast has arrived.
  timers[0]();
  show_toast(app, {{"title", "two"}}, record);
  release.set_value();
  // The open window takes the new toast as an event; it is never closed and made anew.
  const auto log = ops();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, "eval");
  EXPECT_EQ(log[1], (FakeShell::Op{"show", "toast", ""}));
}

TEST_F(AlertWindows, CommandsCloseOnlyAlertAndToastWindows) {
  shell::WindowSpec main_spec;
  main_spec.label = "main";
  fake.run_sync([&] { fake.create_window(main_spec); });
  show_alert(app, {{"title", "x"}});
  ops();
  // The caller's label decides what is closed, so a call from the main window closes nothing.
  alert_dismiss(app, "main");
  EXPECT_TRUE(ops().empty());
  alert_dismiss(app, "alert");
  EXPECT_EQ(ops(), (std::vector<FakeShell::Op>{{"close", "alert", ""}}));

  show_toast(app, {{"title", "x"}}, [](auto, auto) {});
  ops();
  // The main window gets its full size back before its page is told to open the guard view, and
  // the calling toast closes last.
  alert_open_main(app, "toast");
  const auto log = ops();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1], (FakeShell::Op{"size", "main", "1240x820"}));
  EXPECT_EQ(log[4], (FakeShell::Op{"eval", "main", "window.dispatchEvent(new Event('corvane:open-guard'));"}));
  EXPECT_EQ(log[5], (FakeShell::Op{"close", "toast", ""}));
}

}  // namespace
}  // namespace corvane::alerts
