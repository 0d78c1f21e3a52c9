/*
 * Gives each finding with a new key one event, plus an alert window for critical or high severity
 * and a notice for medium; other severities get the event alone. The remembered keys live in a
 * State that run creates once and hands to each pass, so the repeat limit lasts as long as that
 * run.
 */
#include "watch/network_watch.h"

#include <utility>

#include "shield/shield.h"

namespace corvane::network_watch {

json::Value event_detail(const network::Finding& finding) {
  return shield::event_detail({.category = "network",
                               .kind = finding.kind,
                               .label = finding.title,
                               .severity = finding.severity,
                               .preview = finding.program},
                              {{"network", {{"detail", finding.detail}}}});
}

void pass(State& state, bool watch_on, Clock::time_point now, const std::function<network::Snapshot()>& snapshot,
          const Reports& reports) {
  if (!watch_on) return;
  const network::Snapshot snap = snapshot();
  std::erase_if(state.reported, [now](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kRepeatAfter;
  });
  for (const network::Finding& f : snap.findings) {
    // A key seen again keeps its first time, so a lasting finding is reported again by the first
    // pass 1,800 s later.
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
  State state;
  service::repeat(
      kPlan, loop.waits,
      [&] {
        pass(state, true, loop.now(), loop.snapshot, loop.reports);
        return true;
      },
      loop.watch_on);
}

}  // namespace corvane::network_watch
