// The lock guard: a thread that locks the vault after the computer slept, when the wall clock is set
// back, and when the screen lock turns on.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/service.h"

namespace corvane::guard {

inline constexpr std::chrono::seconds kTick{2};
// A tick every 2 s; one that fails leaves a log line and the next one comes as usual.
inline constexpr service::Plan kPlan{"cv-lock-guard", "lock-guard", kTick, kTick};
// More wall-clock time than this between two ticks means the computer slept (exactly this much does
// not count).
inline constexpr std::chrono::seconds kMaxGap{22};
// The screen-lock question never holds a tick longer than this, so a slow answer cannot look like a
// sleep.
inline constexpr std::chrono::milliseconds kScreenQueryLimit{1000};

using WallClock = std::chrono::system_clock;

// What one tick decides, given the readings of the tick before.
class Rule {
 public:
  // The readings when the guard starts: the wall clock now, the screen counted as not locked.
  explicit Rule(WallClock::time_point start) : previous_(start) {}

  // How many times this tick calls the callback (0, 1 or 2): once when the clock reads earlier than
  // at the previous tick or more than kMaxGap later, once when the screen is locked now and was not
  // at the previous tick. Keeps both readings for the next tick.
  int tick(WallClock::time_point now, bool screen_locked);

 private:
  WallClock::time_point previous_;
  bool was_locked_ = false;
};

// Where the guard thread reads the time and the screen state, and how it waits.
struct Sources {
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  std::function<bool()> screen_locked;  // empty: guard::screen_locked
  // Waits one tick; answering false ends the guard (the service's wait does once it is stopped).
  service::Sleep sleep;  // empty: the service's wait
};

// Starts the service "cv-lock-guard", which owns `callback` and calls it from its thread each time
// the rule says so, until it is stopped. Returns at once; when the thread cannot be created, there
// is no guard (the starter logs it).
void start(std::function<void()> callback, const service::Starter& starter, Sources sources = {});

// True when the login session's screen is locked; false when it is not or cannot be learnt within
// kScreenQueryLimit.
bool screen_locked();

}  // namespace corvane::guard
