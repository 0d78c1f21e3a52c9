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

TEST(SystemLoop, RaisesTheChangeInTheHiddenMainWindowAndIsOffWithoutState) {
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
  shell::WindowSpec spec;
  spec.label = "main";
  spec.visible = false;
  fake.run_sync([&] { fake.create_window(spec); });

  const system_watch::Loop loop = system_loop(app);
  // Before the set-up routine registered the state there is nothing to read the setting from.
  EXPECT_FALSE(loop.watch_on());

  const nlohmann::json detail = {{"added", {"Example"}}, {"kind", "program"}};
  loop.reports.event(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:system-change", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);  // the page is told; the window is not shown
}

TEST(ClipboardLoop, RaisesFindingsInTheHiddenMainWindowAndWatchesNothingWithoutState) {
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
  shell::WindowSpec spec;
  spec.label = "main";
  spec.visible = false;
  fake.run_sync([&] { fake.create_window(spec); });

  const clipboard_watch::Loop loop = clipboard_loop(app);
  const settings::Settings s = loop.settings();
  EXPECT_FALSE(s.clipboardShield || s.linkCheck);
  EXPECT_EQ(loop.owner(), nullptr);

  const nlohmann::json detail = {{"autoClear", false}, {"finding", {{"kind", "card_number"}}}};
  loop.reports.event(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:shield", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

TEST(StartAll, StartsEachWatcherInItsOrderWhenAnEarlierOneCannotStart) {
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
  std::vector<std::string> asked;
  start_all(app, [&](std::string name, std::function<void()>) {
    asked.push_back(std::move(name));
    return false;
  });
  EXPECT_THAT(asked, testing::ElementsAre("cv-shield-clip", "cv-sys-watch"));
}

}  // namespace
}  // namespace corvane::watchers
