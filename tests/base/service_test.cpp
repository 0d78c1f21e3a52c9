#include "base/service.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Service, RunsUnderItsNameAndAStopEndsAnHourLongWaitAtOnce) {
  std::promise<std::string> named;
  std::atomic<int> waits_answered_true{0};
  std::promise<void> waiting;
  Service s("cv-sys-watch-and-more", [&](Waiter& w) {
    named.set_value(thread_name());
    if (w.wait_for(1ms)) ++waits_answered_true;  // a wait that ran its course
    waiting.set_value();
    if (w.wait_for(1h)) ++waits_answered_true;
    EXPECT_TRUE(w.stop_requested());
    EXPECT_FALSE(w.wait_for(1h)) << "after a stop every wait answers at once";
  });
  EXPECT_EQ(named.get_future().get(), "cv-sys-watch-an");
  waiting.get_future().wait();
  const auto before = Clock::now();
  s.stop();
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_FALSE(s.joinable());
  EXPECT_EQ(waits_answered_true, 1);
  s.stop();  // a second stop changes nothing
}

TEST(Service, AServiceMovedIntoAnotherStopsWhatThatOneRan) {
  std::atomic<bool> first_ended{false};
  Service a("cv-a", [&](Waiter& w) {
    while (w.wait_for(1h)) {
    }
    first_ended = true;
  });
  a = Service("cv-b", [](Waiter& w) { (void)w.wait_for(1h); });
  EXPECT_TRUE(first_ended);
  EXPECT_EQ(a.name(), "cv-b");
}  // destroying a running service stops and joins it

TEST(Service, APaceShortensEveryWait) {
  std::promise<Clock::duration> waited;
  Service s(
      "cv-paced",
      [&](Waiter& w) {
        const auto before = Clock::now();
        EXPECT_TRUE(w.wait_for(1h));
        waited.set_value(Clock::now() - before);
      },
      [](Clock::duration d) { return d / 3'600'000; });  // an hour becomes a millisecond
  auto f = waited.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_LT(f.get(), 1s);
}

// The owner joins in the reverse order of start; what it adopted is stopped at its place.
TEST(Owner, StopsEverythingTheLastStartedFirstAndRefusesLaterStarts) {
  std::mutex mutex;
  std::vector<std::string> ended;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    ended.push_back(std::move(what));
  };
  auto waiting_body = [&](std::string name) {
    return [&note, name](Waiter& w) {
      while (w.wait_for(1h)) {
      }
      note(name);
    };
  };
  Owner owner;
  owner.adopt("scan", [&] { note("scan"); });
  ASSERT_TRUE(owner.start("cv-first", waiting_body("first")));
  owner.adopt("other", [&] { note("other"); });
  ASSERT_TRUE(owner.starter()("cv-second", waiting_body("second")));
  EXPECT_EQ(owner.names(), (std::vector<std::string>{"scan", "cv-first", "other", "cv-second"}));

  owner.stop();
  ASSERT_EQ(ended.size(), 4u);
  auto at = [&](const std::string& what) { return std::find(ended.begin(), ended.end(), what) - ended.begin(); };
  EXPECT_LT(at("second"), at("other"));
  EXPECT_LT(at("other"), at("scan"));
  EXPECT_LT(at("first"), at("scan"));
  EXPECT_TRUE(owner.names().empty());

  // Once stopped: no new service; something adopted now is stopped at once.
  EXPECT_FALSE(owner.start("cv-late", [](Waiter&) { ADD_FAILURE() << "a late service ran"; }));
  owner.adopt("late", [&] { note("late"); });
  EXPECT_EQ(ended.back(), "late");
}

TEST(Owner, ABodyThatThrowsEndsOnlyItself) {
  Owner owner;
  std::promise<void> thrown;
  ASSERT_TRUE(owner.start("cv-thrower", [&](Waiter&) {
    thrown.set_value();
    throw std::runtime_error("broken");
  }));
  std::atomic<bool> other_stopped{false};
  ASSERT_TRUE(owner.start("cv-other", [&](Waiter& w) {
    while (w.wait_for(1h)) {
    }
    other_stopped = true;
  }));
  thrown.get_future().wait();
  owner.stop();
  EXPECT_TRUE(other_stopped);
}

// repeat with a clock that only the waits move.
struct Passes {
  std::vector<Clock::duration> waits;
  std::size_t stop_at = 100;  // the wait that answers false
  Sleep sleep = [this](Clock::duration d) {
    waits.push_back(d);
    return waits.size() < stop_at;
  };
};

constexpr Plan kPlan{"cv-test", "test-watch", 5s, 7s};

TEST(Repeat, WaitsFirstThenBetweenPassesAndOutlivesAPassThatThrows) {
  Passes p;
  p.stop_at = 4;
  int passes = 0;
  testing::internal::CaptureStderr();
  repeat(
      kPlan, {p.sleep},
      [&] {
        if (++passes == 2) throw std::runtime_error("the source went away");
        return true;
      },
      {}, [&] { return std::chrono::seconds(10 * passes); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.waits, (std::vector<Clock::duration>{5s, 10s, 20s, 30s}));
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(err, "corvane: warning: test-watch: a watch pass: the source went away\n");
}

TEST(Repeat, APassThatAnswersFalseOrAStoppedFirstWaitEndsTheLoop) {
  Passes p;
  int passes = 0;
  repeat(kPlan, {p.sleep}, [&] { return ++passes < 3; });
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(p.waits, (std::vector<Clock::duration>{5s, 7s, 7s}));  // the first, then the plan's

  Passes stopped;
  stopped.stop_at = 1;
  repeat(kPlan, {stopped.sleep}, [&] { return ++passes > 0; });
  EXPECT_EQ(passes, 3);
}

TEST(Repeat, PassesOnlyWhileSwitchedOnAndASwitchThatThrowsIsOneLine) {
  // Without a wait for changes the switch is read again after each pause.
  Passes polled;
  polled.stop_at = 5;
  std::vector<bool> switch_at = {false, false, true, false};
  std::size_t reads = 0;
  int passes = 0;
  repeat(
      kPlan, {polled.sleep},
      [&] {
        ++passes;
        return true;
      },
      [&] { return reads < switch_at.size() ? switch_at[reads++] : false; });
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(polled.waits, (std::vector<Clock::duration>{5s, 7s, 7s, 7s, 7s}));

  // With one, the loop hands the switch to it and makes no pause of its own; a switch that throws
  // leaves one line and counts as a failed pass; a stopped wait ends the loop.
  Passes p;
  std::vector<std::string> asked;
  int untils = 0;
  Until until = [&](const std::function<bool()>& holds) {
    ++untils;
    if (untils == 3) return false;
    return holds();
  };
  testing::internal::CaptureStderr();
  repeat(
      kPlan, {p.sleep, until},
      [&] {
        asked.push_back("pass");
        return true;
      },
      [&] {
        if (untils == 1) throw std::runtime_error("no settings");
        return true;
      });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "corvane: warning: test-watch: a watch pass: no settings\n");
  EXPECT_EQ(asked, std::vector<std::string>{"pass"});
  EXPECT_EQ(p.waits, (std::vector<Clock::duration>{5s, 7s, 7s}));
}

TEST(Signal, AWaiterSleepsUntilAChangeMakesItsConditionHoldOrItIsStopped) {
  Signal changes;
  std::atomic<bool> on{false};
  std::atomic<int> asked{0};
  std::promise<void> first;
  std::promise<void> second;
  std::promise<bool> answered;
  Service s("cv-until", [&](Waiter& w) {
    answered.set_value(w.until(changes, [&] {
      const int n = ++asked;
      const bool holds = on.load();
      if (n == 1) first.set_value();
      if (n == 2) second.set_value();
      return holds;
    }));
    // Stopped while waiting: false at once.
    EXPECT_FALSE(w.until(changes, [] { return false; }));
  });
  first.get_future().wait();
  changes.notify();  // a change that leaves it off: asked again, still waiting
  second.get_future().wait();
  on = true;
  changes.notify();
  EXPECT_TRUE(answered.get_future().get());
  EXPECT_EQ(asked, 3);
  s.stop();
  EXPECT_EQ(changes.count(), 2u);
}

}  // namespace
}  // namespace corvane::service
