/*
 * Checks how start-up code reacts to arguments, a second start, a reopen and an exit, using a fake
 * shell that logs the window operations asked of it. The fixture creates a hidden main window and
 * then empties the log, so a test sees just what its own events caused. The event tests register
 * the handler under test with the shell, raise the event, and compare the log or the clipboard
 * text with what is expected.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/clipboard.h"
#include "shield/clipboard.h"
#include "app/main_window.h"
#include "shell/fake/fake_shell.h"

namespace corvane {
namespace {

using shell::FakeShell;
using shell::RunEvent;

shell::WindowSpec window(std::string label, std::string url, bool visible = true) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.width = 900;
  spec.height = 700;
  spec.visible = visible;
  return spec;
}

TEST(Startup, HiddenIsOneWholeCaseSensitiveArgument) {
  const struct {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"corvane"}, false},
      {{"corvane", "--hidden"}, true},
      {{"corvane", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},  // the program's own path counts too
      {{"corvane", "--Hidden"}, false},
      {{"corvane", "--hidden=1"}, false},
      {{"corvane", "-hidden"}, false},
      {{"corvane", " --hidden"}, false},
      {{"corvane", "--hidden "}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden_requested(c.args), c.hidden) << ::testing::PrintToString(c.args);
}

class StartupShell : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.run_sync([&] {
      shell_.create_window(window("main", "/index.html", false));
    });
    // Drops the entries left by creating the window; the exact log comparisons in the tests would
    // otherwise include them.
    shell_.clear_log();
  }
  FakeShell shell_;
  runtime::Runtime runtime_{1};
  // Members are built in declaration order, so shell_ and runtime_ have to stay above app_, which
  // is built from them.
  App app_{shell_, runtime_};
};

TEST_F(StartupShell, SecondStartShowsTheMainWindowAtItsSize) {
  // The handler ignores the second process's arguments, so the --hidden passed below does not keep
  // the window hidden.
  shell_.on_second_instance([&](std::vector<std::string>, std::string) { on_second_instance(app_); });
  shell_.second_instance({"corvane", "--hidden"}, "/");
  const std::vector<FakeShell::Op> expected = {{"unminimize", "main", ""}, {"show", "main", ""}, {"focus", "main", ""}};
  EXPECT_EQ(shell_.log(), expected);
  EXPECT_EQ(shell_.window_state("main")->width, 900);
}

TEST_F(StartupShell, ReopenShowsOnlyWhenNoWindowIsVisible) {
  shell_.on_run_event([&](RunEvent e) { on_run_event(app_, e); });
  shell_.raise(RunEvent::Reopen);
  EXPECT_EQ(shell_.log().size(), 3u);
  shell_.clear_log();
  shell_.raise(RunEvent::Reopen);  // now visible
  EXPECT_TRUE(shell_.log().empty());
  shell_.run_sync([&] { shell_.create_window(window("alert", "/desktop-alert.html")); });
  // With main hidden again the alert is the one visible window, which is enough to stop Reopen
  // from showing main.
  shell_.run_sync([&] { shell_.hide("main"); });
  shell_.clear_log();
  shell_.raise(RunEvent::Reopen);  // the alert is visible
  EXPECT_TRUE(shell_.log().empty());
}

TEST_F(StartupShell, ExitEventsTakeOurSecretOffTheClipboardAndTouchNoWindow) {
  platform::RecordingClipboard clip;
  shell_.on_run_event([&](RunEvent e) { on_run_event(app_, e); });
  // Before the application state exists there is no clipboard owner: nothing happens.
  shell_.raise(RunEvent::Exit);
  EXPECT_TRUE(shell_.log().empty());

  StateRegistry registry;
  auto state = std::make_unique<AppState>();
  state->clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
  ASSERT_TRUE(state->clipboard->copy("s3cret", 300).ok());
  registry.put(std::move(state));
  // Until here app_ had no registry, which is the situation the first Exit above covers.
  app_.registry = &registry;

  shell_.raise(RunEvent::ExitRequested);
  EXPECT_EQ(clip.content().text, "") << "our secret was taken off";
  // The clipboard now holds text that was not copied through the state, so the second exit event
  // must leave it.
  clip.put_text("the user's own text");
  shell_.raise(RunEvent::Exit);
  EXPECT_EQ(clip.content().text, "the user's own text") << "another program's text stays";
  EXPECT_TRUE(shell_.log().empty());
}

}  // namespace
}  // namespace corvane
