/*
 * Builds the loop of each watcher and starts it as a named service. The builders fill a loop with
 * callbacks over the application handle: settings are read through need_state at each call, so a
 * changed switch is seen without a restart, and findings leave as page events, shield reports or
 * toasts. start_all gives each loop to start_loop, which moves it into the service, adds its waits
 * there and calls its run function.
 */
#include "app/watchers.h"

#include <string>
#include <utility>

#include "app/alerts.h"
#include "app/app_state.h"
#include "app/page_events.h"
#include "app/shield_control.h"
#include "settings/settings.h"

namespace corvane::watchers {

namespace {

// "corvane:shield" without showing the main window, the shield's alert and its notice.
shield::Reports shield_reports(App app) {
  // Filled by position. The last two callbacks take the same arguments, so swapping alert and
  // notice would still compile.
  return {[app](json::Value detail) mutable { shield_control::shield_event(app, std::move(detail)); },
          [app](std::string title, std::string detail) mutable {
            shield_control::shield_alert(app, std::move(title), std::move(detail));
          },
          [app](std::string title, std::string detail) mutable {
            shield_control::shield_warning(app, std::move(title), std::move(detail));
          }};
}

// Whether the effective setting `on` is on.
std::function<bool()> switch_of(App app, bool settings::Settings::*on) {
  // The member pointer fixes which switch is read, not its value: given &Settings::systemWatch,
  // each call returns the systemWatch of that moment.
  return [app, on] { return need_state(app).settings->get().*on; };
}

// A toast shown from a task of the runtime.
std::function<void(json::Value)> toast_from_task(App app) {
  return [app](json::Value toast) mutable {
    // The toast is moved into the task, so it outlives this call and the watcher does not wait for
    // it to be shown.
    app.runtime.spawn([app, toast = std::move(toast)]() mutable { alerts::show_toast(app, toast); });
  };
}

}  // namespace

system_watch::Loop system_loop(App app, const Sources& sources) {
  system_watch::Loop loop;
  loop.watch_on = switch_of(app, &settings::Settings::systemWatch);
  // Copied into the loop, so `sources`, which may be the temporary of the default argument, need
  // not outlive this call.
  loop.inventories = sources.system;
  loop.reports.event = [app](nlohmann::json detail) mutable {
    notify_page(app, system_watch::kEvent, std::move(detail), false);
  };
  loop.reports.toast = toast_from_task(app);
  return loop;
}

clipboard_watch::Loop clipboard_loop(App app) {
  clipboard_watch::Loop loop;
  loop.settings = [app] { return need_state(app).settings->get(); };
  loop.owner = [app] { return need_state(app).clipboard; };
  loop.reports = shield_reports(app);
  loop.schedule = clipboard::runtime_timers(app.runtime);
  return loop;
}

environment::Loop environment_loop(App app, const Sources& sources) {
  environment::Loop loop;
  loop.shared = [app] {
    AppState& s = need_state(app);
    // The pointer reaches into the application state and holds only as long as that does; the
    // services must be joined before the state goes.
    return environment::Loop::Shared{s.settings->get(), &s.sharing};
  };
  loop.sources = sources.environment;
  loop.reports.share = [app](json::Value detail) mutable {
    notify_page(app, environment::kShareEvent, std::move(detail), false);
  };
  loop.reports.shield = shield_reports(app);
  return loop;
}

browser_watcher::Loop browser_loop(App app) {
  browser_watcher::Loop loop;
  loop.watch_on = switch_of(app, &settings::Settings::browserWatch);
  loop.block_dangerous = switch_of(app, &settings::Settings::blockDangerousSites);
  loop.reports.page = [app](json::Value detail) mutable { notify_page(app, browser_watcher::kEvent, std::move(detail), false); };
  loop.reports.shield = [app](json::Value detail) mutable { shield_control::shield_event(app, std::move(detail)); };
  loop.reports.toast = toast_from_task(app);
  // The result is dropped: a page that could not be opened does not disturb the watcher.
  loop.reports.open = [app](const std::string& url) { (void)app.shell.open_url(url); };
  return loop;
}

network_watch::Loop network_loop(App app, const Sources& sources) {
  network_watch::Loop loop;
  loop.watch_on = switch_of(app, &settings::Settings::networkWatch);
  loop.snapshot = sources.network;
  loop.reports = shield_reports(app);
  return loop;
}

usb_watch::Loop usb_loop(App app, const Sources& sources) {
  usb_watch::Loop loop;
  loop.protection_on = switch_of(app, &settings::Settings::downloadProtection);
  loop.drives = sources.drives;
  loop.check = sources.check_drive;
  loop.reports.shield = shield_reports(app);
  loop.reports.toast = toast_from_task(app);
  return loop;
}

namespace {

// Starts `loop` as the service of `plan`: its pauses are the service's, and with its switch off it
// waits for the settings to change.
template <class Loop>
void start_loop(App app, const service::Starter& start, const service::Plan& plan, Loop loop,
                void (*run)(const Loop&)) {
  (void)start(std::string(plan.thread), [app, loop = std::move(loop), run](service::Waiter& waiter) mutable {
    // Set here and not in the builders because the waiter exists only once the service runs. The
    // second callback holds it by reference, so the waits must not be used after run has returned.
    // `mutable` above allows this write to the captured loop.
    loop.waits = {waiter.sleeper(), [app, &waiter](const std::function<bool()>& on) {
                    return waiter.until(need_state(app).settings->changes(), on);
                  }};
    run(loop);
  });
}

}  // namespace

void start_all(App app, const service::Starter& start, const Sources& sources) {
  // The loop and its run function must agree on the loop type, so pairing one watcher's loop with
  // another's run does not compile. A plan of another watcher would not be caught that way.
  start_loop(app, start, clipboard_watch::kPlan, clipboard_loop(app), &clipboard_watch::run);
  start_loop(app, start, environment::kPlan, environment_loop(app, sources), &environment::run);
  start_loop(app, start, browser_watcher::kPlan, browser_loop(app), &browser_watcher::run);
  start_loop(app, start, network_watch::kPlan, network_loop(app, sources), &network_watch::run);
  start_loop(app, start, system_watch::kPlan, system_loop(app, sources), &system_watch::run);
  start_loop(app, start, usb_watch::kPlan, usb_loop(app, sources), &usb_watch::run);
}

}  // namespace corvane::watchers
