/*
 * Builds the small scripts that raise events in the page and hands them to the main window's web
 * view. Names are placed between quotes as they are and checked by assertion only, while details
 * are written as JSON, which the script reads as an object literal.
 */
#include "app/page_events.h"

#include <cassert>

#include "base/json.h"
#include "app/main_window.h"

namespace corvane {

namespace {

// Used only in assertions, which vanish when NDEBUG is defined; the attribute then prevents an
// unused-function warning. Quotes and backslashes fail the check, as they could break out of the
// script's string.
[[maybe_unused]] bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string custom_event_script(std::string_view name, std::string_view detail) {
  assert(valid_event_name(name));
  std::string script = "window.dispatchEvent(new CustomEvent('";
  script += name;
  script += "',{detail:";
  script += detail;
  script += "}));";
  return script;
}

}  // namespace

std::string event_script(std::string_view name) {
  assert(valid_event_name(name));
  std::string script = "window.dispatchEvent(new Event('";
  script += name;
  script += "'));";
  return script;
}

std::string event_script(std::string_view name, const nlohmann::json& detail) {
  return custom_event_script(name, json::compact(detail));
}

std::string record_event_script(std::string_view name, const json::Ordered& detail) {
  return custom_event_script(name, json::compact(detail));
}

bool eval_checked(App& app, std::string script) {
  if (!app.shell.has_window(main_window::kLabel)) return false;
  return app.shell.evaluate(main_window::kLabel, std::move(script));
}

void notify_page(App& app, std::string_view name, nlohmann::json detail, bool show) {
  // The task owns its name and detail; it is dropped with them when the shell refuses the post.
  app.shell.run_on_ui([app, name = std::string(name), detail = std::move(detail), show]() mutable {
    if (show) {
      // This already runs on the UI thread, so the window is shown before attention is asked for
      // and the event is sent.
      main_window::show(app, main_window::ShowMode::KeepSize);
      if (app.shell.has_window(main_window::kLabel)) {
        app.shell.request_attention(main_window::kLabel, shell::Attention::Critical);
      }
    }
    eval_checked(app, event_script(name, detail));
  });
}

}  // namespace corvane
