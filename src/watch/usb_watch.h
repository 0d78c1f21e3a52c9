// The removable-drive watcher: notices volumes that appear while the program runs and, while
// downloadProtection is on, has each new one checked; risky files give the page event
// "corvane:shield" and an alert window, a clean drive a corner notice.
//
// The watcher is a pass function over the volumes it knows with the listing, the check, the sleeper
// and the recorders injected; the thread only waits and calls it (run).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/service.h"
#include "shield/shield.h"
#include "watch/usb.h"

namespace corvane::usb_watch {

inline constexpr std::chrono::seconds kInterval{4};
inline constexpr service::Plan kPlan{"cv-usb-watch", "usb-watch", kInterval, kInterval};
// A new volume is checked this long after it was listed, once the desktop has finished mounting it.
inline constexpr std::chrono::seconds kSettle{2};

// The volumes of the last listing.
struct State {
  std::set<std::filesystem::path> known;
};

struct Reports {
  // The finding's event and its alert window (a drive gets no corner notice of the shield's).
  shield::Reports shield;
  // The clean notice's payload for show_toast.
  std::function<void(json::Value toast)> toast;
};

struct Loop {
  std::function<std::vector<usb::Volume>()> drives = [] { return usb::platform::drives(); };
  std::function<bool()> protection_on;
  std::function<usb::UsbReport(const std::filesystem::path&, std::string_view)> check =
      [](const std::filesystem::path& p, std::string_view l) { return usb::check(p, l); };
  // Waits between passes and before each check; false once the watcher is asked to stop.
  service::Waits waits;
  Reports reports;
};

// What the user is told of one report: the event and the alert for findings, else the clean notice.
void report(const usb::UsbReport& report, const Reports& reports);

// The volumes present at start: known, never checked.
State start(const Loop& loop);

// One pass: lists the volumes; those not known before are checked one after another, each after
// its own 2 s pause, while downloadProtection is on, and dropped otherwise. The listing becomes the
// known volumes in either case. False when a pause was stopped (the checks left are dropped).
bool pass(State& state, const Loop& loop);

// The thread's body: start, then a pass every 4 s until a wait is stopped. While downloadProtection
// is off it waits until the settings change; the first pass after that only lists the volumes. A
// start or a pass that throws leaves a log line and the loop goes on.
void run(const Loop& loop);

}  // namespace corvane::usb_watch
