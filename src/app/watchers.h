// The watchers of this program: their loops over the application handle, and their start as
// services of the program's owner, which stops and joins them before the state goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/service.h"
#include "browser/browser_watcher.h"
#include "host/app.h"
#include "shield/clipboard_watch.h"
#include "watch/environment.h"
#include "watch/network_watch.h"
#include "watch/system_watch.h"
#include "watch/usb.h"
#include "watch/usb_watch.h"

namespace corvane::watchers {

// What the watchers read of the machine: the system's own by default; tests put fakes in.
struct Sources {
  environment::Sources environment = environment::system_sources();
  std::function<network::Snapshot()> network = [] { return network::snapshot(); };
  system_watch::Inventories system;
  std::function<std::vector<usb::Volume>()> drives = [] { return usb::platform::drives(); };
  std::function<usb::UsbReport(const std::filesystem::path&, std::string_view)> check_drive =
      [](const std::filesystem::path& p, std::string_view l) { return usb::check(p, l); };
};

// The watchers' loops for this program, over `sources`. Each leaves `waits` empty: the service that
// runs it waits on its own stop token and, while the watcher is switched off, on the settings'
// changes. What reads the state asks need_state: without one, a pass fails with a log line.

// The system-change watcher: the effective systemWatch setting, the page event without showing the
// main window, and toasts shown from a task of the runtime.
system_watch::Loop system_loop(App app, const Sources& sources = {});

// The clipboard watcher: the effective settings and the clipboard owner of the application state,
// "corvane:shield" without showing the main window, the shield's alert and notice, and the
// runtime's timers for the 30 s clears, which need no thread of their own.
clipboard_watch::Loop clipboard_loop(App app);

// The environment watcher: the effective settings and the sharing flag of the application state,
// the page events without showing the main window, and the shield's alert and notice.
environment::Loop environment_loop(App app, const Sources& sources = {});

// The browser watcher: the effective browserWatch and blockDangerousSites settings, the program's
// site lists and front window, its page event without showing the main window, "corvane:shield",
// toasts shown from a task and the default browser for the blocked page.
browser_watcher::Loop browser_loop(App app);

// The network watcher: the effective networkWatch setting, the page event without showing the main
// window, and the shield's alert and notice.
network_watch::Loop network_loop(App app, const Sources& sources = {});

// The removable-drive watcher: the effective downloadProtection setting, the page event, the
// shield's alert, and the clean notice shown from a task.
usb_watch::Loop usb_loop(App app, const Sources& sources = {});

// Starts every watcher as a service, in this order: "cv-shield-clip", "cv-shield-env",
// "cv-browser-wch", "cv-net-watch", "cv-sys-watch", "cv-usb-watch". One that cannot start is dropped and the others
// still start.
void start_all(App app, const service::Starter& start, const Sources& sources = {});

}  // namespace corvane::watchers
