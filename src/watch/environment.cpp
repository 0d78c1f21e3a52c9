/*
 * Turns what the sources report into the sharing flag, a page event and shield notices, one pass
 * at a time. run owns the State and hands it to pass, which compares the detected sharing with the
 * shared atomic flag. A change raises the event, and a change to sharing may lead on to
 * notes_check. wifi_check comes last and keeps its own, slower timer in the State, so the two
 * halves of a pass do not depend on each other's results.
 */
#include "watch/environment.h"

#include <algorithm>
#include <set>
#include <utility>

#include "shield/presentation.h"
#include "shield/shield.h"

namespace corvane::environment {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    // An empty result marks the first item: "a" and "b" give "a, b", and an empty list gives an
    // empty string.
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

void notes_check(const presentation::Presentation& screen, const Sources& sources, const Reports& reports) {
  const sticky::StickyReport report = sources.notes();
  if (!report.exposed || report.findings.empty()) return;
  const std::size_t count = report.findings.size();
  const std::string count_text = count == 1 ? std::string("1 password") : std::to_string(count) + " passwords";
  // The count is per finding but the locations are distinct, so three findings in one place read
  // as 3 passwords with a single location named.
  const std::string where_list = locations(report.findings);
  const sticky::NoteFinding& first = report.findings.front();
  const std::string example = !first.context.empty() ? "\u201c" + first.context + "\u201d"
                                                     : first.label + " (" + first.preview + ")";
  const std::string where =
      first.source == sticky::kDesktopNote ? first.location + " line " + std::to_string(first.line) : first.location;

  json::Value notes = json::Value::array();
  for (const sticky::NoteFinding& f : report.findings) notes.push_back(f.to_value());
  reports.shield.raise({.category = "sticky",
                        .kind = "sticky_note_exposed",
                        .label = "Passwords in notes while sharing",
                        .severity = "high",
                        .preview = count_text + " in " + where_list + " (e.g. " + where + ": " + example + ")"},
                       {{"appRunning", report.appRunning}, {"count", count}, {"notes", std::move(notes)}});
  reports.shield.alert(std::string(kNotesAlertTitle),
                std::string(report.appRunning ? "A notes app is open on screen" : "Notes may be visible") +
                    " while your screen is shared (" + joined(screen.reasons) + "). Found " + count_text + " in " +
                    where_list + ", for example " + where + ": " + example +
                    ". Hide your notes now, then save these passwords in Corvane and delete them from the notes.");
}

void wifi_check(State& state, Clock::time_point now, const Sources& sources, const Reports& reports) {
  if (state.last_wifi && now - *state.last_wifi < kWifiInterval) return;
  // Stored before the check, so a check that throws also waits out the interval. With passes at 12
  // s steps, those 12 to 108 s later return early and the one at 120 s checks again.
  state.last_wifi = now;
  const wifi::WifiStatus status = sources.wifi();
  if (!status.insecure) {
    // Forgetting the name lets the same network be reported again if a later check finds it
    // unsafe.
    state.reported_network.reset();
    return;
  }
  std::string key = status.ssid.value_or("");
  if (state.reported_network == key) return;
  reports.shield.raise(
      {.category = "wifi", .kind = "unsafe_wifi", .label = "Unsafe Wi-Fi", .severity = "medium", .preview = status.security},
      {{"wifi", status.to_value()}});
  reports.shield.warning(std::string(kWifiWarningTitle),
                  status.reason.value_or("This network is not encrypted.") +
                      " Use your phone's hotspot or a VPN before signing in anywhere.");
  // Set only after both reports have gone out: if one throws, the next check tries again.
  state.reported_network = std::move(key);
}

}  // namespace

Sources system_sources() {
  // The order must match the members of Sources: processes, notes, wifi.
  return {[] { return presentation::running(); }, [] { return sticky::scan(); }, [] { return wifi::check(); }};
}

std::string locations(const std::vector<sticky::NoteFinding>& findings) {
  std::set<std::string> distinct;
  for (const sticky::NoteFinding& f : findings) distinct.insert(f.location);
  return joined(std::vector<std::string>(distinct.begin(), distinct.end()));
}

void pass(State& state, const settings::Settings& settings, std::atomic<bool>& sharing, Clock::time_point now,
          const Sources& sources, const Reports& reports) {
  if (!settings.presentationAuto && !settings.stickyScan && !settings.blockCopyWhileSharing) {
    // With the flag down, detection that is switched on again during a share sees a change from
    // false to true and raises the event.
    sharing.store(false);
  } else {
    const presentation::Presentation screen = presentation::detect(sources.processes());
    // exchange stores the new answer and returns the old one in a single step, so a repeated
    // answer ends here. The notes scan therefore runs once per start of sharing, not on every
    // pass.
    if (sharing.exchange(screen.sharing) != screen.sharing) {
      reports.share({{"reasons", screen.reasons}, {"sharing", screen.sharing}});
      if (settings.stickyScan && screen.sharing) notes_check(screen, sources, reports);
    }
  }
  if (settings.wifiCheck) wifi_check(state, now, sources, reports);
}

bool watching(const settings::Settings& s) {
  return s.presentationAuto || s.stickyScan || s.blockCopyWhileSharing || s.wifiCheck;
}

void run(const Loop& loop) {
  // Lives outside the callbacks, so the Wi-Fi timer and the reported network last from pass to
  // pass, and through a time when the watcher is switched off.
  State state;
  service::repeat(
      kPlan, loop.waits,
      [&] {
        const Loop::Shared shared = loop.shared();
        pass(state, shared.settings, *shared.sharing, loop.now(), loop.sources, loop.reports);
        return true;
      },
      [&] {
        const Loop::Shared shared = loop.shared();
        if (watching(shared.settings)) return true;
        // Switched off: a pass that only lowers the flag, then the wait for the settings.
        pass(state, shared.settings, *shared.sharing, loop.now(), loop.sources, loop.reports);
        return false;
      });
}

}  // namespace corvane::environment
