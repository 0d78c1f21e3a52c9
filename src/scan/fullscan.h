// The system check: a secret scan of the user's files on a thread of its own, one at a time, in the
// mode "full" or "quick". It keeps a progress record while it runs, and its last report (summary,
// findings, two timestamps) in memory and in `system-check.json`, so that the report and the
// schedule survive a restart. What starts it and what happens at its end belong to its callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/service.h"
#include "scan/sprawl.h"

namespace corvane::fullscan {

inline constexpr std::string_view kFileName = "system-check.json";
// A stored report is at most 2,000 findings; a file larger than this was not written by the program
// and is unreadable (reading it whole would take the start-up's time and memory).
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
inline constexpr std::string_view kThreadName = "cv-system-check";  // 15 bytes: Linux keeps it whole

inline constexpr std::uint64_t kDailyMs = 86'400'000;
inline constexpr std::uint64_t kWeeklyMs = 604'800'000;
// A scheduled scan is not tried again within this time of the last one's start, whatever its fate.
inline constexpr std::uint64_t kAttemptGapMs = 21'600'000;

// Pauses after each report of 64 files, so that a scan in the background leaves the disk to others.
inline constexpr auto kScheduledPause = std::chrono::milliseconds(6);
inline constexpr auto kManualFullPause = std::chrono::milliseconds(1);

// What a running or finished scan has got to. Texts are empty and numbers 0 before the first scan;
// a finished scan's mode, trigger, counters and path stay until the next one starts.
struct Progress {
  bool running = false;
  std::string mode;     // "full" or "quick"
  std::string trigger;  // "manual" or "scheduled"
  std::string phase;    // "preparing", "scanning", "saving"; empty when not running
  std::uint8_t percent = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t folders_done = 0;
  std::uint64_t folders_total = 0;
  std::uint64_t found = 0;
  std::string current;          // lossy UTF-8
  std::uint64_t started_at = 0;  // ms since the Unix epoch
  std::uint64_t elapsed_ms = 0;  // 0 as kept; Job::status fills it in
  bool cancelling = false;

  bool operator==(const Progress&) const = default;
};

// One scan's result.
struct Summary {
  std::string mode;
  std::string trigger;
  std::uint64_t started_at = 0;   // wall clock, ms since the Unix epoch
  std::uint64_t finished_at = 0;  // wall clock, ms since the Unix epoch
  std::uint64_t duration_ms = 0;  // monotonic clock
  std::uint64_t files_scanned = 0;
  std::uint64_t findings = 0;
  std::uint64_t critical = 0;
  std::uint64_t high = 0;
  std::uint64_t medium = 0;
  std::uint64_t low = 0;  // another severity word counts only in `findings`
  bool truncated = false;
  bool cancelled = false;
  std::vector<std::string> roots;

  bool operator==(const Summary&) const = default;
};

// The stored report: the content of system-check.json.
struct Stored {
  std::optional<Summary> summary;  // of the last scan that was not cancelled
  std::vector<sprawl::Finding> findings;
  std::uint64_t last_full_at = 0;            // finishedAt of the last full scan not cancelled; 0: never
  std::uint64_t last_scheduled_attempt = 0;  // start of the last scheduled scan; 0: never

  bool operator==(const Stored&) const = default;
};

// What scan_status answers.
struct Status {
  Progress progress;
  std::optional<Summary> last;
  std::string schedule;  // "off", "daily" or "weekly"
  std::uint64_t last_full_at = 0;
  std::uint64_t next_due_at = 0;  // 0: no schedule; 1: due now (no full scan yet)
};

// The JSON forms, member by member in declaration order: "running", "mode", "trigger", "phase",
// "percent", "filesScanned", "foldersDone", "foldersTotal", "found", "current", "startedAt",
// "elapsedMs", "cancelling"; "mode", "trigger", "startedAt", "finishedAt", "durationMs",
// "filesScanned", "findings", "critical", "high", "medium", "low", "truncated", "cancelled", "roots";
// "summary", "findings", "lastFullAt", "lastScheduledAttempt"; "progress", "last", "schedule",
// "lastFullAt", "nextDueAt". An absent summary is null.
json::Ordered to_json(const Progress& progress);
json::Ordered to_json(const Summary& summary);
json::Ordered to_json(const Stored& stored);
json::Ordered to_json(const Status& status);
// system-check.json and the scan_report answer: compact, no trailing newline.
std::string write(const Stored& stored);
// Cuts `stored` to what system-check.json may hold, so that write(stored) is at most kMaxFileBytes:
// drops findings from the end, no more than that needs, then counts the summary's findings and
// severities again from those kept and marks it truncated. Nothing changes when it fits already.
// False when even the report without findings is larger (it is left without them).
bool fit(Stored& stored);

// Reads system-check.json: one object (or an array of the members in declaration order, missing
// trailing members taking their defaults; more elements than members refuse it), whitespace around
// it allowed. Missing members take their defaults, unknown ones are ignored, only "summary" may be
// null; a summary is read by the same rules. None for a key given twice, a member of another type
// (a negative or fractional number, a text for a number), trailing text, or a finding that
// sprawl::finding_from_json refuses.
std::optional<Stored> read(std::string_view text);

// "daily" and "weekly" as given; any other text (empty, "off", "Weekly") is "off".
std::string_view normalize_schedule(std::string_view schedule);

// The wall clock in ms since the Unix epoch; 0 before the epoch.
std::uint64_t wall_ms();
using WallClock = std::function<std::uint64_t()>;

class Job {
 public:
  // The job over `path` (none: nothing is ever read or written), with the report read from it, or
  // the empty report when it is missing or unreadable. A bad file is neither repaired nor removed.
  static std::shared_ptr<Job> load(std::optional<std::filesystem::path> path, WallClock clock = wall_ms);

  Job(std::optional<std::filesystem::path> path, Stored stored, WallClock clock);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Writes the report to the file privately and atomically; failures are ignored (the report is
  // written again after the next scan). A report larger than the file may be is written as fit
  // cuts it, never whole: a start would refuse it.
  void save(const Stored& stored) const;
  Stored stored() const;
  Status status(std::string_view schedule) const;
  // Whether a scheduled full scan is due at `now_ms` for the schedule text.
  bool due(std::string_view schedule, std::uint64_t now_ms) const;
  // Asks the running scan to stop; nothing when none runs.
  void cancel();
  // Cancels the running scan and waits for its thread to end; later starts are refused. The
  // program calls it before what the scan's callback reads is destroyed; destroying the job does
  // it too.
  void stop();
  ~Job() { stop(); }
  void set(const std::function<void(Progress&)>& change);

  std::uint64_t now_ms() const { return clock_(); }

 private:
  friend class Watch;
  friend bool start(std::shared_ptr<Job>, bool, bool, std::vector<std::filesystem::path>,
                    std::function<void(Stored)>);
  // The scan thread's work, from the scan to the callback.
  static void run(Job& job, service::Waiter& waiter, bool full, bool scheduled,
                  const std::vector<std::filesystem::path>& roots,
                  const std::function<void(Stored)>& done);

  const std::optional<std::filesystem::path> path_;
  const WallClock clock_;
  mutable std::mutex progress_mutex_;
  Progress progress_;
  mutable std::mutex stored_mutex_;
  Stored stored_;
  std::atomic<bool> cancel_{false};
  bool stopped_ = false;  // under progress_mutex_
  // The thread of the running or last scan. Held through a whole start or stop, so that a stop
  // never misses a thread being started; declared last, so that it is joined before the rest goes.
  std::mutex thread_mutex_;
  service::Service thread_;
};

// The observer a scan reports to: the job's progress, a pause after each report of files, and the
// job's cancel flag, or its thread's stop. The pause is the scan thread's own wait, which a stop
// ends at once; without a waiter there is no pause.
class Watch final : public sprawl::Observer {
 public:
  Watch(Job& job, std::chrono::milliseconds pause, service::Waiter* waiter = nullptr)
      : job_(job), pause_(pause), waiter_(waiter) {}
  void unit(std::uint64_t done, std::uint64_t total, const std::filesystem::path& current) override;
  void files(std::uint64_t scanned, std::uint64_t found, const std::filesystem::path& current) override;
  bool cancelled() override;

  // The work units of the scan, and those finished before the one it last took up: the units done
  // when the scan stopped before its end.
  std::uint64_t units() const { return units_; }
  std::uint64_t units_finished() const { return finished_; }

 private:
  Job& job_;
  std::chrono::milliseconds pause_;
  service::Waiter* waiter_;
  std::uint64_t units_ = 0;
  std::uint64_t finished_ = 0;
};

// The pause of a scan: 6 ms scheduled, 1 ms manual full, none manual quick.
std::chrono::milliseconds pause_for(bool full, bool scheduled);
const sprawl::Limits& limits_for(bool full);

// Starts a scan on the thread "cv-system-check" over `roots`; `done` is called there with the
// outcome once the report is stored and saved and the progress ended. False when a scan runs (that
// one is not disturbed), the job was stopped or the thread could not be started. The thread belongs
// to the job, which joins it; never call this from `done`.
bool start(std::shared_ptr<Job> job, bool full, bool scheduled, std::vector<std::filesystem::path> roots,
           std::function<void(Stored)> done);

// The summary of a report; finishedAt is the wall clock now, durationMs the time since `started`.
Summary summarize(bool full, bool scheduled, std::uint64_t started_at, std::chrono::steady_clock::time_point started,
                  const sprawl::Report& report);

}  // namespace corvane::fullscan
