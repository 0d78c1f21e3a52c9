/*
 * Checks how the background watchers are joined to the application, and how their thread bodies
 * behave. The first tests build a loop from an App with no registered state: reading a setting
 * throws NoState, while a report still arrives as a script in the hidden main window. The start
 * routine is driven through a callback in place of thread creation. The last two tests call each
 * watcher's run function directly, with sources that count their calls and waits that return at
 * once; a sleep that returns false ends the run.
 */
#include "app/watchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/page_events.h"
#include "base/runtime.h"
#include "shell/fake/fake_shell.h"

namespace corvane::watchers {
namespace {

using shell::FakeShell;

// The program before its state is registered, with its main window hidden.
struct Program {
  // Members are built in this order and destroyed in reverse. App is given both the shell and the
  // runtime, so it comes last and goes first.
  FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};

  // No state is registered here, which the NoState checks rely on. The window is made up front
  // because reports are checked by the scripts it receives.
  Program() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    fake.run_sync([&] { fake.create_window(spec); });
  }
};

TEST(SystemLoop, RaisesTheChangeInTheHiddenMainWindowAndFailsWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  // Building the loop does not look the state up: this line succeeds, and the error comes when
  // watch_on is called.
  const system_watch::Loop loop = system_loop(p.app);
  // Before the set-up routine registered the state there is nothing to read the setting from.
  EXPECT_THROW(loop.watch_on(), NoState);

  const nlohmann::json detail = {{"added", {"Example"}}, {"kind", "program"}};
  loop.reports.event(detail);
  fake.drain();
  // ElementsAre compares the whole list, so the same script raised twice fails just as a missing
  // one does.
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:system-change", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);  // the page is told; the window is not shown
}

TEST(ClipboardLoop, RaisesFindingsInTheHiddenMainWindowAndFailsWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  const clipboard_watch::Loop loop = clipboard_loop(p.app);
  EXPECT_THROW(loop.settings(), NoState);
  EXPECT_THROW(loop.owner(), NoState);

  const nlohmann::json detail = {{"autoClear", false}, {"finding", {{"kind", "card_number"}}}};
  loop.reports.event(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:shield", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

TEST(EnvironmentLoop, RaisesTheShareEventInTheHiddenMainWindowAndFailsWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  const environment::Loop loop = environment_loop(p.app);
  // Without the application state the watcher has no flag to set: its pass fails.
  EXPECT_THROW(loop.shared(), NoState);

  const nlohmann::json detail = {{"reasons", {"OBS Studio (obs)"}}, {"sharing", true}};
  loop.reports.share(detail);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:screen-share", detail)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

// The OS names of the watcher threads, in the order the set-up routine starts them.
const std::vector<std::string> kStartOrder = {"cv-shield-clip", "cv-shield-env", "cv-browser-wch", "cv-net-watch", "cv-sys-watch",
                                              "cv-usb-watch"};

TEST(StartAll, StartsEveryWatcherInOrderAndGoesOnPastOneThatCannotStart) {
  Program p;
  // No watcher fails, then each one in turn.
  for (std::size_t failing = 0; failing <= kStartOrder.size(); ++failing) {
    // failing is a zero-based position in kStartOrder. Values 0 to 5 refuse that one watcher; 6
    // refuses none, because asked never reaches a seventh entry.
    std::vector<std::string> asked;
    std::vector<std::string> started;
    // The body is left unnamed and dropped, so nothing is run. Returning false tells start_all
    // that this thread could not be started.
    start_all(p.app, [&](std::string name, service::Body) {
      asked.push_back(name);
      if (asked.size() == failing + 1) return false;
      started.push_back(name);
      return true;
    });
    EXPECT_EQ(asked, kStartOrder);
    std::vector<std::string> expected = kStartOrder;
    // With failing at 2, "cv-browser-wch" is taken out and the other five must keep their order.
    // At 6 there is nothing to erase, and erasing end() would be undefined.
    if (failing < kStartOrder.size()) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(failing));
    EXPECT_EQ(started, expected) << "failing " << failing;
  }
}

TEST(WatcherLoops, NetworkAndDriveReportsReachTheHiddenMainWindowAndFailWithoutState) {
  Program p;
  FakeShell& fake = p.fake;
  const network_watch::Loop network = network_loop(p.app);
  const usb_watch::Loop usb = usb_loop(p.app);
  EXPECT_THROW(network.watch_on(), NoState);
  EXPECT_THROW(usb.protection_on(), NoState);

  const json::Value from_network = {{"finding", {{"kind", "tor"}}}};
  const json::Value from_usb = {{"finding", {{"kind", "usb_risky_files"}}}};
  network.reports.event(from_network);
  // Drive findings go through the nested shield reports, yet come out as the same corvane:shield
  // event as the network ones.
  usb.reports.shield.event(from_usb);
  fake.drain();
  EXPECT_THAT(fake.scripts("main"), testing::ElementsAre(event_script("corvane:shield", from_network),
                                                         event_script("corvane:shield", from_usb)));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

// Each watcher's thread body over a source that fails once: one warning line on standard error,
// naming the watcher and the failure, and the passes go on.
TEST(WatcherLoops, APassThatThrowsLeavesOneLineOnStandardErrorAndTheWatcherGoesOn) {
  struct Source {
    int calls = 0;
    int fail_at = 1;
    void operator()() {
      // The count rises before the comparison, so fail_at is one-based: 1 throws on the first
      // call, and later calls succeed because only an equal count throws.
      if (++calls == fail_at) throw std::runtime_error("the source went away");
    }
  };
  // Runs a watcher whose every pass calls the source, until its fourth wait, which is stopped.
  struct Case {
    std::string_view module;
    int fail_at;
    int calls;  // the source's calls by then
    std::function<void(Source&, const service::Sleep&)> run;
  };
  const Case cases[] = {
      {clipboard_watch::kPlan.module, 1, 3,
       [](Source& source, const service::Sleep& sleep) {
         clipboard_watch::Loop loop;
         loop.waits.sleep = sleep;
         // Default settings must leave this watcher switched on, because the owner is expected to
         // be asked on every pass.
         loop.settings = [] { return settings::Settings{}; };
         loop.owner = [&source]() -> std::shared_ptr<clipboard::SecretClipboard> {
           source();
           // Having no clipboard is a normal result, not a failure: these passes must add no
           // warning line.
           return nullptr;
         };
         clipboard_watch::run(loop);
       }},
      {environment::kPlan.module, 1, 3,
       [](Source& source, const service::Sleep& sleep) {
         // Shared carries a pointer to this flag, so it is declared before the loop and outlives
         // the run.
         std::atomic<bool> sharing{false};
         environment::Loop loop;
         loop.waits.sleep = sleep;
         loop.shared = [&sharing] {
           settings::Settings s;
           // The process list is the only source replaced here, so the Wi-Fi check is turned off
           // to keep the pass to it.
           s.wifiCheck = false;
           return environment::Loop::Shared{s, &sharing};
         };
         loop.sources.processes = [&source] {
           source();
           return std::vector<std::string>{};
         };
         environment::run(loop);
       }},
      {network_watch::kPlan.module, 1, 3,
       [](Source& source, const service::Sleep& sleep) {
         network_watch::Loop loop;
         loop.waits.sleep = sleep;
         loop.watch_on = [] { return true; };
         loop.snapshot = [&source] {
           source();
           return network::Snapshot{};
         };
         network_watch::run(loop);
       }},
      {system_watch::kPlan.module, 1, 3,
       [](Source& source, const service::Sleep& sleep) {
         system_watch::Loop loop;
         loop.waits.sleep = sleep;
         loop.watch_on = [] { return true; };
         loop.inventories.stamp = [&source] {
           source();
           return std::uint64_t{0};
         };
         loop.inventories.programs = [] { return std::vector<endpoint::Program>{}; };
         system_watch::run(loop);
       }},
      // The drive watcher lists once before its first wait: its first pass is the second call.
      {usb_watch::kPlan.module, 2, 4,
       [](Source& source, const service::Sleep& sleep) {
         usb_watch::Loop loop;
         loop.waits.sleep = sleep;
         loop.protection_on = [] { return true; };
         loop.drives = [&source] {
           source();
           return std::vector<usb::Volume>{};
         };
         usb_watch::run(loop);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module));
    Source source;
    source.fail_at = c.fail_at;
    int waits = 0;
    testing::internal::CaptureStderr();
    // Waits 1, 2 and 3 return true and the fourth returns false, which ends the run. A watcher
    // that waits before each pass makes 3 passes; the drive watcher's listing at start brings its
    // total to 4. The requested length is ignored, so no time is spent.
    c.run(source, [&waits](service::Clock::duration) { return ++waits < 4; });
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so a second warning or other output on standard error
    // fails the case.
    EXPECT_EQ(err, "corvane: warning: " + std::string(c.module) + ": a watch pass: the source went away\n");
    EXPECT_EQ(source.calls, c.calls);
    EXPECT_EQ(waits, 4);
  }
}

// Each watcher's thread body switched off: it reads no source, asks for no pause of its own and
// waits for the settings; once they switch it on, its next pass reads the source.
TEST(WatcherLoops, SwitchedOffEachWaitsForTheSettingsWithoutTouchingItsSource) {
  struct Case {
    std::string_view module;
    int listed;  // the source's calls before the first wait (the drive watcher lists at start)
    // The switch is passed by reference: the settings lambdas read it afresh on each call and see
    // it change while run is still going.
    std::function<void(const bool& on, int& calls, const service::Waits&)> run;
  };
  const Case cases[] = {
      {clipboard_watch::kPlan.module, 0,
       [](const bool& on, int& calls, const service::Waits& waits) {
         clipboard_watch::Loop loop;
         loop.waits = waits;
         loop.settings = [&on] {
           settings::Settings s;
           // Both settings follow the switch, so neither is left at a default that could keep the
           // watcher on.
           s.clipboardShield = s.linkCheck = on;
           return s;
         };
         loop.owner = [&calls]() -> std::shared_ptr<clipboard::SecretClipboard> {
           ++calls;
           return nullptr;
         };
         clipboard_watch::run(loop);
       }},
      {environment::kPlan.module, 0,
       [](const bool& on, int& calls, const service::Waits& waits) {
         std::atomic<bool> sharing{false};
         environment::Loop loop;
         loop.waits = waits;
         loop.shared = [&on, &sharing] {
           settings::Settings s;
           // Three settings are held off so that presentationAuto alone decides whether the
           // process list is wanted.
           s.stickyScan = s.blockCopyWhileSharing = s.wifiCheck = false;
           s.presentationAuto = on;
           return environment::Loop::Shared{s, &sharing};
         };
         loop.sources.processes = [&calls] {
           ++calls;
           return std::vector<std::string>{};
         };
         environment::run(loop);
       }},
      {network_watch::kPlan.module, 0,
       [](const bool& on, int& calls, const service::Waits& waits) {
         network_watch::Loop loop;
         loop.waits = waits;
         loop.watch_on = [&on] { return on; };
         loop.snapshot = [&calls] {
           ++calls;
           return network::Snapshot{};
         };
         network_watch::run(loop);
       }},
      {system_watch::kPlan.module, 0,
       [](const bool& on, int& calls, const service::Waits& waits) {
         system_watch::Loop loop;
         loop.waits = waits;
         loop.watch_on = [&on] { return on; };
         loop.inventories.stamp = [&calls] {
           ++calls;
           return std::uint64_t{0};
         };
         loop.inventories.programs = [] { return std::vector<endpoint::Program>{}; };
         system_watch::run(loop);
       }},
      {usb_watch::kPlan.module, 1,
       [](const bool& on, int& calls, const service::Waits& waits) {
         usb_watch::Loop loop;
         loop.waits = waits;
         loop.protection_on = [&on] { return on; };
         // This lambda also serves the listing made at start, which happens even with protection
         // off.
         loop.drives = [&calls] {
           ++calls;
           return std::vector<usb::Volume>{};
         };
         usb_watch::run(loop);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module));
    bool on = false;
    int calls = 0;
    int waited = 0;
    std::vector<service::Clock::duration> sleeps;
    service::Waits waits;
    // The first pause, then the one after the pass, which is stopped.
    waits.sleep = [&sleeps](service::Clock::duration d) {
      sleeps.push_back(d);
      return sleeps.size() < 2;
    };
    // Plays the part of the wait for settings. On the first call holds() is false, so the wait is
    // counted, the calls so far are checked and the switch is turned on; the second holds() reads
    // the new value and lets the watcher go on. A later call would return at once without
    // counting.
    waits.until = [&](const std::function<bool()>& holds) {
      if (holds()) return true;
      ++waited;
      EXPECT_EQ(calls, c.listed) << "a source was read while switched off";
      on = true;  // the settings change
      return holds();
    };
    c.run(on, calls, waits);
    EXPECT_EQ(waited, 1);
    EXPECT_EQ(sleeps.size(), 2u);
    // Exactly one pass reads the source: the total is 1 for the first four watchers and 2 for the
    // drive watcher.
    EXPECT_EQ(calls, c.listed + 1);
  }
}

}  // namespace
}  // namespace corvane::watchers
