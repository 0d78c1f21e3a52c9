#include "app/guard.h"

#include <string>
#include <utility>

#include "platform/session_lock.h"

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
  service::repeat(kPlan, {sources.sleep}, [&] {
    // The clock is read before the screen question, so the time that question takes counts only
    // towards the next gap.
    const auto now = sources.now();
    const bool locked = sources.screen_locked();
    for (int n = rule.tick(now, locked); n > 0; --n) callback();
    return true;
  });
}

}  // namespace

void start(std::function<void()> callback, const service::Starter& starter, Sources sources) {
  if (!sources.now) sources.now = [] { return WallClock::now(); };
  if (!sources.screen_locked) sources.screen_locked = &screen_locked;
  (void)starter(std::string(kPlan.thread),
                [callback = std::move(callback), sources = std::move(sources)](service::Waiter& waiter) mutable {
                  if (!sources.sleep) sources.sleep = waiter.sleeper();
                  run(callback, sources);
                });
}

bool screen_locked() {
  // Never destroyed: built on first use by the guard's thread, it is left to the process's end.
  static auto* const session = new platform::SessionLock();
  return session->locked(kScreenQueryLimit).value_or(false);
}

}  // namespace corvane::guard
