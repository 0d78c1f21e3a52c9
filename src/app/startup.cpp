/*
 * Handles the start option, a second start and the run events, bringing the main window back or
 * clearing the clipboard.
 */
#include "app/startup.h"

#include "app/app_state.h"
#include "app/main_window.h"
#include "shield/clipboard.h"

namespace corvane {

bool hidden_requested(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--hidden") return true;
  }
  return false;
}

void on_second_instance(App& app) { main_window::show(app, main_window::ShowMode::KeepSize); }

void on_run_event(App& app, shell::RunEvent event) {
  switch (event) {
    case shell::RunEvent::Reopen: {
      // The labels under which this program creates windows.
      for (std::string_view label : {"main", "alert", "toast", "remote-bar"}) {
        // An empty state is passed over, and a minimized window does not count as visible.
        auto state = app.shell.window_state(label);
        if (state && state->visible && !state->minimized) return;
      }
      main_window::show(app, main_window::ShowMode::KeepSize);
      break;
    }
    case shell::RunEvent::ExitRequested:
    case shell::RunEvent::Exit:
      // Both exit events come here, so the clearing can run twice.
      if (AppState* state = app.state(); state != nullptr && state->clipboard) state->clipboard->clear_if_ours();
      break;
  }
}

}  // namespace corvane
