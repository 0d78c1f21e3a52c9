#include "app/watchers.h"

#include <string>
#include <thread>
#include <utility>

#include "app/alerts.h"
#include "app/app_state.h"
#include "app/page_events.h"
#include "settings/settings.h"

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

void watch_system(App app, const Starter& start) {
  (void)start(std::string(system_watch::kThreadOsName), [loop = system_loop(app)] { system_watch::run(loop); });
}

void start_all(App app, const Starter& start) {
  watch_system(app, start);
}

}  // namespace corvane::watchers
