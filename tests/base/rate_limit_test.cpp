/*
 * Drives the limiter with made-up time points instead of a real clock, so window edges are hit
 * exactly and without waiting.
 */
#include "base/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace corvane::rate_limit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RateLimiter, AllowsThreeCallsInAnySixtySecondWindow) {
  Limiter limit(3, 60s);
  const Clock::time_point t0{};
  // At 60s the call from 0s is exactly one window old and no longer counts. The refused call at
  // 30s took no place, or 1s, 2s and 30s would still fill the window then.
  const std::pair<Clock::duration, bool> calls[] = {
      {0s, true}, {1s, true}, {2s, true}, {30s, false}, {60s, true}, {60500ms, false}, {61s, true}, {62s, true},
      {63s, false},
  };
  for (const auto& [at, allowed] : calls) {
    EXPECT_EQ(limit.allow(t0 + at), allowed) << std::chrono::duration<double>(at).count() << " s";
  }
}

TEST(RateLimiter, AnInstantBeforeTheOldestCountsAsNoAge) {
  Limiter limit(1, 10s);
  const Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_TRUE(limit.allow(t0));
  EXPECT_FALSE(limit.allow(t0 - 30s));
  EXPECT_TRUE(limit.allow(t0 + 10s));

  Limiter none(0, 10s);
  EXPECT_FALSE(none.allow(t0));
}

}  // namespace
}  // namespace corvane::rate_limit
