#include "app/alerts.h"

#include <atomic>
#include <string>

#include "base/json.h"
#include "app/page_events.h"
#include "app/main_window.h"
#include "base/text.h"

namespace corvane::alerts {

namespace {

constexpr std::size_t kLevelCap = 20;
constexpr std::size_t kTitleCap = 160;
constexpr std::size_t kDetailCap = 400;
constexpr std::size_t kSiteCap = 200;
constexpr std::size_t kActionCap = 20;

constexpr int kToastWidth = 380;
constexpr int kToastHeight = 168;
constexpr int kToastRightMargin = 16;
constexpr int kToastBottomMargin = 64;
constexpr Point kToastFallback{40, 40};

// Every toast raises it by one; a toast's timer closes the window only while it is still the latest.
std::atomic<std::uint64_t> g_toasts_shown{0};

std::string cleaned(const nlohmann::json& alert, const char* key, std::size_t cap) {
  if (!alert.is_object()) return {};
  auto it = alert.find(key);
  if (it == alert.end() || !it->is_string()) return {};
  // Names that files, programs and drives chose reach these texts: their direction marks are shown,
  // never obeyed.
  return text::printable(text::visible_direction_marks(it->get_ref<const std::string&>()), cap);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string alerts_init_script(const nlohmann::json& payload) {
  return "window.__CV_ALERTS__=(window.__CV_ALERTS__||[]);window.__CV_ALERTS__.push(" + json::compact(payload) +
         ");";
}

shell::WindowSpec alert_window(const nlohmann::json& payload) {
  shell::WindowSpec spec;
  spec.label = std::string(kAlertLabel);
  spec.url = "/desktop-alert.html";
  spec.title = "Corvane security alert";
  spec.width = 500;
  spec.height = 460;
  spec.resizable = false;
  spec.keep_above = true;
  spec.focus = true;
  spec.init_scripts.push_back(alerts_init_script(payload));
  return spec;
}

shell::WindowSpec toast_window(const nlohmann::json& payload, Point at) {
  shell::WindowSpec spec;
  spec.label = std::string(kToastLabel);
  spec.url = "/desktop-alert.html";
  spec.title = "Corvane";
  spec.width = kToastWidth;
  spec.height = kToastHeight;
  spec.x = at.x;
  spec.y = at.y;
  spec.resizable = false;
  spec.decorated = false;
  spec.keep_above = true;
  spec.focus = false;
  spec.init_scripts.push_back("window.__CV_TOAST__=true;" + alerts_init_script(payload));
  return spec;
}

bool is_alert_window(std::string_view window) { return window == kAlertLabel || window == kToastLabel; }

}  // namespace

nlohmann::json alert_payload(const nlohmann::json& alert, std::uint64_t now) {
  const std::string level = cleaned(alert, "level", kLevelCap);
  const std::string action = cleaned(alert, "action", kActionCap);
  return {
      {"level", level == "info" || level == "dangerous" ? level : "suspicious"},
      {"title", cleaned(alert, "title", kTitleCap)},
      {"detail", cleaned(alert, "detail", kDetailCap)},
      {"site", cleaned(alert, "site", kSiteCap)},
      {"action", action == "signin" ? "signin" : ""},
      {"at", now},
  };
}

nlohmann::json alert_payload(const nlohmann::json& alert) { return alert_payload(alert, now_ms()); }

void show_alert(App& app, const nlohmann::json& alert) {
  nlohmann::json payload = alert_payload(alert);
  if (payload["title"].get_ref<const std::string&>().empty()) return;
  // Look-up and creation happen in one UI-thread task, so two alerts that both find no window cannot
  // both create one (and lose the second): the later one arrives as an event.
  app.shell.run_on_ui([app, payload = std::move(payload)] {
    auto& shell = app.shell;
    if (shell.has_window(kAlertLabel)) {
      shell.evaluate(kAlertLabel, event_script(events::kAlert, payload));
      shell.show(kAlertLabel);
      shell.focus(kAlertLabel);
      shell.request_attention(kAlertLabel, shell::Attention::Critical);
      return;
    }
    if (shell.create_window(alert_window(payload))) {
      shell.request_attention(kAlertLabel, shell::Attention::Critical);
    }
  });
}

Point toast_position(const std::optional<shell::Screen>& screen) {
  if (!screen) return kToastFallback;
  const double s = std::max(screen->scale, 0.5);
  const double x = screen->x / s + screen->width / s - kToastWidth - kToastRightMargin;
  const double y = screen->y / s + screen->height / s - kToastHeight - kToastBottomMargin;
  return {std::max(0, static_cast<int>(x)), std::max(0, static_cast<int>(y))};
}

void show_toast(App& app, const nlohmann::json& alert, Scheduler schedule) {
  nlohmann::json payload = alert_payload(alert);
  if (payload["title"].get_ref<const std::string&>().empty()) return;
  const std::uint64_t generation = ++g_toasts_shown;

  app.shell.run_on_ui([app, payload = std::move(payload)] {
    auto& shell = app.shell;
    if (shell.has_window(kToastLabel)) {
      shell.evaluate(kToastLabel, event_script(events::kAlert, payload));
      shell.show(kToastLabel);
      return;
    }
    shell.create_window(toast_window(payload, toast_position(shell.primary_screen())));
  });

  if (!schedule) {
    schedule = [app](std::chrono::steady_clock::duration delay, std::function<void()> fire) {
      app.runtime.after(delay, std::move(fire));
    };
  }
  schedule(kToastLifetime, [app, generation] {
    if (g_toasts_shown.load() != generation) return;
    app.shell.post([app, generation] {
      // Checked again on the UI thread: a toast shown since the first check keeps the window.
      if (g_toasts_shown.load() == generation && app.shell.has_window(kToastLabel)) app.shell.close(kToastLabel);
    });
  });
}

void alert_dismiss(App& app, std::string_view window) {
  if (!is_alert_window(window)) return;
  app.shell.run_on_ui([app, label = std::string(window)] { app.shell.close(label); });
}

void alert_open_main(App& app, std::string_view window) {
  main_window::show(app, main_window::ShowMode::Full);
  eval_checked(app, event_script(events::kOpenGuard));
  alert_dismiss(app, window);
}

}  // namespace corvane::alerts
