#include "app/autotype_control.h"

#include <chrono>
#include <memory>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/menus.h"
#include "app/page_events.h"
#include "base/log.h"
#include "base/runtime.h"
#include "shield/clipboard.h"

namespace corvane::autotype_control {

namespace {

// How long typing waits for the UI thread to have hidden quick access; a busy UI thread does not hold
// typing up for longer (the run still checks that its target is in front before each text).
constexpr std::chrono::milliseconds kQuickHideWait{2000};

// Waits, at most `limit`, until every task queued on the UI thread before this call has run (the
// queue runs in order). False when the limit passed first; true at once on the UI thread, where a
// queued step has already run, and once the event loop has ended.
bool ui_caught_up(App& app, std::chrono::milliseconds limit) {
  if (app.shell.is_ui_thread()) return true;
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  if (!app.shell.post([reached] { reached->set_value(); })) return true;
  if (done.wait_for(limit) == std::future_status::ready) return true;
  log::warning("autotype", "the UI thread did not hide quick access in time; typing goes on");
  return false;
}

}  // namespace

std::future<void> begin_auto_type(App& app, browser_watch::Desktop desktop) {
  AppState* state = &need_state(app);
  return app.runtime.spawn_blocking([app, state, desktop = std::move(desktop)] {
    std::string error;
    std::string script;
    try {
      Result<autotype::TargetInfo> captured = state->autotype.capture(desktop);
      if (captured) {
        script = record_event_script(kAutoTypeEvent, captured->to_json());
      } else {
        error = captured.error();
      }
    } catch (...) {
      log::failed("autotype", "capture");
      error = "accessibility_required";
    }
    if (error == "own_window") return;
    const bool show = !error.empty();
    if (show) {
      json::Ordered detail = json::Ordered::object();
      detail["error"] = error;
      script = record_event_script(kAutoTypeEvent, detail);
    }
    (void)app.shell.post([app, show, script = std::move(script)]() mutable {
      if (show) main_window::show(app, main_window::ShowMode::KeepSize);
      (void)eval_checked(app, std::move(script));
    });
  });
}

json::Ordered auto_type_info(App& app) {
  AppState& state = need_state(app);
  json::Ordered o = json::Ordered::object();
  o["enabled"] = state.settings->get().autoType;
  o["active"] = state.autotype_hotkey_active.load();
  o["shortcut"] = menus::kAutoTypeChord;
  o["requirement"] = "accessibility";
  return o;
}

Status auto_type_perform(App& app, std::string_view token, const std::vector<autotype::Step>& steps,
                         const autotype::Typist& typist) {
  AppState& state = need_state(app);
  if (!state.settings->get().autoType) return Failure{"disabled"};
  if (Status valid = autotype::validate(steps); !valid) return valid;
  std::optional<autotype::Target> target = state.autotype.take(token);
  if (!target) return Failure{"expired"};
  if (state.settings->get().autoTypeBlockBrowsers && browser_watch::is_browser(target->app)) {
    return Failure{"blocked_browser"};
  }
  // Quick access is hidden before the first key goes out, so that nothing is typed into it.
  if (main_window::end_quick(app, true)) (void)ui_caught_up(app, kQuickHideWait);
  const Status typed = autotype::perform(*target, steps, typist);
  if (state.clipboard) state.clipboard->clear_if_ours();
  return typed;
}

namespace {

constexpr std::string_view kToast = "toast";
constexpr std::string_view kSignInSaveEvent = "corvane:signin-save";

void close_toast(App& app) {
  app.shell.run_on_ui([app] { app.shell.close(kToast); });
}

}  // namespace

Status signin_fill(App& app, std::string_view window) {
  if (window != kToast) return Failure{"invalid"};
  close_toast(app);
  AppState& state = need_state(app);
  if (!state.settings->get().autoType) return Failure{"disabled"};
  std::optional<signin_watch::SignInField> field = state.signin.take();
  if (!field || !field->handle) return Failure{"expired"};
  const autotype::TargetInfo info = state.autotype.remember(*field->handle, field->window, field->app, std::nullopt);
  (void)eval_checked(app, record_event_script(kAutoTypeEvent, info.to_json()));
  main_window::quick_access_window(app);
  return success();
}

Status signin_save(App& app, std::string_view window) {
  if (window != kToast) return Failure{"invalid"};
  close_toast(app);
  std::optional<signin_watch::SignInField> field = need_state(app).signin.take();
  if (!field) return Failure{"expired"};
  nlohmann::json detail = {{"app", field->app},
                           {"title", signin_watch::display_name(field->app)},
                           {"username", field->username ? nlohmann::json(*field->username) : nlohmann::json(nullptr)},
                           {"window", field->window}};
  notify_page(app, kSignInSaveEvent, std::move(detail), true);
  return success();
}

autotype::Typist typist(App& app) {
  return autotype::platform::typist(need_state(app).autotype_input, browser_watch::desktop());
}

}  // namespace corvane::autotype_control
