// The update flow: fetch the release manifest, compare versions, ask the user, download and check
// the installer, lock, open the installer and end the program. Three roads start it: the start-up
// check, the menu item and the command `update_check`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "base/json.h"
#include "app/self_update.h"

namespace corvane::updates {

// Status words of a check (the command adds kManaged).
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kManaged = "managed";

// The pause between opening the installer and the program's exit.
inline constexpr auto kExitPause = std::chrono::milliseconds(1500);

// What the flow needs from the rest of the program.
struct Hooks {
  std::string current;  // the running program's version text, such as "1.2.3"
  self_update::Site site = self_update::default_site();
  // The lock steps with the clipboard step: the page's lock event, the clipboard cleared when it
  // holds the program's secret, the SSH agent's secrets wiped, the auto-type target forgotten.
  // Without it the installer is never opened.
  std::function<void()> lock;
  // Opens the toast window with an alert object (the menu road only).
  std::function<void(json::Value)> show_toast;
};

// The update dialog's texts for a release.
shell::DialogSpec dialog(const self_update::Release& release, const self_update::Site& site);

// The menu road's toasts.
json::Value managed_toast();
json::Value up_to_date_toast(std::string_view current);
json::Value failure_toast(const self_update::Site& site);

// Runs one check as a task of the runtime and hands its status word to `done` exactly once, on a
// task thread or, when the runtime drops the flow, wherever the flow is let go: "none", "declined"
// (only when `user_asked`), "unavailable", "failed", or "installing" after the installer was opened
// and the shell was asked to exit with status 0. The manifest fetch and the download run in the
// blocking pool; the dialog is answered asynchronously, so no thread waits for the user. The
// start-up check is this with `user_asked` false and its word dropped.
void check(App app, bool user_asked, Hooks hooks, std::function<void(std::string)> done);

// The body of the command `update_check`: "managed" when the managed policy disables updates (no
// request is made), else the word of a check that the user asked for. It waits for the check, so
// it runs as a job of the blocking pool, never on the UI thread or a task thread. Without the
// application state it throws NoState (the command answers "unavailable").
std::string update_check(App app, Hooks hooks);

// The menu item's task, started on the runtime and not awaited: under a policy that disables
// updates the managed toast; otherwise a check that the user asked for, then "none" shows the
// up-to-date toast, "declined" and "installing" show nothing, and any other word shows the failure
// toast and opens the site's download page in the default browser. Without the application state
// nothing happens.
void menu_check(App app, Hooks hooks);

}  // namespace corvane::updates
