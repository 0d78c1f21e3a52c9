/*
 * Runs the secret scans and limits what the page may do with their findings. A scan that was not
 * cancelled records its findings in a shared set before its end is announced. The commands that
 * extract, read or trash then accept only what is in that set, and the allowed roots bound them as
 * well. Several threads use the set, so its mutex is taken for each record or look-up and released
 * before the slower file work.
 */
#include "app/scan_control.h"

#include <exception>
#include <thread>
#include <utility>

#include "app/alerts.h"
#include "app/app_state.h"
#include "app/page_events.h"
#include "base/runtime.h"
#include "base/files.h"
#include "base/text.h"
#include "scan/exports.h"

namespace corvane::scan_control {

namespace fs = std::filesystem;

namespace {

std::string title_of(const fullscan::Summary& s) {
  return s.mode == "full" ? "Secret scan (Full)" : "Secret scan (Quick)";
}

}  // namespace

void ShownFindings::record(const std::vector<sprawl::Finding>& findings) {
  std::lock_guard lock(mutex);
  set.record(findings);
}

std::string scan_schedule(const settings::SettingsStore& settings) {
  return settings.baseline().full_system_scan.value_or("");
}

bool start_scan(App app, bool full, bool scheduled) {
  AppState& s = need_state(app);
  std::vector<fs::path> roots = full ? sprawl::full_roots() : sprawl::default_roots();
  // The callback holds its own copy of app, since it may run after this function has returned.
  return fullscan::start(s.scan, full, scheduled, std::move(roots), [app](fullscan::Stored outcome) {
    // The shown findings change before the page hears of the end, so it may act on them at once.
    if (outcome.summary && !outcome.summary->cancelled) need_state(app).results->record(outcome.findings);
    scan_finished(app, outcome);
  });
}

void schedule_system_check(App app, SchedulerHooks hooks) {
  AppState& s = need_state(app);
  s.results->record(s.scan->stored().findings);
  // Nothing joins this thread, so it owns copies of app and the hooks.
  runtime::start_thread(std::string(kSchedulerThread), [app, hooks = std::move(hooks)] { run_scheduler(app, hooks); })
      .detach();
}

void run_scheduler(App app, const SchedulerHooks& hooks) {
  if (!hooks.sleep(kFirstLook)) return;
  for (;;) {
    AppState& s = need_state(app);
    // Read at every pass, so that a changed baseline counts from the next one.
    const std::string schedule = scan_schedule(*s.settings);
    // A refused start, for instance while another scan runs, needs no handling: the next pass asks
    // again whether one is due.
    if (s.scan->due(schedule, hooks.now_ms())) (void)hooks.start(app, true, true);
    if (!hooks.sleep(kLookEvery)) return;
  }
}

nlohmann::json event_detail(const fullscan::Summary& summary) {
  // The summary comes as an ordered tree and the event takes the plain type, so it is converted by
  // way of its text.
  return nlohmann::json::parse(json::compact(fullscan::to_json(summary)));
}

nlohmann::json toast_payload(const fullscan::Summary& s) {
  const std::string title = title_of(s);
  nlohmann::json out = nlohmann::json::object();
  if (s.findings > 0) {
    // One critical or high finding is enough for "dangerous". Three findings with none of either
    // give "suspicious" and "3 secrets found in plain files".
    out["level"] = s.critical + s.high > 0 ? "dangerous" : "suspicious";
    out["title"] = title + ": " + std::to_string(s.findings) + " secret" + (s.findings == 1 ? "" : "s") +
                   " found in plain files";
    out["detail"] = "Open Corvane \u203a This computer \u203a Secret scan to see where each one is and how to fix it.";
  } else {
    out["level"] = "info";
    out["title"] = title + " finished: nothing found";
    out["detail"] =
        std::to_string(s.files_scanned) + " files checked. No passwords or keys are lying around in plain files.";
  }
  out["site"] = "";
  return out;
}

void scan_finished(App app, const fullscan::Stored& outcome, Toaster toast) {
  if (!outcome.summary) return;
  const fullscan::Summary& s = *outcome.summary;
  // Sent before the checks below, so the page also learns that a cancelled scan has ended.
  notify_page(app, kScanDoneEvent, event_detail(s), false);
  if (s.cancelled) return;
  // A scheduled scan that found nothing is told to the page only.
  if (s.trigger == "scheduled" && s.findings == 0) return;
  if (!toast) {
    toast = [](App& a, nlohmann::json payload) {
      // The caller may be the UI thread, so the default toaster leaves the showing to a runtime
      // task.
      a.runtime.spawn([a, payload = std::move(payload)]() mutable { alerts::show_toast(a, payload); });
    };
  }
  nlohmann::json payload = toast_payload(s);
  // The window's state may be asked on the UI thread only.
  const bool posted = app.shell.post([app, toast, payload]() mutable {
    const auto main = app.shell.window_state("main");
    // A window that is hidden, lacks the focus or has no state lets the toast through.
    if (main && main->visible && main->focused) return;
    toast(app, std::move(payload));
  });
  if (!posted) toast(app, std::move(payload));
}

// --- The page's commands ------------------------------------------------------------------------------

std::optional<fs::path> in_scan_scope(std::string_view path, const std::vector<fs::path>& allowed) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
  // A path that does not exist cannot be resolved and so is never in scope.
  if (ec) return std::nullopt;
  for (const fs::path& root : allowed) {
    if (sprawl::inside(root, resolved)) return resolved;
  }
  return std::nullopt;
}

json::Ordered sprawl_scan(ShownFindings& shown, std::optional<std::vector<std::string>> roots) {
  std::vector<fs::path> chosen;
  if (roots && !roots->empty()) {
    // The cut comes before the HOME check: of 25 given roots the last five are dropped, even if
    // the first 20 are all refused. In that case nothing is scanned, as the default roots step in
    // only when none were given.
    if (roots->size() > kMaxCommandRoots) roots->resize(kMaxCommandRoots);
    // Checked in resolved form, scanned as given: the walk does not follow a root that is a link.
    for (const std::string& root : *roots) {
      if (files::in_home(root)) chosen.emplace_back(root);
    }
  } else {
    chosen = sprawl::default_roots();
  }
  sprawl::Silent silent;
  const sprawl::Report report = sprawl::scan_observed(chosen, sprawl::kQuickLimits, silent);
  shown.record(report.findings);
  return sprawl::to_json(report);
}

namespace {

bool was_shown(const ShownFindings& shown, std::string_view path, std::uint64_t line, std::string_view rule) {
  // Released on return, so a scan that records its findings need not wait for the file reading
  // that follows.
  std::lock_guard lock(shown.mutex);
  return shown.set.contains(path, line, rule);
}

}  // namespace

Result<json::Value> sprawl_extract(const ShownFindings& shown, const std::string& path, std::uint64_t line,
                                   const std::string& rule) {
  if (!was_shown(shown, path, line, rule)) return Failure{"not_allowed"};
  // The first gate compares the path as it was shown; this one resolves it now, so a file replaced
  // since the scan by a link to somewhere outside is refused.
  const auto resolved = in_scan_scope(path, sprawl::allowed_roots());
  if (!resolved) return Failure{"not_allowed"};
  const auto secret = sprawl::extract(text::utf8_lossy(resolved->native()), line, rule);
  if (!secret) return Failure{"not_found"};
  return json::Value(std::string(secret->view()));
}

Result<json::Value> sprawl_read_export(const ShownFindings& shown, const std::string& path) {
  if (!was_shown(shown, path, 1, "password_export")) return Failure{"not_allowed"};
  const auto resolved = in_scan_scope(path, sprawl::allowed_roots());
  if (!resolved) return Failure{"not_allowed"};
  const auto text = sprawl::read_export(text::utf8_lossy(resolved->native()));
  if (!text) return Failure{"not_found"};
  return json::Value(std::string(text->view()));
}

Status sprawl_trash(ShownFindings& shown, const std::string& path) {
  {
    std::lock_guard lock(shown.mutex);
    if (!shown.set.contains_path(path)) return Failure{"not_allowed"};
  }
  Status moved = sprawl::trash(path, sprawl::allowed_roots());
  // A failed move keeps the findings in the set, so the user can try again.
  if (!moved) return moved;
  std::lock_guard lock(shown.mutex);
  // From here on, commands for this path answer "not_allowed" until a scan records it again.
  shown.set.forget_path(path);
  return success();
}

Result<json::Ordered> scan_start(App app, std::string_view mode) {
  if (mode != "full" && mode != "quick") return Failure{"invalid"};
  (void)start_scan(app, mode == "full", false);
  // The result of the start is dropped; the page learns from this status whether a scan is
  // running.
  return scan_status(app);
}

json::Ordered scan_status(App app) {
  AppState& s = need_state(app);
  return fullscan::to_json(s.scan->status(scan_schedule(*s.settings)));
}

}  // namespace corvane::scan_control
