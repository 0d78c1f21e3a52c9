// Ties the secret scans to the rest of the program: starting the system check for the user and on
// the organisation's schedule, announcing its end (the page event and a toast), the set of findings
// the user may act on, and the bodies of the page's scan commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "base/json.h"
#include "base/result.h"
#include "scan/fullscan.h"
#include "scan/sprawl.h"
#include "settings/settings.h"

namespace corvane::scan_control {

inline constexpr std::string_view kScanDoneEvent = "corvane:scan-done";
inline constexpr std::string_view kSchedulerThread = "cv-scan-sched";
inline constexpr auto kFirstLook = std::chrono::seconds(600);
inline constexpr auto kLookEvery = std::chrono::seconds(300);
// A scan command takes at most this many of the roots it is given.
inline constexpr std::size_t kMaxCommandRoots = 20;

// The findings last shown to the user: the gate of every action on a finding.
struct ShownFindings {
  mutable std::mutex mutex;
  sprawl::Results set;

  void record(const std::vector<sprawl::Finding>& findings);
};

// The organisation's schedule for full scans: the baseline's full_system_scan, or the empty text.
std::string scan_schedule(const settings::SettingsStore& settings);

// Starts the system check over the full roots (full) or the default ones (quick), ending in
// scan_finished. False when a scan runs already or its thread could not be started.
bool start_scan(App app, bool full, bool scheduled);

// What the scheduler waits with and starts through; tests put their own in.
struct SchedulerHooks {
  std::function<std::uint64_t()> now_ms = fullscan::wall_ms;
  // Waits; false ends the scheduler (the program's own never does).
  std::function<bool(std::chrono::seconds)> sleep = [](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  std::function<bool(App, bool full, bool scheduled)> start = start_scan;
};

// Brings the stored report's findings back into the shown findings, so that they can be acted on
// after a restart without a new scan, then starts the scheduler thread "cv-scan-sched": a first look
// after 600 s, then one every 300 s, each starting a scheduled full scan when one is due.
void schedule_system_check(App app, SchedulerHooks hooks = {});
// The scheduler's loop, on the calling thread.
void run_scheduler(App app, const SchedulerHooks& hooks);

// The page event's detail: the summary as a value tree (keys sorted).
nlohmann::json event_detail(const fullscan::Summary& summary);
// The toast for a finished scan: level, title, detail and an empty site.
nlohmann::json toast_payload(const fullscan::Summary& summary);

// Shows a toast payload; the program's own hands it to a runtime task.
using Toaster = std::function<void(App&, nlohmann::json)>;
// The end of a scan, on the scan thread: posts `corvane:scan-done` to the main window and, unless
// the scan was cancelled, the main window is visible and focused, or a scheduled scan found
// nothing, shows the toast. The window is asked about on the UI thread; a failed post shows the
// toast without asking.
void scan_finished(App app, const fullscan::Stored& outcome, Toaster toast = {});

// --- The page's commands ------------------------------------------------------------------------------

// The canonical form of `path` when it lies inside one of `allowed` (canonical folders); else none.
std::optional<std::filesystem::path> in_scan_scope(std::string_view path,
                                                   const std::vector<std::filesystem::path>& allowed);

// sprawl_scan: the first 20 roots that lie in HOME (used as given), or the default roots when none
// are given; a quick-limited scan whose findings become the shown ones.
json::Ordered sprawl_scan(ShownFindings& shown, std::optional<std::vector<std::string>> roots);
// The actions on a shown finding; "not_allowed" for what was not shown or lies outside the scope.
Result<json::Value> sprawl_extract(const ShownFindings& shown, const std::string& path, std::uint64_t line,
                                   const std::string& rule);
Result<json::Value> sprawl_read_export(const ShownFindings& shown, const std::string& path);
Status sprawl_trash(ShownFindings& shown, const std::string& path);
// scan_start: "invalid" for a mode other than exactly "full" or "quick"; else the status after the
// start was tried.
Result<json::Ordered> scan_start(App app, std::string_view mode);
json::Ordered scan_status(App app);

}  // namespace corvane::scan_control
