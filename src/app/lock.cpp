/*
 * Locks the vault by sending the page a lock event and then dropping the secrets held natively.
 * The panic, quit and screen-lock roads add their own steps around these, and the guard reaches
 * the plain lock through a task posted to the UI thread.
 */
#include "app/lock.h"

#include <string_view>

#include "base/log.h"
#include "app/alerts.h"
#include "app/app_state.h"
#include "app/page_events.h"
#include "app/main_window.h"
#include "cli/cli_server.h"
#include "shield/clipboard.h"
#include "ssh/ssh_agent.h"

namespace corvane {

namespace {

// The native lock steps, each skipped when its member is missing.
void native_steps(AppState& state, bool clear_clipboard) {
  if (clear_clipboard && state.clipboard) state.clipboard->clear_if_ours();
  if (state.agent) state.agent->forget_secrets();
  state.autotype.clear();
}

}  // namespace

void lock_vault(App& app, bool clear_clipboard) {
  // The result is ignored on purpose of order: with no main window to tell, the native secrets
  // must still be dropped.
  eval_checked(app, event_script(events::kLock));
  if (AppState* state = app.state()) native_steps(*state, clear_clipboard);
}

void lock(App& app) { lock_vault(app, true); }

void panic_lock(App& app) {
  if (AppState* state = app.state(); state != nullptr && state->clipboard) {
    (void)state->clipboard->clear_all();  // "clipboard_unavailable" changes nothing here
  }
  eval_checked(app, event_script(events::kPanic));
  eval_checked(app, event_script(events::kLock));
  if (AppState* state = app.state()) native_steps(*state, true);
  // Hiding is left out here because the task below hides the main window together with the alert
  // and toast windows.
  main_window::end_quick(app, false);
  app.shell.run_on_ui([app] {
    for (std::string_view label : {main_window::kLabel, alerts::kAlertLabel, alerts::kToastLabel}) {
      if (app.shell.has_window(label)) app.shell.hide(label);
    }
  });
}

void quit(App& app) {
  // Locking comes first, while the event loop can still take the page's script.
  lock(app);
  if (AppState* state = app.state()) {
    if (state->agent) state->agent->stop();
    if (state->cli) state->cli->stop();
  }
  app.shell.exit(0);
}

void start_lock_guard(App app, guard::Sources sources) {
  guard::watch(
      [app] {
        // Whether the post was taken is not looked at: once the event loop has ended there is no
        // page to lock.
        (void)app.shell.post([app]() mutable { lock(app); });
      },
      std::move(sources));
}

std::string lock_screen(App& app, const screen_lock::Tool& tool) {
  // Done outside the try block and before the tool runs, so a tool that fails or throws changes
  // only the answer.
  lock(app);
  bool slept = false;
  try {
    slept = screen_lock::lock(tool);
  } catch (...) {
    log::failed("lock", "locking the screen");
    slept = false;
  }
  return slept ? "locked" : "unsupported";
}

void shield_panic(App& app) { panic_lock(app); }

}  // namespace corvane
