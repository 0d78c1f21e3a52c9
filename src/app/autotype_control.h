// The auto-type chord's action: the window in front becomes the auto-type target and the page in the
// main window hears of it through "corvane:auto-type".
#pragma once

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "browser/browser_watch.h"
#include "host/app.h"
#include "remote/autotype.h"

namespace corvane::autotype_control {

inline constexpr std::string_view kAutoTypeEvent = "corvane:auto-type";

// Captures the window in front on the blocking pool (the desktop queries may take seconds), then on
// the UI thread: for a target, raises the event with it; for "own_window", nothing; for any other
// failure, shows the main window at its size and raises the event with {"error": code}. Throws
// NoState without the application state. The future is ready once the UI-thread step is queued (or
// skipped).
std::future<void> begin_auto_type(App& app, browser_watch::Desktop desktop);

// auto_type_info: {"enabled", "active", "shortcut", "requirement"}.
json::Ordered auto_type_info(App& app);

// auto_type_perform, on the blocking pool: "disabled" with auto-type off, validate's error, "expired"
// without a living target for the token, "blocked_browser" for a browser target while browsers are
// excluded (the target is used up); otherwise ends quick access hiding the window, waits (briefly)
// until the UI thread has hidden it, types, takes the program's secret off the clipboard and answers
// the typing's outcome. The first three leave the target takeable.
Status auto_type_perform(App& app, std::string_view token, const std::vector<autotype::Step>& steps,
                         const autotype::Typist& typist);

// The sign-in notice's answers, from the window `window`: both refuse with "invalid" unless it is
// the toast, which they then close. signin_fill: "disabled" with auto-type off, "expired" without a
// pending field with a handle; else the field's window becomes the auto-type target, the page hears
// of it and quick access opens. signin_save: "expired" without a pending field; else the page gets
// "corvane:signin-save" {app, title, username, window} in the shown main window.
Status signin_fill(App& app, std::string_view window);
Status signin_save(App& app, std::string_view window);

// The program's typist: the X11 desktop and the state's keyboard.
autotype::Typist typist(App& app);

}  // namespace corvane::autotype_control
