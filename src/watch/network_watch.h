// The network watcher: takes a network snapshot every 30 s while networkWatch is on and reports each
// risky connection as the page event "corvane:shield", with an alert window for the serious ones
// and a corner notice for the middling ones; one finding is reported at most once in 1,800 s.
//
// The watcher is a pass function over its repeat table with the snapshot and the recorders injected;
// the thread only waits and calls it (run), so tests drive passes with a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/service.h"
#include "shield/shield.h"
#include "watch/network.h"

namespace corvane::network_watch {

inline constexpr std::chrono::seconds kInterval{30};
inline constexpr service::Plan kPlan{"cv-net-watch", "network-watch", std::chrono::seconds(20), kInterval};
// A finding reported this long ago may be reported again.
inline constexpr std::chrono::seconds kRepeatAfter{1800};

using Clock = std::chrono::steady_clock;

// Finding key -> when it was last reported. Kept while the watch is off.
struct State {
  std::map<std::string, Clock::time_point> reported;
};

// Serious findings get the alert window, middling ones the corner notice.
using Reports = shield::Reports;

// The corvane:shield detail of a finding.
json::Value event_detail(const network::Finding& finding);

// One pass at `now`: nothing while the watch is off; otherwise one snapshot, the entries of 1,800 s
// and older forgotten, and each finding whose key is not remembered reported and remembered.
void pass(State& state, bool watch_on, Clock::time_point now, const std::function<network::Snapshot()>& snapshot,
          const Reports& reports);

struct Loop {
  std::function<bool()> watch_on;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  service::Waits waits;
  std::function<network::Snapshot()> snapshot = [] { return network::snapshot(); };
  Reports reports;
};

// The thread's body: waits 20 s, then makes a pass every 30 s until a wait is stopped; while the
// watch is off it waits until the settings change. A pass that throws leaves a log line and the
// loop goes on.
void run(const Loop& loop);

}  // namespace corvane::network_watch
