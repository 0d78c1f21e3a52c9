#include "watch/network_watch.h"

#include <exception>
#include <utility>

namespace corvane::network_watch {

json::Value event_detail(const network::Finding& finding) {
  return {{"finding",
           {{"category", "network"},
            {"digest", ""},
            {"kind", finding.kind},
            {"label", finding.title},
            {"preview", finding.program},
            {"severity", finding.severity}}},
          {"network", {{"detail", finding.detail}}}};
}

void pass(State& state, bool watch_on, Clock::time_point now, const std::function<network::Snapshot()>& snapshot,
          const Reports& reports) {
  if (!watch_on) return;
  const network::Snapshot snap = snapshot();
  std::erase_if(state.reported, [now](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kRepeatAfter;
  });
  for (const network::Finding& f : snap.findings) {
    if (!state.reported.try_emplace(f.key, now).second) continue;
    reports.event(event_detail(f));
    if (f.severity == "critical" || f.severity == "high") {
      reports.alert(f.title, f.detail);
    } else if (f.severity == "medium") {
      reports.warning(f.title, f.detail);
    }
  }
}

void run(const Loop& loop) {
  loop.sleep(kFirstPass);
  State state;
  for (;;) {
    try {
      pass(state, loop.watch_on(), loop.now(), loop.snapshot, loop.reports);
    } catch (const std::exception&) {
      // The watcher never stops: the next pass looks again.
    }
    loop.sleep(kInterval);
  }
}

}  // namespace corvane::network_watch
