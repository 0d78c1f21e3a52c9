/*
 * Queues the times of allowed calls and drops the aged ones from the front before counting the
 * rest against the limit.
 */
#include "base/rate_limit.h"

#include "base/log.h"

namespace corvane::rate_limit {

bool Limiter::allow(Clock::time_point now) {
  try {
    std::lock_guard lock(mutex_);
    while (!calls_.empty()) {
      const auto oldest = calls_.front();
      // A `now` earlier than the oldest record gives age zero, so that record stays.
      const auto age = now > oldest ? now - oldest : Clock::duration::zero();
      if (age < window_) break;
      calls_.pop_front();
    }
    if (calls_.size() >= max_) return false;
    calls_.push_back(now);
    return true;
  } catch (...) {
    log::failed("rate limit", "counting a call");  // refused: a limit that cannot count holds
    return false;
  }
}

}  // namespace corvane::rate_limit
