// The watcher threads that the set-up routine starts, each with its own copy of the application
// handle; none is ever joined, and a thread that cannot be created leaves the program without it.
#pragma once

#include "app/app.h"
#include "watch/system_watch.h"

namespace corvane::watchers {

// The system-change watcher's loop for this program: the effective systemWatch setting, real sleeps,
// the page event without showing the main window, and toasts shown from a task of the runtime.
system_watch::Loop system_loop(App app);

// Starts the thread "corvane-system-watch".
void watch_system(App app);

}  // namespace corvane::watchers
