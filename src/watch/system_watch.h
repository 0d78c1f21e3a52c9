// The system-change watcher: notices browser extensions and programs that appear while the program
// runs and reports them as the page event "corvane:system-change" and a toast.
//
// The watcher is a pass function over private state with its inventories, settings and recorders
// injected; the thread only waits and calls it (run), so tests drive passes without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/service.h"
#include "watch/endpoint.h"
#include "watch/extensions.h"

namespace corvane::system_watch {

inline constexpr std::string_view kEvent = "corvane:system-change";
inline constexpr service::Plan kPlan{"cv-sys-watch", "system-watch", std::chrono::seconds(45), std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kProgramInterval{900};
// More new programs than this at once are taken into the baseline without a report.
inline constexpr std::size_t kMaxProgramReport = 20;

inline constexpr std::string_view kCheckingText =
    "Corvane is checking it. You'll be warned if it's harmful or not allowed by your organization.";
inline constexpr std::string_view kOutsideStoreText =
    "Added outside the browser's store. Corvane is checking it; remove it if you didn't add it yourself.";

using Clock = std::chrono::steady_clock;

// What a watching period remembers. A fresh State starts a period.
struct State {
  std::optional<std::set<std::string>> extension_keys;  // "<browser>:<id>"
  std::optional<std::set<std::string>> program_names;
  std::uint64_t stamp = 0;
  std::optional<Clock::time_point> last_programs;
};

struct Inventories {
  std::function<std::uint64_t()> stamp = [] { return extensions::settings_stamp(); };
  std::function<std::vector<extensions::BrowserExtension>()> extensions = [] { return extensions::all(); };
  std::function<std::vector<endpoint::Program>()> programs = [] { return endpoint::programs(); };
};

struct Reports {
  // The detail of corvane:system-change (a value tree: keys sorted).
  std::function<void(nlohmann::json detail)> event;
  // The toast payload for show_toast.
  std::function<void(nlohmann::json toast)> toast;
};

// One pass at `now`. With the watch off both baselines are dropped and the next pass that finds it on
// starts a new period. Otherwise the extension inventory runs when the stamp changed, and the program
// inventory on the period's first pass and then once 900 s have passed since the last one began.
void pass(State& state, bool watch_on, Clock::time_point now, const Inventories& inventories, const Reports& reports);

// The display name of a browser word in the toast title.
std::string_view browser_display_name(std::string_view browser);

struct Loop {
  std::function<bool()> watch_on;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  service::Waits waits;
  Inventories inventories;
  Reports reports;
};

// The thread's body: waits 45 s, then makes a pass every 60 s until a wait is stopped; while the
// watch is off it forgets the period and waits until the settings change. A pass that throws leaves
// a log line and the loop goes on.
void run(const Loop& loop);

}  // namespace corvane::system_watch
