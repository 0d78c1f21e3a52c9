// The browser watcher: looks at the browser tab in front about once a second while site blocking is
// on and browserWatch is set. A newly seen site is reported to the page ("corvane:browser-site") with
// the link check's verdict and the site's URL hashes; a dangerous one also raises a shield notice
// and a toast (at most every 600 s per host). A blocked site, or a host closed as dangerous in the
// last 1,800 s while blockDangerousSites is set, has its tab sent to the blocked page (else closed,
// and the page opened in the default browser), with a page event each time and a notice and toast at
// most every 30 s per host.
//
// The thread only waits and calls step(); tests drive steps with a clock and a sleep of their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/service.h"
#include "browser/browser_watch.h"

namespace corvane::browser_watcher {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr Clock::duration kStart = 3s;
inline constexpr Clock::duration kPaused = 3s;
inline constexpr Clock::duration kSlow = 1s;
inline constexpr Clock::duration kFast = 400ms;
// Fast polling lasts this long after a host change, and after a browser left the front.
inline constexpr Clock::duration kFastAfterChange = 2s;
inline constexpr Clock::duration kFastAfterLeaving = 10s;
inline constexpr std::chrono::seconds kBlockedNoticeEvery{30};
inline constexpr std::chrono::seconds kDangerousNoticeEvery{600};

inline constexpr service::Plan kPlan{"cv-browser-wch", "browser-watch", kStart, kSlow};
inline constexpr std::string_view kEvent = "corvane:browser-site";

// What the thread remembers between passes.
struct State {
  std::string last_host;
  std::optional<Clock::time_point> fast_until;
  bool site_seen = false;
  std::optional<std::pair<std::string, Clock::time_point>> last_blocked;
  std::optional<std::pair<std::string, Clock::time_point>> last_dangerous;
};

struct Reports {
  std::function<void(json::Value detail)> page;    // "corvane:browser-site", the window not shown
  std::function<void(json::Value detail)> shield;  // "corvane:shield"
  std::function<void(json::Value toast)> toast;    // from a task of its own
  std::function<void(const std::string& url)> open;  // the default browser
};

struct Loop {
  // The effective browserWatch and blockDangerousSites.
  std::function<bool()> watch_on;
  std::function<bool()> block_dangerous;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  service::Waits waits;
  std::function<browser_watch::Desktop()> desktop = [] { return browser_watch::desktop(); };
  browser_watch::Lists* lists = &browser_watch::lists();
  Reports reports;
};

// The toast texts of a blocked site, by attribution.
std::string blocked_detail(std::string_view by);

// One pass: reads the switches (off: waits 3 s and forgets the last host), waits 0.4 s or 1 s, then
// looks at the front tab. False once a wait was stopped.
bool step(State& state, const Loop& loop);

// The thread's body: waits 3 s, then steps until a wait is stopped. A step that throws leaves a log
// line and the loop goes on.
void run(const Loop& loop);

}  // namespace corvane::browser_watcher
