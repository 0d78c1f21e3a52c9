#include "app/watchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace corvane::watchers
