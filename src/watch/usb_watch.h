// The removable-drive watcher: notices volumes that appear while the program runs and, while
// downloadProtection is on, has each new one checked; risky files give the page event
// "corvane:shield" and an alert window, a clean drive a corner notice.
//
// The watcher is a pass function over the volumes it knows with the listing, the check, the sleeper
// and the recorders injected; the thread only sleeps and calls it (run).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "watch/usb.h"

namespace corvane::usb_watch {

// Full name of the watcher's thread, and the name the system shows for it (15 bytes at most).
inline constexpr std::string_view kThreadName = "corvane-usb-watch";
inline constexpr std::string_view kThreadOsName = "cv-usb-watch";

inline constexpr std::chrono::seconds kInterval{4};
// A new volume is checked this long after it was listed, once the desktop has finished mounting it.
inline constexpr std::chrono::seconds kSettle{2};

// The volumes of the last listing.
struct State {
  std::set<std::filesystem::path> known;
};

struct Reports {
  // The detail of corvane:shield (a value tree: keys sorted).
  std::function<void(json::Value detail)> event;
  // A "dangerous" alert window.
  std::function<void(std::string title, std::string detail)> alert;
  // The corner notice's payload for show_toast.
  std::function<void(json::Value toast)> toast;
};

struct Loop {
  std::function<std::vector<usb::Volume>()> drives = [] { return usb::platform::drives(); };
  std::function<bool()> protection_on;
  std::function<usb::UsbReport(const std::filesystem::path&, std::string_view)> check =
      [](const std::filesystem::path& p, std::string_view l) { return usb::check(p, l); };
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  Reports reports;
};

// What the user is told of one report: the event and the alert for findings, else the clean notice.
void report(const usb::UsbReport& report, const Reports& reports);

// The volumes present at start: known, never checked.
State start(const Loop& loop);

// One pass: lists the volumes; those not known before are checked one after another, each after
// its own 2 s pause, while downloadProtection is on, and dropped otherwise. The listing becomes the
// known volumes in either case.
void pass(State& state, const Loop& loop);

// The thread's body: start, then a pass every 4 s, for ever. A pass that throws is dropped.
[[noreturn]] void run(const Loop& loop);

}  // namespace corvane::usb_watch
