// The page glue of remote support: the commands through which the vault page in the main window
// drives a session (remote_screens, remote_readiness, remote_begin, remote_update, remote_input,
// remote_end, remote_attention, remote_set_unattended, remote_clipboard_poll), and the remote bar
// window with its own command (remote_bar_action). The session itself is remote::Remote in the
// application state.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/app.h"
#include "remote/bar.h"
#include "remote/screens.h"
#include "remote/session.h"
#include "shell/shell.h"

namespace corvane::remote_control {

inline constexpr std::string_view kBarLabel = "remote-bar";
inline constexpr std::string_view kBarTitle = "Corvane Remote";
inline constexpr std::string_view kUnattendedMarker = "remote-unattended";

// The bar window of a new bar: the page, its size and place, on top, undecorated, not taking the
// focus, protected from capture (recorded only on X), with the payload as __CV_REMOTE__.
shell::WindowSpec bar_window(const json::Value& payload, const remote::RemoteRect& screen);

// Shows the payload in the bar: as corvane:remote-state into the open bar (shown again), else in a
// new bar on the screen. Nothing unless a session is active. From any thread.
void show_bar(App& app, const json::Value& payload, const remote::RemoteRect& screen);

// The bar's buttons: "end", "open", "pause", "view-only", "resume"; each is passed on to the main
// window as corvane:remote-bar. Null, or "invalid" from another window or for another action.
shell::Reply bar_action(App& app, std::string_view window, std::string_view action);

// The screens now (the shell's monitors, asked on the UI thread).
std::vector<remote::RemoteScreen> screens(App& app);
remote::Readiness readiness(App& app);

// The commands of the main window; each answers "invalid" to another calling window.
shell::Reply begin(App& app, std::string_view window, const remote::RemoteBegin& session);
shell::Reply update(App& app, std::string_view window, const remote::RemoteUpdate& session);
shell::Reply input(App& app, std::string_view window, const std::vector<remote::Event>& events);
shell::Reply end(App& app, std::string_view window);
shell::Reply clipboard_poll(App& app, std::string_view window);
shell::Reply set_unattended(App& app, std::string_view window, bool on);
// Brings the main window back at full size and asks for the user's attention on it.
void attention(App& app);

}  // namespace corvane::remote_control
