#include "app/watchers.h"

#include <string>
#include <thread>
#include <utility>

#include "app/alerts.h"
#include "app/app_state.h"
#include "app/page_events.h"
#include "settings/settings.h"
#include "app/shield_control.h"

namespace corvane::watchers {

system_watch::Loop system_loop(App app) {
  system_watch::Loop loop;
  loop.watch_on = [app] {
    const AppState* s = app.state();
    return s != nullptr && s->settings->get().systemWatch;
  };
  loop.sleep = [](system_watch::Clock::duration d) { std::this_thread::sleep_for(d); };
  loop.reports.event = [app](nlohmann::json detail) mutable {
    notify_page(app, system_watch::kEvent, std::move(detail), false);
  };
  loop.reports.toast = [app](nlohmann::json toast) mutable {
    app.runtime.spawn([app, toast = std::move(toast)]() mutable { alerts::show_toast(app, toast); });
  };
  return loop;
}

clipboard_watch::Loop clipboard_loop(App app) {
  clipboard_watch::Loop loop;
  loop.sleep = [](clipboard_watch::Clock::duration d) { std::this_thread::sleep_for(d); };
  loop.settings = [app] {
    const AppState* s = app.state();
    if (s != nullptr) return s->settings->get();
    settings::Settings off;
    off.clipboardShield = false;
    off.linkCheck = false;
    return off;
  };
  loop.owner = [app]() -> std::shared_ptr<clipboard::SecretClipboard> {
    const AppState* s = app.state();
    return s != nullptr ? s->clipboard : nullptr;
  };
  loop.reports.event = [app](json::Value detail) mutable { shield_control::shield_event(app, std::move(detail)); };
  loop.reports.alert = [app](std::string title, std::string detail) mutable {
    shield_control::shield_alert(app, std::move(title), std::move(detail));
  };
  loop.reports.warning = [app](std::string title, std::string detail) mutable {
    shield_control::shield_warning(app, std::move(title), std::move(detail));
  };
  loop.schedule = clipboard::runtime_timers(app.runtime);
  return loop;
}

void watch_clipboard(App app, const Starter& start) {
  (void)start(std::string(clipboard_watch::kThreadOsName),
              [loop = clipboard_loop(app)] { clipboard_watch::run(loop); });
}

environment::Loop environment_loop(App app) {
  environment::Loop loop;
  loop.shared = [app]() -> std::optional<environment::Loop::Shared> {
    AppState* s = app.state();
    if (s == nullptr) return std::nullopt;
    return environment::Loop::Shared{s->settings->get(), &s->sharing};
  };
  loop.sleep = [](environment::Clock::duration d) { std::this_thread::sleep_for(d); };
  loop.sources = environment::system_sources();
  loop.reports.share = [app](json::Value detail) mutable {
    notify_page(app, environment::kShareEvent, std::move(detail), false);
  };
  loop.reports.shield = [app](json::Value detail) mutable { shield_control::shield_event(app, std::move(detail)); };
  loop.reports.alert = [app](std::string title, std::string detail) mutable {
    shield_control::shield_alert(app, std::move(title), std::move(detail));
  };
  loop.reports.warning = [app](std::string title, std::string detail) mutable {
    shield_control::shield_warning(app, std::move(title), std::move(detail));
  };
  return loop;
}

void watch_environment(App app, const Starter& start) {
  (void)start(std::string(environment::kThreadOsName), [loop = environment_loop(app)] { environment::run(loop); });
}

network_watch::Loop network_loop(App app) {
  network_watch::Loop loop;
  loop.watch_on = [app] {
    const AppState* s = app.state();
    return s != nullptr && s->settings->get().networkWatch;
  };
  loop.sleep = [](network_watch::Clock::duration d) { std::this_thread::sleep_for(d); };
  loop.reports.event = [app](json::Value detail) mutable { shield_control::shield_event(app, std::move(detail)); };
  loop.reports.alert = [app](std::string title, std::string detail) mutable {
    shield_control::shield_alert(app, std::move(title), std::move(detail));
  };
  loop.reports.warning = [app](std::string title, std::string detail) mutable {
    shield_control::shield_warning(app, std::move(title), std::move(detail));
  };
  return loop;
}

usb_watch::Loop usb_loop(App app) {
  usb_watch::Loop loop;
  loop.protection_on = [app] {
    const AppState* s = app.state();
    return s != nullptr && s->settings->get().downloadProtection;
  };
  loop.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
  loop.reports.event = [app](json::Value detail) mutable { shield_control::shield_event(app, std::move(detail)); };
  loop.reports.alert = [app](std::string title, std::string detail) mutable {
    shield_control::shield_alert(app, std::move(title), std::move(detail));
  };
  loop.reports.toast = [app](json::Value toast) mutable {
    app.runtime.spawn([app, toast = std::move(toast)]() mutable { alerts::show_toast(app, toast); });
  };
  return loop;
}

void watch_network(App app, const Starter& start) {
  (void)start(std::string(network_watch::kThreadOsName), [loop = network_loop(app)] { network_watch::run(loop); });
}

void watch_system(App app, const Starter& start) {
  (void)start(std::string(system_watch::kThreadOsName), [loop = system_loop(app)] { system_watch::run(loop); });
}

void watch_usb(App app, const Starter& start) {
  (void)start(std::string(usb_watch::kThreadOsName), [loop = usb_loop(app)] { usb_watch::run(loop); });
}

void start_all(App app, const Starter& start) {
  watch_clipboard(app, start);
  watch_environment(app, start);
  // The browser watcher takes its place here once it exists.
  watch_network(app, start);
  watch_system(app, start);
  watch_usb(app, start);
}

}  // namespace corvane::watchers
