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

// The program before its state is registered, with its main window hidden.
struct Program {
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};

  Program() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    fake.run_sync([&] { fake.create_window(spec); });
  }
};

TEST(SystemLoop, RaisesTheChangeInTheHiddenMainWindowAndIsOffWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  const system_watch::Loop loop = system_loop(p.app);
  // Before the set-up routine registered the state there is nothing to read the setting from.
  EXPECT_FALSE(loop.watch_on());

  const nlohmann::json detail = {{"added", {"Example"}}, {"kind", "program"}};
  loop.reports.event(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:system-change", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);  // the page is told; the window is not shown
}

TEST(ClipboardLoop, RaisesFindingsInTheHiddenMainWindowAndWatchesNothingWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  const clipboard_watch::Loop loop = clipboard_loop(p.app);
  const settings::Settings s = loop.settings();
  EXPECT_FALSE(s.clipboardShield || s.linkCheck);
  EXPECT_EQ(loop.owner(), nullptr);

  const nlohmann::json detail = {{"autoClear", false}, {"finding", {{"kind", "card_number"}}}};
  loop.reports.event(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:shield", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

TEST(EnvironmentLoop, RaisesTheShareEventInTheHiddenMainWindowAndEndsWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  const environment::Loop loop = environment_loop(p.app);
  // Without the application state the watcher has no flag to set: its loop ends.
  EXPECT_FALSE(loop.shared().has_value());

  const nlohmann::json detail = {{"reasons", {"OBS Studio (obs)"}}, {"sharing", true}};
  loop.reports.share(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:screen-share", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

// The OS names of the watcher threads, in the order the set-up routine starts them.
const std::vector<std::string> kStartOrder = {"cv-shield-clip", "cv-shield-env", "cv-net-watch", "cv-sys-watch",
                                              "cv-usb-watch"};

TEST(StartAll, StartsEveryWatcherInOrderAndGoesOnPastOneThatCannotStart) {
  Program p;
  // No watcher fails, then each one in turn.
  for (std::size_t failing = 0; failing <= kStartOrder.size(); ++failing) {
    std::vector<std::string> asked;
    std::vector<std::string> started;
    start_all(p.app, [&](std::string name, std::function<void()>) {
      asked.push_back(name);
      if (asked.size() == failing + 1) return false;
      started.push_back(name);
      return true;
    });
    EXPECT_EQ(asked, kStartOrder);
    std::vector<std::string> expected = kStartOrder;
    if (failing < kStartOrder.size()) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(failing));
    EXPECT_EQ(started, expected) << "failing " << failing;
  }
}

TEST(WatcherLoops, NetworkAndDriveReportsReachTheHiddenMainWindowAndAreOffWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  const network_watch::Loop network = network_loop(p.app);
  const usb_watch::Loop usb = usb_loop(p.app);
  EXPECT_FALSE(network.watch_on());
  EXPECT_FALSE(usb.protection_on());

  const json::Value from_network = {{"finding", {{"kind", "tor"}}}};
  const json::Value from_usb = {{"finding", {{"kind", "usb_risky_files"}}}};
  network.reports.event(from_network);
  usb.reports.event(from_usb);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:shield", from_network),
                                                         event_script("corvane:shield", from_usb)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

}  // namespace
}  // namespace corvane::watchers
