/*
 * Carries out the main window's commands for a remote session and keeps a separate bar window in
 * step with it. Commands are let through by the label of the calling window; begin, update and end
 * then change the one session held in the application state and bring the bar into line
 * afterwards. Window work is posted to the UI thread, while the monitor list is fetched from there
 * with a bounded wait.
 */
#include "app/remote_control.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/page_events.h"
#include "base/log.h"
#include "base/runtime.h"
#include "shield/clipboard.h"

namespace corvane::remote_control {

namespace {

using shell::Reply;

// How long a command waits for the UI thread to list the monitors.
constexpr auto kMonitorWait = std::chrono::seconds(2);

const Reply kInvalid = Reply::error("invalid");

bool from_main(std::string_view window) { return window == main_window::kLabel; }

// The application state keeps ownership. Without a session the command ends by an exception, not
// by a reply.
remote::Remote& session(App& app) {
  AppState& s = need_state(app);
  if (!s.remote) throw std::runtime_error("no remote session");
  return *s.remote;
}

clipboard::SecretClipboard& clipboard_owner(App& app) {
  AppState& s = need_state(app);
  if (!s.clipboard) throw std::runtime_error("no clipboard owner");
  return *s.clipboard;
}

struct Displays {
  std::vector<shell::Monitor> monitors;
  std::optional<shell::Screen> primary;
};

Displays displays(App& app) {
  // Both answers are taken in one visit to the UI thread, so they belong together.
  const auto look = [&app] { return Displays{app.shell.monitors(), app.shell.primary_screen()}; };
  // Waiting for a posted task here would block the very thread that has to run it.
  if (app.shell.is_ui_thread()) return look();
  runtime::OneShot<Displays> answer;
  if (!app.shell.post([answer, look] { answer.send(look()); })) return {};
  // A timeout gives the same result as a refused post: no monitors and no primary screen.
  std::optional<Displays> found = answer.wait_for(kMonitorWait);
  if (!found) log::warning("remote", "the UI thread did not list the monitors in time");
  return found.value_or(Displays{});
}

std::string bar_script(std::string_view action) {
  // The action is one of the five words: it goes into the script as it is.
  return "window.dispatchEvent(new CustomEvent('" + std::string(events::kRemoteBar) + "',{detail:{action:'" +
         std::string(action) + "'}}));";
}

void close_bar(App& app) {
  app.shell.run_on_ui([app] {
    // Looked up when the task runs, so a bar that is already gone by then is left alone.
    if (app.shell.has_window(kBarLabel)) app.shell.close(kBarLabel);
  });
}

}  // namespace

shell::WindowSpec bar_window(const json::Value& payload, const remote::RemoteRect& screen) {
  const remote::BarPlace place = remote::bar_place(screen);
  shell::WindowSpec spec;
  spec.label = std::string(kBarLabel);
  spec.url = "/desktop-remote.html";
  spec.title = std::string(kBarTitle);
  spec.width = remote::kBarWidth;
  spec.height = remote::kBarHeight;
  spec.x = place.x;
  spec.y = place.y;
  spec.resizable = false;
  spec.decorated = false;
  spec.keep_above = true;
  spec.focus = false;
  spec.content_protected = true;
  // A new page reads its first state from this global; an open bar gets later ones as an event
  // from show_bar.
  spec.init_scripts.push_back("window.__CV_REMOTE__=" + json::compact(payload) + ";");
  return spec;
}

void show_bar(App& app, const json::Value& payload, const remote::RemoteRect& screen) {
  // This check is why begin starts the session before it calls here.
  if (!session(app).is_active()) return;
  // Look-up and creation in one UI task, so that two refreshes cannot both make a window.
  app.shell.run_on_ui([app, payload, screen] {
    auto& shell = app.shell;
    if (shell.has_window(kBarLabel)) {
      shell.evaluate(kBarLabel, event_script(events::kRemoteState, payload));
      shell.show(kBarLabel);
      return;
    }
    shell.create_window(bar_window(payload, screen));
  });
}

Reply bar_action(App& app, std::string_view window, std::string_view action) {
  if (window != kBarLabel) return kInvalid;
  if (action == "end") {
    session(app).end();
  } else if (action == "open") {
    main_window::show(app, main_window::ShowMode::Full);
  } else if (action == "pause" || action == "view-only") {
    // Both words take control away at once, with control false and paused true, before the page
    // hears of them.
    session(app).update(std::nullopt, false, true);
  } else if (action != "resume") {
    return kInvalid;
  }
  // Only the five known words get this far, which bar_script relies on because it escapes nothing.
  eval_checked(app, bar_script(action));
  if (action == "end") close_bar(app);
  return Reply::success(nullptr);
}

std::vector<remote::RemoteScreen> screens(App& app) {
  Displays d = displays(app);
  return remote::screens(d.monitors, d.primary);
}

remote::Readiness readiness(App& app) { return remote::Readiness{session(app).input_ready(), true}; }

Reply begin(App& app, std::string_view window, const remote::RemoteBegin& request) {
  // An id of 64 bytes passes; one of 65 is refused before the session is touched.
  if (!from_main(window) || request.session_id.size() > 64) return kInvalid;
  remote::Remote& remote = session(app);
  const remote::Readiness ready = readiness(app);
  const remote::RemoteRect rect = remote::remote_rect(screens(app), request.screen);
  // Control needs both the request and ready input. If input is not ready, the session still
  // starts, without control, and the reply tells the page so.
  remote.begin(rect, request.control && ready.input);
  show_bar(app, remote::bar_payload(request.people, request.control, false, request.organization, request.external),
           rect);
  return Reply::success(ready.to_json());
}

Reply update(App& app, std::string_view window, const remote::RemoteUpdate& request) {
  remote::Remote& remote = session(app);
  // An update cannot start a session; it needs one that is already active.
  if (!from_main(window) || !remote.is_active()) return kInvalid;
  const remote::RemoteRect rect = remote::remote_rect(screens(app), request.screen);
  // Input readiness is asked anew at each update, so control can be granted or withdrawn while the
  // session runs.
  const bool granted = request.control && remote.input_ready();
  remote.update(rect, granted, request.paused);
  show_bar(app, remote::bar_payload(request.people, request.control, request.paused, ""), rect);
  return Reply::success(nullptr);
}

Reply input(App& app, std::string_view window, const std::vector<remote::Event>& events) {
  if (!from_main(window)) return kInvalid;
  Result<std::uint64_t> handled = remote::run_input(session(app), clipboard_owner(app), events);
  if (!handled) return Reply::error(handled.error());
  return Reply::success(*handled);
}

Reply end(App& app, std::string_view window) {
  if (!from_main(window)) return kInvalid;
  // Ended before the bar is closed, so that a show_bar called after this returns without making a
  // new one.
  session(app).end();
  close_bar(app);
  return Reply::success(nullptr);
}

Reply clipboard_poll(App& app, std::string_view window) {
  if (!from_main(window)) return kInvalid;
  clipboard::SecretClipboard& owner = clipboard_owner(app);
  std::optional<secret::String> text = session(app).clip_changed(owner.change_count(), owner);
  if (!text) return Reply::success(nullptr);
  // Copied out of the secret string, because the reply outlives it. A null reply above means there
  // is no new text.
  return Reply::success(std::string(text->view()));
}

Reply set_unattended(App& app, std::string_view window, bool on) {
  (void)on;  // unattended access stays off: the marker only ever goes
  if (!from_main(window)) return kInvalid;
  const std::optional<std::filesystem::path>& marker = need_state(app).unattended_path;
  if (!marker) return Reply::error("unavailable");
  std::error_code ignored;
  // An absent file is no error for remove, so a repeated call gives the same answer.
  std::filesystem::remove(*marker, ignored);
  return Reply::success(false);
}

void attention(App& app) {
  main_window::show(app, main_window::ShowMode::Full);
  app.shell.run_on_ui([app] {
    if (app.shell.has_window(main_window::kLabel)) {
      app.shell.request_attention(main_window::kLabel, shell::Attention::Critical);
    }
  });
}

}  // namespace corvane::remote_control
