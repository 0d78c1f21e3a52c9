// Locking: the page is told to lock and, at the same moment, the native side drops the secrets it
// holds itself (the clipboard's secret, the SSH agent's private keys and remembered approvals, the
// auto-type target). Every road that locks the vault goes through these operations.
#pragma once

#include <string>

#include "host/app.h"
#include "app/guard.h"
#include "app/screen_lock.h"

namespace corvane {

// The lock steps: "corvane:lock" into the main window, then, once the application state exists,
// the clipboard cleared when it still holds the program's secret, the SSH agent's secrets wiped and
// the auto-type target forgotten. From any thread.
void lock(App& app);

// The lock steps, with the clipboard step only when `clear_clipboard` is true.
void lock_vault(App& app, bool clear_clipboard);

// The panic steps: the clipboard emptied whatever it holds, "corvane:panic" and "corvane:lock" into
// the main window, the native lock steps, quick access ended, and the main, alert and toast windows
// hidden (not closed). From any thread; the window steps run on the UI thread.
void panic_lock(App& app);

// The quit road, for the Quit item and for a request to end from outside (SIGTERM, SIGINT): the
// lock steps, the socket servers stopped (their socket files removed at once), then the event loop
// ends with status 0. On the UI thread.
void quit(App& app);

// Starts the lock guard for the program: each time the guard fires, a task on the UI thread runs
// lock. Returns at once.
void start_lock_guard(App app, guard::Sources sources = {});

// --- Commands -------------------------------------------------------------------------------------

// lock_screen: locks, then puts the display to sleep; "locked", or "unsupported" when the tool
// failed (the vault is locked in every case). Blocks for up to 5 s: run it in the blocking pool.
std::string lock_screen(App& app, const screen_lock::Tool& tool = screen_lock::display_sleep_tool());

// shield_panic: the panic lock; answered null.
void shield_panic(App& app);

}  // namespace corvane
