/*
 * Polls the clipboard and reports what turns up there. run repeats step, which sleeps, fetches the
 * settings and the owner and hands them to pass; pass drops a text that is unchanged or the
 * program's own, and examine sorts out the rest: first a swapped address, then a finding, then a
 * risky link. State carries the change count, the last digest, the fast-polling deadline and the
 * swap tracker from pass to pass without a lock, so one thread has to own it. A scheduled clear
 * runs elsewhere and therefore works only with the clipboard owner and a digest.
 */
#include "shield/clipboard_watch.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace corvane::clipboard_watch {

namespace {

std::string first_reason(const shield::LinkReport& report) {
  return report.reasons.empty() ? std::string() : report.reasons.front();
}

// `copied` is the text now on the clipboard, so preview and digest describe the replacement, not
// the address the user copied first.
void report_hijack(const shield::Finding& copied, const Reports& reports) {
  shield::Finding hijack;
  hijack.category = "hijack";
  hijack.kind = copied.kind;
  hijack.label = "Clipboard hijack";
  hijack.severity = "critical";
  hijack.preview = copied.preview;
  hijack.digest = copied.digest;
  reports.event({{"finding", shield::to_value(hijack)}});
  reports.alert(std::string(kHijackTitle),
                "A wallet or bank number you copied was replaced within seconds by a different one (" +
                    copied.preview +
                    "). This is how clipboard-hijacking malware steals payments. Do not paste or send it; run a "
                    "malware scan.");
}

void report_link(shield::LinkReport report, const std::string& digest, const Reports& reports) {
  const bool dangerous = report.verdict == "dangerous";
  // Host and reason are copied out here because the report is moved into the finding before the
  // alert text is built.
  const std::string host = report.host;
  const std::string reason = first_reason(report);
  shield::Finding finding;
  finding.category = "link";
  finding.kind = std::string(report.verdict);
  finding.label = "Risky link copied";
  finding.severity = dangerous ? "high" : "medium";
  finding.preview = host;
  finding.digest = digest;
  finding.link = std::move(report);
  reports.event({{"finding", shield::to_value(finding)}});
  if (dangerous) {
    reports.alert("Dangerous link copied", host + ": " + reason + ". Do not open it or enter passwords there.");
  } else {
    reports.warning("Suspicious link copied", host + ": " + reason + ". Check it carefully before you open it.");
  }
}

// Wallet addresses stay: clearing one the user is about to paste would only get in the way, and it
// is no secret. A recovery phrase is the wallet itself.
bool clears(const shield::Finding& finding) {
  return finding.category != "crypto" || finding.kind == "recovery_phrase";
}

void start_auto_clear(clipboard::SecretClipboard& owner, std::string digest, const Scheduler& schedule) {
  try {
    // The closure holds a shared pointer and its own digest string, so it stays valid after this
    // pass has returned. shared_from_this throws unless a shared_ptr already owns the object; the
    // handler below catches that too.
    schedule(kAutoClearDelay, [owner = owner.shared_from_this(), digest = std::move(digest)] {
      auto_clear(*owner, digest);
    });
  } catch (const std::exception&) {
    // Only this clear is lost; the watcher keeps watching.
    log::failed("clipboard-watch", "scheduling the automatic clear");
  }
}

// Examines a text that is new to the watcher and not the program's own.
void examine(State& state, const settings::Settings& settings, Clock::time_point now, std::string_view text,
             const std::string& digest, clipboard::SecretClipboard& owner, const Reports& reports,
             const Scheduler& schedule) {
  const std::optional<shield::Finding> finding =
      settings.clipboardShield ? shield::classify(text) : std::optional<shield::Finding>();
  // Called with or without a finding, because a text of no tracked kind has to break the chain
  // between two addresses. It returns true only for a tracked kind, so the finding is present when
  // it is dereferenced below.
  const bool hijacked = state.tracker.observe(
      finding ? std::optional<std::string_view>(finding->kind) : std::nullopt, digest, now);
  if (hijacked) {
    report_hijack(*finding, reports);
    return;
  }
  if (finding) {
    // An address seen at t keeps the polling at 100 ms until t + 2500 ms, and a further one moves
    // the deadline on.
    if (shield::HijackTracker::tracked(finding->kind)) state.fast_until = now + kFastSpan;
    const bool auto_clear = settings.clipboardAutoClear && clears(*finding);
    // The event goes out before the scheduling, so `autoClear` says that a clear was wanted, not
    // that the scheduler accepted it.
    reports.event({{"autoClear", auto_clear}, {"finding", shield::to_value(*finding)}});
    if (auto_clear) start_auto_clear(owner, digest, schedule);
    return;
  }
  if (!settings.linkCheck) return;
  std::optional<shield::LinkReport> link = shield::check_link(text);
  if (link && link->verdict != "ok") report_link(std::move(*link), digest, reports);
}

}  // namespace

Clock::duration pause(const State& state, Clock::time_point now) {
  if (state.fast_until && now < *state.fast_until) return kFastInterval;
  return kInterval;
}

bool pass(State& state, const settings::Settings& settings, Clock::time_point now,
          clipboard::SecretClipboard& owner, const Reports& reports, const Scheduler& schedule) {
  if (!settings.clipboardShield && !settings.linkCheck) return false;
  const std::optional<std::uint64_t> count = owner.change_count();
  if (count && state.count && *count == *state.count) return true;
  // Whatever the text turns out to be, this count has been looked at.
  state.count = count;
  const std::optional<secret::String> text = owner.read_text();
  if (!text) return true;
  std::string digest = shield::digest(text->view());
  if (digest == state.last_digest) return true;
  // Stored before the examination, so a report that throws does not make the next pass raise the
  // same text again.
  state.last_digest = digest;
  if (owner.is_ours(text->view())) {
    // The program's own secret sits between two copies: the next address starts afresh.
    (void)state.tracker.observe(std::nullopt, digest, now);
    return true;
  }
  examine(state, settings, now, text->view(), digest, owner, reports, schedule);
  return true;
}

// A text copied at 0 s and again at 20 s, with nothing else in between, still goes at 30 s: its
// digest is the same, and the second copy starts no timer of its own.
void auto_clear(clipboard::SecretClipboard& owner, std::string_view digest) {
  const std::optional<secret::String> text = owner.read_text();
  if (text && shield::digest(text->view()) == digest) (void)owner.clear_all();
}

void step(State& state, const Loop& loop) {
  // The sleep comes first, so a pass that throws is still followed by a pause. The clock is read
  // again for the pass, since this reading is stale once the sleep is over.
  loop.sleep(pause(state, loop.now()));
  const settings::Settings settings = loop.settings();
  const std::shared_ptr<clipboard::SecretClipboard> owner = loop.owner();
  // Without an owner the switches alone decide, so a missing clipboard does not add kOffPause
  // while one of them is on.
  const bool watching = owner != nullptr
                            ? pass(state, settings, loop.now(), *owner, loop.reports, loop.schedule)
                            : settings.clipboardShield || settings.linkCheck;
  if (!watching) loop.sleep(kOffPause);
}

void run(const Loop& loop) {
  State state;
  for (;;) {
    try {
      step(state, loop);
    } catch (const std::exception&) {
      // The watcher never stops: the next pass looks again.
    }
  }
}

}  // namespace corvane::clipboard_watch
