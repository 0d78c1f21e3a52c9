/*
 * Compares fresh inventories of browser extensions and installed programs with the sets remembered
 * in State and reports what was added. pass decides which inventory is due, by the settings stamp
 * or by elapsed time, and the matching step sends additions to the event and toast recorders, then
 * makes the fresh set the next baseline. The first set of a period is only stored, so what was
 * already present is not announced.
 */
#include "watch/system_watch.h"

#include <algorithm>
#include <string>
#include <utility>

namespace corvane::system_watch {

namespace {

using nlohmann::json;

json toast(std::string_view level, std::string title, std::string_view detail) {
  return {{"level", level}, {"title", std::move(title)}, {"detail", detail}, {"site", ""}, {"toast", true}};
}

void report_extensions(const std::vector<const extensions::BrowserExtension*>& added, const Reports& reports) {
  json list = json::array();
  bool outside_store = false;
  for (const auto* e : added) {
    list.push_back({{"browser", e->browser}, {"name", e->name}, {"source", e->source}});
    // One extension from elsewhere makes the whole batch "suspicious": two from the store and one
    // from another source still give a single suspicious toast.
    outside_store = outside_store || (e->source != "store" && e->source != "policy");
  }
  reports.event({{"added", std::move(list)}, {"kind", "extension"}});
  std::string title = added.size() == 1 ? "New extension in " + std::string(browser_display_name(added[0]->browser)) +
                                              ": " + added[0]->name
                                        : std::to_string(added.size()) + " new browser extensions";
  reports.toast(outside_store ? toast("suspicious", std::move(title), kOutsideStoreText)
                              : toast("info", std::move(title), kCheckingText));
}

void extension_step(State& state, const Inventories& inventories, const Reports& reports) {
  const auto list = inventories.extensions();
  std::set<std::string> keys;
  for (const auto& e : list) keys.insert(extensions::key(e));
  if (state.extension_keys) {
    std::vector<const extensions::BrowserExtension*> added;
    std::set<std::string> taken;
    for (const auto& e : list) {
      // Default installs are not announced, yet their keys are in the new baseline.
      if (e.defaultInstall) continue;
      std::string k = extensions::key(e);
      // A key listed twice is reported once, by its first entry. The pointers in `added` stay
      // valid because `list` outlives the report.
      if (state.extension_keys->contains(k) || !taken.insert(std::move(k)).second) continue;
      added.push_back(&e);
    }
    if (!added.empty()) report_extensions(added, reports);
  }
  state.extension_keys = std::move(keys);
}

void program_step(State& state, Clock::time_point now, const Inventories& inventories, const Reports& reports) {
  // Set before the inventory runs, so an empty result also waits the full interval before the next
  // try.
  state.last_programs = now;
  std::set<std::string> names;
  for (auto& p : inventories.programs()) names.insert(std::move(p.name));
  // A failed inventory comes back empty: it must not become the baseline.
  if (names.empty()) return;
  if (!state.program_names) {
    state.program_names = std::move(names);
    return;
  }
  std::vector<std::string> added;  // in byte order, as the set holds them
  std::set_difference(names.begin(), names.end(), state.program_names->begin(), state.program_names->end(),
                      std::back_inserter(added));
  // 20 new names are reported, 21 are not; either way they join the baseline below. Removed names
  // leave it, so a program installed again counts as new.
  if (!added.empty() && added.size() <= kMaxProgramReport) {
    reports.event({{"added", added}, {"kind", "program"}});
    std::string title = added.size() == 1 ? "New program installed: " + added[0]
                                          : std::to_string(added.size()) + " new programs installed";
    reports.toast(toast("info", std::move(title), kCheckingText));
  }
  state.program_names = std::move(names);
}

}  // namespace

std::string_view browser_display_name(std::string_view browser) {
  if (browser == "chrome") return "Google Chrome";
  if (browser == "edge") return "Microsoft Edge";
  if (browser == "brave") return "Brave";
  if (browser == "opera") return "Opera";
  if (browser == "vivaldi") return "Vivaldi";
  if (browser == "firefox") return "Firefox";
  return "Chromium";
}

void pass(State& state, bool watch_on, Clock::time_point now, const Inventories& inventories, const Reports& reports) {
  if (!watch_on) {
    state = State{};
    return;
  }
  // Read before the inventory, so a change made while it runs shows as a different stamp at the
  // next pass. It is stored only after the step returns: if the step throws, the next pass repeats
  // it.
  const std::uint64_t stamp = inventories.stamp();
  if (stamp != state.stamp) {
    extension_step(state, inventories, reports);
    state.stamp = stamp;
  }
  if (!state.last_programs ||
      std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_programs) >= kProgramInterval) {
    program_step(state, now, inventories, reports);
  }
}

void run(const Loop& loop) {
  State state;
  // What failed is tried again at the next pass.
  service::repeat(
      kPlan, loop.waits,
      [&] {
        // The watch is passed as on because the callback below handles the off case, resetting the
        // state itself.
        pass(state, true, loop.now(), loop.inventories, loop.reports);
        return true;
      },
      [&] {
        if (loop.watch_on()) return true;
        // Switched off: the period ends; the next pass that finds it on starts a new one.
        state = State{};
        return false;
      });
}

}  // namespace corvane::system_watch
