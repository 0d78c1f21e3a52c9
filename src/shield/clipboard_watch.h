// The clipboard watcher: looks at each new text other programs put on the clipboard, reports what
// the shield recognises in it as "corvane:shield", warns about risky links and swapped payment
// addresses, and takes a copied secret off again 30 s later when the user asks for that.
//
// The watcher is a pass function over private state with the clipboard owner, settings, clock and
// recorders injected; the thread only waits and calls it (run), so tests drive passes without
// waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/service.h"
#include "settings/settings.h"
#include "shield/clipboard.h"
#include "shield/shield.h"

namespace corvane::clipboard_watch {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kInterval{700};
// After a copied address or bank account number a swap follows within moments: look closer.
inline constexpr std::chrono::milliseconds kFastInterval{100};
inline constexpr std::chrono::milliseconds kFastSpan{2500};
inline constexpr service::Plan kPlan{"cv-shield-clip", "clipboard-watch", kInterval, kInterval};
inline constexpr std::chrono::seconds kAutoClearDelay{30};

inline constexpr std::string_view kHijackTitle = "Your copied address was swapped";

// What the watcher remembers between passes; a fresh State is the thread's start.
struct State {
  std::optional<std::uint64_t> count;  // the previous pass's change count; none when it got none
  std::string last_digest;             // shield::digest of the last text examined
  std::optional<Clock::time_point> fast_until;
  shield::HijackTracker tracker;
};

using Reports = shield::Reports;

// Runs `fire` once `delay` has passed, on another thread; it may throw when it cannot.
using Scheduler = clipboard::SecretClipboard::Scheduler;

// The pause before the pass that begins at `now`.
Clock::duration pause(const State& state, Clock::time_point now);

// One pass at `now`. False, touching nothing, when clipboardShield and linkCheck are both off. An
// unchanged change count ends the pass before anything is read; without a count the text is read
// at every pass. A text of the same digest as the last one, or the program's own secret, is not
// examined again. A finding is raised, except for a tracked kind that swapped another of its kind
// within the hijack window, which is raised as the hijack with an alert instead; without a finding
// a risky link is raised with an alert or a notice. A finding that may be cleared has `schedule`
// take it off after kAutoClearDelay, while the clipboard still holds it; a scheduler that fails
// drops only that clear.
bool pass(State& state, const settings::Settings& settings, Clock::time_point now,
          clipboard::SecretClipboard& owner, const Reports& reports, const Scheduler& schedule);

// The auto-clear's check when its time is up: empties the clipboard only when its text still has
// `digest` (shield::digest).
void auto_clear(clipboard::SecretClipboard& owner, std::string_view digest);

// Whether the watcher has anything to do: clipboardShield or linkCheck is on.
bool watching(const settings::Settings& settings);

struct Loop {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  service::Waits waits;
  // The effective settings, read at every pass.
  std::function<settings::Settings()> settings;
  // The clipboard owner; none while there is no application state.
  std::function<std::shared_ptr<clipboard::SecretClipboard>()> owner;
  Reports reports;
  Scheduler schedule;
};

// A pass with what it reads at that moment (settings, owner, clock); nothing without an owner.
void turn(State& state, const Loop& loop);

// The thread's body: a pass after each pause, while the watcher is watching; with both switches off
// it waits until the settings change. A pass that throws leaves a log line and the loop goes on.
void run(const Loop& loop);

}  // namespace corvane::clipboard_watch
