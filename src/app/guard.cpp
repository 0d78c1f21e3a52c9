#include "app/guard.h"

#include <system_error>
#include <thread>

#include "platform/session_lock.h"
#include "base/runtime.h"

namespace corvane::guard {

int Rule::tick(WallClock::time_point now, bool screen_locked) {
  int calls = 0;
  if (now < previous_ || now - previous_ > kMaxGap) ++calls;
  if (screen_locked && !was_locked_) ++calls;
  previous_ = now;
  was_locked_ = screen_locked;
  return calls;
}

namespace {

void run(const std::function<void()>& callback, const Sources& sources) {
  Rule rule(sources.now());
  while (sources.sleep(kTick)) {
    // The clock is read before the screen question, so the time that question takes counts only
    // towards the next gap.
    const auto now = sources.now();
    const bool locked = sources.screen_locked();
    for (int n = rule.tick(now, locked); n > 0; --n) callback();
  }
}

}  // namespace

void watch(std::function<void()> callback, Sources sources) {
  if (!sources.now) sources.now = [] { return WallClock::now(); };
  if (!sources.screen_locked) sources.screen_locked = &screen_locked;
  if (!sources.sleep) {
    sources.sleep = [](std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  try {
    std::thread([callback = std::move(callback), sources = std::move(sources)] {
      runtime::set_thread_name(std::string(kThreadOsName));
      try {
        run(callback, sources);
      } catch (...) {
        // A guard that failed is a guard that stopped; the program runs on without it.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: no guard.
  }
}

bool screen_locked() {
  // Never destroyed: the guard thread may still ask while the process exits.
  static auto* const session = new platform::SessionLock();
  return session->locked(kScreenQueryLimit).value_or(false);
}

}  // namespace corvane::guard
