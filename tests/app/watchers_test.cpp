#include "app/watchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/page_events.h"
#include "base/runtime.h"
#include "shell/fake/fake_shell.h"

namespace corvane::watchers {
namespace {

using shell::FakeShell;

// A program with its main window created hidden, as after a start with --hidden.
struct HiddenMain {
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
  HiddenMain() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    fake.run_sync([&] { fake.create_window(spec); });
  }
};

TEST(SystemLoop, RaisesTheChangeInTheHiddenMainWindowAndIsOffWithoutState) {
  HiddenMain program;
  FakeShell& fake = program.fake;
  App& app = program.app;

  const system_watch::Loop loop = system_loop(app);
  // Before the set-up routine registered the state there is nothing to read the setting from.
  EXPECT_FALSE(loop.watch_on());

  const nlohmann::json detail = {{"added", {"Example"}}, {"kind", "program"}};
  loop.reports.event(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:system-change", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);  // the page is told; the window is not shown
}

TEST(EnvironmentLoop, RaisesTheShareEventInTheHiddenMainWindowAndEndsWithoutState) {
  HiddenMain program;
  FakeShell& fake = program.fake;
  App& app = program.app;

  const environment::Loop loop = environment_loop(app);
  // Without the application state the watcher has no flag to set: its loop ends.
  EXPECT_FALSE(loop.shared().has_value());

  const nlohmann::json detail = {{"reasons", {"OBS Studio (obs)"}}, {"sharing", true}};
  loop.reports.share(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:screen-share", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

TEST(StartAll, StartsTheEnvironmentWatcherBeforeTheSystemWatcherAndSurvivesAFailure) {
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
  std::vector<std::string> asked;
  // A starter that cannot create any thread: each watcher is still asked for, in its order.
  start_all(app, [&](std::string name, std::function<void()>) {
    asked.push_back(std::move(name));
    return false;
  });
  EXPECT_THAT(asked, testing::ElementsAre("cv-shield-env", "cv-sys-watch"));
}

}  // namespace
}  // namespace corvane::watchers
