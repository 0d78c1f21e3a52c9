// A sliding-window rate limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

namespace corvane::rate_limit {

// A sliding-window limiter: at most `max` calls allowed in any window of length `window`.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  Limiter(std::size_t max, std::chrono::nanoseconds window) : max_(max), window_(window) {}

  // True when a call at `now` is allowed; the call is then recorded. A refused call records
  // nothing. A call ages out once it is a whole window old.
  bool allow(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> calls_;  // oldest first
  std::size_t max_;
  std::chrono::nanoseconds window_;
};

}  // namespace corvane::rate_limit
