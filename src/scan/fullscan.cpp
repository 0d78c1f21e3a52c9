#include "scan/fullscan.h"

#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"

namespace corvane::fullscan {

namespace fs = std::filesystem;

namespace {

std::uint64_t window_of(std::string_view schedule) {
  if (schedule == "daily") return kDailyMs;
  if (schedule == "weekly") return kWeeklyMs;
  return 0;
}

// --- Reading system-check.json ---------------------------------------------------------------------
// A record is an object with named members or an array of them in declaration order; a member
// that is not there keeps its default.
class Record {
 public:
  // None when `value` is neither form or the array has more elements than the record has members.
  static std::optional<Record> of(const json::Value& value, std::size_t members) {
    if (value.is_object() || (value.is_array() && value.size() <= members)) return Record(value);
    return std::nullopt;
  }

  const json::Value* member(std::string_view key, std::size_t index) const {
    if (value_.is_object()) {
      const auto it = value_.find(key);
      return it == value_.end() ? nullptr : &*it;
    }
    return index < value_.size() ? &value_[index] : nullptr;
  }

  // Each reads one member into `out` when present; false when present and of another type.
  bool get(std::string_view key, std::size_t index, std::uint64_t& out) const {
    const json::Value* v = member(key, index);
    if (v == nullptr) return true;
    const auto n = json::as_u64(*v);
    if (!n) return false;
    out = *n;
    return true;
  }
  bool get(std::string_view key, std::size_t index, bool& out) const {
    const json::Value* v = member(key, index);
    if (v == nullptr) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  }
  bool get(std::string_view key, std::size_t index, std::string& out) const {
    const json::Value* v = member(key, index);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  bool get(std::string_view key, std::size_t index, std::vector<std::string>& out) const {
    const json::Value* v = member(key, index);
    if (v == nullptr) return true;
    if (!v->is_array()) return false;
    for (const json::Value& item : *v) {
      if (!item.is_string()) return false;
      out.push_back(item.get<std::string>());
    }
    return true;
  }

 private:
  explicit Record(const json::Value& value) : value_(value) {}
  const json::Value& value_;
};

std::optional<Summary> read_summary(const json::Value& value) {
  const auto r = Record::of(value, 14);
  if (!r) return std::nullopt;
  Summary s;
  const bool ok = r->get("mode", 0, s.mode) && r->get("trigger", 1, s.trigger) &&
                  r->get("startedAt", 2, s.started_at) && r->get("finishedAt", 3, s.finished_at) &&
                  r->get("durationMs", 4, s.duration_ms) && r->get("filesScanned", 5, s.files_scanned) &&
                  r->get("findings", 6, s.findings) && r->get("critical", 7, s.critical) &&
                  r->get("high", 8, s.high) && r->get("medium", 9, s.medium) && r->get("low", 10, s.low) &&
                  r->get("truncated", 11, s.truncated) && r->get("cancelled", 12, s.cancelled) &&
                  r->get("roots", 13, s.roots);
  if (!ok) return std::nullopt;
  return s;
}

// Sets the summary's count of findings and of each severity to those of `findings`.
void count_findings(Summary& s, std::span<const sprawl::Finding> findings) {
  s.findings = findings.size();
  s.critical = s.high = s.medium = s.low = 0;
  for (const sprawl::Finding& f : findings) {
    if (f.severity == "critical") ++s.critical;
    else if (f.severity == "high") ++s.high;
    else if (f.severity == "medium") ++s.medium;
    else if (f.severity == "low") ++s.low;
  }
}

}  // namespace

// --- JSON forms --------------------------------------------------------------------------------------

json::Ordered to_json(const Progress& p) {
  json::Ordered out = json::Ordered::object();
  out["running"] = p.running;
  out["mode"] = p.mode;
  out["trigger"] = p.trigger;
  out["phase"] = p.phase;
  out["percent"] = static_cast<unsigned>(p.percent);
  out["filesScanned"] = p.files_scanned;
  out["foldersDone"] = p.folders_done;
  out["foldersTotal"] = p.folders_total;
  out["found"] = p.found;
  out["current"] = p.current;
  out["startedAt"] = p.started_at;
  out["elapsedMs"] = p.elapsed_ms;
  out["cancelling"] = p.cancelling;
  return out;
}

json::Ordered to_json(const Summary& s) {
  json::Ordered out = json::Ordered::object();
  out["mode"] = s.mode;
  out["trigger"] = s.trigger;
  out["startedAt"] = s.started_at;
  out["finishedAt"] = s.finished_at;
  out["durationMs"] = s.duration_ms;
  out["filesScanned"] = s.files_scanned;
  out["findings"] = s.findings;
  out["critical"] = s.critical;
  out["high"] = s.high;
  out["medium"] = s.medium;
  out["low"] = s.low;
  out["truncated"] = s.truncated;
  out["cancelled"] = s.cancelled;
  out["roots"] = s.roots;
  return out;
}

namespace {
json::Ordered summary_or_null(const std::optional<Summary>& s) { return s ? to_json(*s) : json::Ordered(nullptr); }
}  // namespace

json::Ordered to_json(const Stored& stored) {
  json::Ordered findings = json::Ordered::array();
  for (const sprawl::Finding& f : stored.findings) findings.push_back(sprawl::to_json(f));
  json::Ordered out = json::Ordered::object();
  out["summary"] = summary_or_null(stored.summary);
  out["findings"] = std::move(findings);
  out["lastFullAt"] = stored.last_full_at;
  out["lastScheduledAttempt"] = stored.last_scheduled_attempt;
  return out;
}

json::Ordered to_json(const Status& status) {
  json::Ordered out = json::Ordered::object();
  out["progress"] = to_json(status.progress);
  out["last"] = summary_or_null(status.last);
  out["schedule"] = status.schedule;
  out["lastFullAt"] = status.last_full_at;
  out["nextDueAt"] = status.next_due_at;
  return out;
}

std::string write(const Stored& stored) { return json::compact(to_json(stored)); }

bool fit(Stored& stored) {
  if (write(stored).size() <= kMaxFileBytes) return true;
  std::vector<std::size_t> sizes;
  sizes.reserve(stored.findings.size());
  for (const sprawl::Finding& f : stored.findings) sizes.push_back(json::compact(sprawl::to_json(f)).size());
  // The report with only its first `kept` findings, as its bytes and its summary: the rest of the
  // report, the findings, and a comma between two of them; the summary counts those kept. It grows
  // with `kept`.
  const auto with = [&](std::size_t kept) {
    Stored shell;
    shell.last_full_at = stored.last_full_at;
    shell.last_scheduled_attempt = stored.last_scheduled_attempt;
    if (stored.summary) {
      Summary& s = shell.summary.emplace(*stored.summary);
      count_findings(s, std::span(stored.findings).first(kept));
      s.truncated = true;
    }
    std::size_t total = write(shell).size() + (kept > 1 ? kept - 1 : 0);
    for (std::size_t i = 0; i < kept; ++i) total += sizes[i];
    return std::pair{total, std::move(shell.summary)};
  };
  // A first count with the bytes of the report without findings, then set right by the few bytes
  // that the summary's counts take.
  std::size_t kept = 0;
  for (std::size_t total = with(0).first; kept < sizes.size() && total + sizes[kept] + 1 <= kMaxFileBytes;) {
    total += sizes[kept++] + 1;
  }
  while (kept > 0 && with(kept).first > kMaxFileBytes) --kept;
  while (kept < sizes.size() && with(kept + 1).first <= kMaxFileBytes) ++kept;
  auto [total, summary] = with(kept);
  stored.findings.resize(kept);
  stored.summary = std::move(summary);
  return total <= kMaxFileBytes;
}

std::optional<Stored> read(std::string_view text) {
  const auto parsed = json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::nullopt;
  const auto r = Record::of(*parsed, 4);
  if (!r) return std::nullopt;
  Stored out;
  if (const json::Value* summary = r->member("summary", 0); summary != nullptr && !summary->is_null()) {
    out.summary = read_summary(*summary);
    if (!out.summary) return std::nullopt;
  }
  if (const json::Value* findings = r->member("findings", 1); findings != nullptr) {
    if (!findings->is_array()) return std::nullopt;
    out.findings.reserve(findings->size());
    for (const json::Value& item : *findings) {
      auto finding = sprawl::finding_from_json(item);
      if (!finding) return std::nullopt;
      out.findings.push_back(std::move(*finding));
    }
  }
  if (!r->get("lastFullAt", 2, out.last_full_at) || !r->get("lastScheduledAttempt", 3, out.last_scheduled_attempt)) {
    return std::nullopt;
  }
  return out;
}

std::string_view normalize_schedule(std::string_view schedule) {
  if (schedule == "daily" || schedule == "weekly") return schedule;
  return "off";
}

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// --- The job -----------------------------------------------------------------------------------------

Job::Job(std::optional<fs::path> path, Stored stored, WallClock clock)
    : path_(std::move(path)), clock_(std::move(clock)), stored_(std::move(stored)) {}

std::shared_ptr<Job> Job::load(std::optional<fs::path> path, WallClock clock) {
  Stored stored;
  if (path) {
    std::string text;
    const files::Status status = files::read_file(*path, text, files::Links::Follow, kMaxFileBytes);
    if (status == files::Status::Read) {
      if (auto read_back = read(text)) stored = std::move(*read_back);
      else log::warning("system-check", "the stored report is unreadable; the last report starts empty");
    } else if (status == files::Status::Unreadable) {
      log::warning("system-check", "the stored report cannot be read or is larger than 4 MiB; the last report "
                                   "starts empty");
    }
  }
  return std::make_shared<Job>(std::move(path), std::move(stored), std::move(clock));
}

void Job::save(const Stored& stored) const {
  if (!path_) return;
  std::string text = write(stored);
  if (text.size() > kMaxFileBytes) {
    Stored cut = stored;
    if (!fit(cut)) {
      log::warning("system-check", "the report is larger than 4 MiB even without its findings; it is not saved");
      return;
    }
    text = write(cut);
  }
  (void)files::write_private(*path_, text);
}

Stored Job::stored() const {
  std::lock_guard lock(stored_mutex_);
  return stored_;
}

Status Job::status(std::string_view schedule) const {
  Status out;
  {
    std::lock_guard lock(progress_mutex_);
    out.progress = progress_;
  }
  out.progress.elapsed_ms = 0;
  if (out.progress.running) {
    const std::uint64_t now = clock_();
    if (now >= out.progress.started_at) out.progress.elapsed_ms = now - out.progress.started_at;
  }
  {
    std::lock_guard lock(stored_mutex_);
    out.last = stored_.summary;
    out.last_full_at = stored_.last_full_at;
  }
  out.schedule = std::string(normalize_schedule(schedule));
  const std::uint64_t window = window_of(out.schedule);
  if (window == 0) {
    out.next_due_at = 0;
  } else if (out.last_full_at == 0) {
    out.next_due_at = 1;
  } else {
    out.next_due_at = out.last_full_at + window;
  }
  return out;
}

bool Job::due(std::string_view schedule, std::uint64_t now) const {
  {
    std::lock_guard lock(progress_mutex_);
    if (progress_.running) return false;
  }
  const std::uint64_t window = window_of(schedule);
  if (window == 0) return false;
  std::uint64_t last_full = 0;
  std::uint64_t last_attempt = 0;
  {
    std::lock_guard lock(stored_mutex_);
    last_full = stored_.last_full_at;
    last_attempt = stored_.last_scheduled_attempt;
  }
  const bool full_due =
      last_full == 0 ? now != 0 : (now >= last_full && now - last_full >= window);
  // An attempt stamped later than now (the clock was set back) counts as just made.
  const std::uint64_t since_attempt = now >= last_attempt ? now - last_attempt : 0;
  return full_due && since_attempt >= kAttemptGapMs;
}

void Job::cancel() {
  {
    std::lock_guard lock(progress_mutex_);
    if (!progress_.running) return;
  }
  cancel_.exchange(true);
  std::lock_guard lock(progress_mutex_);
  progress_.cancelling = true;
}

void Job::stop() {
  {
    std::lock_guard lock(progress_mutex_);
    stopped_ = true;
  }
  cancel();
  std::lock_guard lock(thread_mutex_);
  thread_.stop();
}

void Job::set(const std::function<void(Progress&)>& change) {
  std::lock_guard lock(progress_mutex_);
  change(progress_);
}

// --- The observer ------------------------------------------------------------------------------------

void Watch::unit(std::uint64_t done, std::uint64_t total, const fs::path& current) {
  units_ = total;
  if (!current.empty()) finished_ = done;  // a unit's own path is never empty; the end's is
  std::string path = text::utf8_lossy(current.native());
  std::lock_guard lock(job_.progress_mutex_);
  Progress& p = job_.progress_;
  p.phase = done < total ? "scanning" : "saving";
  p.folders_done = done;
  p.folders_total = total;
  p.percent = total == 0 ? 99 : static_cast<std::uint8_t>(std::min<std::uint64_t>(done * 100 / total, 99));
  if (!path.empty()) p.current = std::move(path);
}

void Watch::files(std::uint64_t scanned, std::uint64_t found, const fs::path& current) {
  {
    std::string path = text::utf8_lossy(current.native());
    std::lock_guard lock(job_.progress_mutex_);
    job_.progress_.files_scanned = scanned;
    job_.progress_.found = found;
    job_.progress_.current = std::move(path);
  }
  if (pause_.count() > 0 && waiter_ != nullptr) (void)waiter_->wait_for(pause_);
}

bool Watch::cancelled() { return job_.cancel_.load() || (waiter_ != nullptr && waiter_->stop_requested()); }

std::chrono::milliseconds pause_for(bool full, bool scheduled) {
  if (scheduled) return kScheduledPause;
  return full ? kManualFullPause : std::chrono::milliseconds(0);
}

const sprawl::Limits& limits_for(bool full) { return full ? sprawl::kFullLimits : sprawl::kQuickLimits; }

// --- Running a scan ----------------------------------------------------------------------------------

Summary summarize(bool full, bool scheduled, std::uint64_t started_at, std::chrono::steady_clock::time_point started,
                  const sprawl::Report& report) {
  Summary s;
  s.mode = full ? "full" : "quick";
  s.trigger = scheduled ? "scheduled" : "manual";
  s.started_at = started_at;
  s.finished_at = wall_ms();
  const auto took = std::chrono::steady_clock::now() - started;
  s.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  s.files_scanned = report.files_scanned;
  count_findings(s, report.findings);
  s.truncated = report.truncated;
  s.cancelled = report.cancelled;
  s.roots = report.roots;
  return s;
}

bool start(std::shared_ptr<Job> job, bool full, bool scheduled, std::vector<fs::path> roots,
           std::function<void(Stored)> done) {
  std::lock_guard thread_lock(job->thread_mutex_);
  const std::uint64_t now = job->clock_();
  {
    std::lock_guard lock(job->progress_mutex_);
    if (job->progress_.running || job->stopped_) return false;
    Progress& p = job->progress_;
    p = Progress{};
    p.running = true;
    p.mode = full ? "full" : "quick";
    p.trigger = scheduled ? "scheduled" : "manual";
    p.phase = "preparing";
    p.started_at = now;
    // Lowered under the lock that marks the scan running, so that a cancel asked as soon as the
    // start is seen is not lost.
    job->cancel_.exchange(false);
  }
  if (scheduled) {
    std::lock_guard lock(job->stored_mutex_);
    job->stored_.last_scheduled_attempt = now;
  }
  // The last scan's thread has ended its scan (it was not running); it may still be in its callback.
  job->thread_.stop();
  try {
    // The thread holds the job by reference: the job joins it before it goes.
    job->thread_ = service::Service(
        std::string(kThreadName),
        [&job = *job, full, scheduled, roots = std::move(roots), done = std::move(done)](service::Waiter& waiter) {
          Job::run(job, waiter, full, scheduled, roots, done);
        });
  } catch (const std::system_error&) {
    log::failed("scan", "starting the full scan's thread");
    std::lock_guard lock(job->progress_mutex_);
    job->progress_.running = false;
    return false;
  }
  return true;
}

void Job::run(Job& job, service::Waiter& waiter, bool full, bool scheduled, const std::vector<fs::path>& roots,
              const std::function<void(Stored)>& done) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t started_at = wall_ms();
  Watch watch(job, pause_for(full, scheduled), &waiter);
  const sprawl::Report report = sprawl::scan_observed(roots, limits_for(full), watch);
  const Summary summary = summarize(full, scheduled, started_at, started, report);

  // The stored report is copied, changed and put back whole; nothing else changes it while a scan
  // runs, since a start is refused then.
  Stored stored = job.stored();
  if (!report.cancelled) {
    stored.findings = report.findings;
    stored.summary = summary;
    if (full) stored.last_full_at = summary.finished_at;
    // Long paths can make 2,000 findings larger than the file may be: the report in memory, in the
    // file and in the outcome is the one cut to fit, the same before and after a restart.
    (void)fit(stored);
  }
  {
    std::lock_guard lock(job.stored_mutex_);
    job.stored_ = stored;
  }
  // Saved after a cancelled scan too, so that a scheduled attempt reaches the file.
  job.save(stored);

  Stored outcome = std::move(stored);
  if (report.cancelled) {
    outcome.findings.clear();
    Summary& s = outcome.summary.emplace(summary);
    s.findings = s.critical = s.high = s.medium = s.low = 0;
    s.truncated = false;
    s.cancelled = true;
  }
  // The last progress tells what the outcome tells: its files and findings (the scan's last report
  // of them may be up to 63 files old, and findings past the limit are cut), and the work units
  // that were finished, all of them only when the scan was neither stopped by a limit nor cancelled.
  const bool whole = !report.truncated && !report.cancelled;
  const std::uint64_t units_done = whole ? watch.units() : watch.units_finished();
  job.set([&](Progress& p) {
    p.running = false;
    p.phase.clear();
    p.cancelling = false;
    p.files_scanned = outcome.summary->files_scanned;
    p.found = outcome.summary->findings;
    p.folders_done = units_done;
    p.folders_total = watch.units();
    p.percent = whole || watch.units() == 0 ? 100 : static_cast<std::uint8_t>(units_done * 100 / watch.units());
  });
  if (done) done(std::move(outcome));
}

}  // namespace corvane::fullscan
