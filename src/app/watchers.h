// The watcher threads that the set-up routine starts, each with its own copy of the application
// handle; none is ever joined, and a thread that cannot be created leaves the program without it.
#pragma once

#include <functional>
#include <string>

#include "host/app.h"
#include "shield/clipboard_watch.h"
#include "watch/environment.h"
#include "watch/network_watch.h"
#include "watch/system_watch.h"
#include "watch/usb_watch.h"

namespace corvane::watchers {

// The system-change watcher's loop for this program: the effective systemWatch setting, real sleeps,
// the page event without showing the main window, and toasts shown from a task of the runtime.
system_watch::Loop system_loop(App app);

// The clipboard watcher's loop for this program: the effective settings and the clipboard owner of
// the application state (nothing to watch before it exists), real sleeps, "corvane:shield" without
// showing the main window, the shield's alert and notice, and the runtime's timers for the 30 s
// clears, which need no thread of their own.
clipboard_watch::Loop clipboard_loop(App app);

// The network watcher's loop for this program: the effective networkWatch setting, real sleeps, the
// page event without showing the main window, and the shield's alert and notice.
network_watch::Loop network_loop(App app);

// The removable-drive watcher's loop for this program: the effective downloadProtection setting,
// real sleeps, the page event, the shield's alert, and the clean notice shown from a task.
usb_watch::Loop usb_loop(App app);

// Starts a thread under the given OS name; false when it could not be created. The program passes
// runtime::try_start_thread; tests pass starters that record or fail.
using Starter = std::function<bool(std::string name, std::function<void()> body)>;

// Starts the thread "corvane-shield-clipboard".
void watch_clipboard(App app, const Starter& start);

// The environment watcher's loop for this program: the effective settings and the sharing flag of
// the application state, real sleeps, the system's sources, the page events without showing the
// main window, and the shield's alert and notice.
environment::Loop environment_loop(App app);

// Starts the thread "corvane-shield-environment".
void watch_environment(App app, const Starter& start);

// Start the threads "corvane-network-watch", "corvane-system-watch" and "corvane-usb-watch".
void watch_network(App app, const Starter& start);
void watch_system(App app, const Starter& start);
void watch_usb(App app, const Starter& start);

// Starts every watcher in its order; one that cannot start is dropped and the others still start.
void start_all(App app, const Starter& start);

}  // namespace corvane::watchers
