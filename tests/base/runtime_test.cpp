/*
 * Exercises the runtime's two sides: a task thread for spawned work, and a blocking pool that adds
 * threads for jobs that may wait. The runtimes here have a single task thread, so anything that
 * stopped or held it would keep later tasks from running. Results come back through futures,
 * promises and one-shot slots, mostly with bounded waits so that a lost result fails the test
 * instead of hanging it.
 */
#include "base/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <latch>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BlockingPool, GrowsSoThatLongJobsDoNotDelayOthers) {
  Runtime rt(1);
  // Eight jobs that each wait for all the others can only finish if they run at the same time.
  std::latch all(8);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the job may run after the loop has moved on, while the latch is
    // shared by reference.
    results.push_back(rt.spawn_blocking([&, i] {
      all.arrive_and_wait();
      return i;
    }));
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), i);
  }
}

TEST(BlockingPool, StopsGrowingAtItsLimitAndQueuesTheRest) {
  Runtime rt(1, /*max_blocking_threads=*/3);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 6; ++i) {
    // Each job takes its own copy of the shared future, since several threads must not wait
    // through one and the same object without a lock.
    jobs.push_back(rt.spawn_blocking([&, open] {
      ++started;
      open.wait();
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The loop above ends once three jobs have started, so this pause gives a fourth the time to
  // show up if the limit did not hold.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 3) << "three threads at most; the other jobs wait in the queue";
  EXPECT_EQ(rt.pool().threads(), 3u);
  // Opening the gate frees the three threads, which then take the three queued jobs, bringing the
  // count to 6.
  gate.set_value();
  for (auto& job : jobs) EXPECT_EQ(job.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(started, 6);
}

// Jobs still running when the runtime stops end before stop() returns, so nothing they touch is torn
// down under them; a pause on the pool ends at once instead of holding the stop.
TEST(BlockingPool, StopWaitsForRunningJobsAndCutsPausesShort) {
  std::atomic<bool> finished{false};
  std::atomic<bool> slept{false};
  const auto start = std::chrono::steady_clock::now();
  {
    Runtime rt(1);
    std::promise<void> running;
    rt.pool().submit([&] {
      running.set_value();
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    std::promise<void> sleeping;
    rt.pool().submit([&] {
      sleeping.set_value();
      rt.pool().sleep_for(60s);
      slept = true;
    });
    // Both jobs must have begun before the stop, or the test could be stopping jobs that were
    // still in the queue.
    running.get_future().wait();
    sleeping.get_future().wait();
    rt.stop();
    EXPECT_TRUE(finished) << "stop() returned while a job was running";
    EXPECT_TRUE(slept);
  }
  // The bound lies between the 200 ms job, which is waited for, and the 60 s pause, which must be
  // cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(BlockingPool, FailedJobReportsItsExceptionAndThenStillRuns) {
  Runtime rt(1);
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failed = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failed.get(), std::runtime_error);

  std::promise<void> then_ran;
  // No future carries this exception to the caller. The second function runs all the same, so code
  // waiting for it is not left behind.
  rt.spawn_blocking_then([] { throw std::runtime_error("boom"); }, [&] { then_ran.set_value(); });
  EXPECT_EQ(then_ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, TimersFireUnlessCancelled) {
  Runtime rt(1);
  std::promise<void> fired;
  std::atomic<bool> cancelled_ran{false};
  // This timer is due at 20 ms and the next at 30 ms, so a failed cancel would normally show by
  // the time the later one fires.
  auto cancelled = rt.after(20ms, [&] { cancelled_ran = true; });
  cancelled->cancel();
  auto timer = rt.after(30ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cancelled_ran);
}

TEST(Runtime, ATaskThatThrowsDoesNotStopTheRuntime) {
  Runtime rt(1);
  rt.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  // Both tasks share the one task thread, so this one runs only if the exception above did not end
  // that thread.
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(OneShot, FirstSendWinsAndTimeOutClosesTheSlot) {
  OneShot<int> reply;
  EXPECT_TRUE(reply.send(1));
  EXPECT_FALSE(reply.send(2));
  EXPECT_EQ(reply.wait_for(1s), 1);

  OneShot<std::string> late;
  // Running out of time closes the slot, so a late sender learns from the false result that its
  // value was not taken.
  EXPECT_EQ(late.wait_for(10ms), std::nullopt);
  EXPECT_FALSE(late.send("too late"));

  OneShot<int> across;
  // The slot is captured by copy, and copies share one state: the 7 sent through the copy arrives
  // at the original.
  std::thread sender([across] {
    std::this_thread::sleep_for(20ms);
    across.send(7);
  });
  EXPECT_EQ(across.wait_for(5s), 7);
  sender.join();

  OneShot<int> closed;
  closed.close();
  EXPECT_EQ(closed.wait_for(5s), std::nullopt);
}

TEST(Threads, NamesAreCutToWhatLinuxKeeps) {
  char name[32] = {};
  // Linux keeps 16 bytes for a thread name including the terminator, so 15 characters remain, and
  // pthread_setname_np refuses a longer name instead of cutting it.
  auto t = start_thread("corvane-environment-watcher", [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  t.join();
  EXPECT_STREQ(name, "corvane-environ");
}

TEST(Threads, ATryStartedThreadRunsDetachedUnderItsName) {
  std::promise<std::string> seen;
  // A detached thread cannot be joined, so the promise both carries the name out and tells the
  // test that it has been read.
  ASSERT_TRUE(try_start_thread("cv-sys-watch-and-more", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value(name);
  }));
  auto name = seen.get_future();
  ASSERT_EQ(name.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(name.get(), "cv-sys-watch-an");
}

TEST(PoolSleep, CompletesAfterTheDurationWithoutHoldingATaskThread) {
  runtime::Runtime rt(1);  // a single task thread: a sleep held there would block the next task
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<Clock::duration> slept;
  std::promise<void> task_ran;

  const auto start = Clock::now();
  pool_sleep(rt, 400ms, [&] {
    {
      // The two callbacks may run on different threads, so each push to the vector is made under
      // the lock.
      std::lock_guard lock(mutex);
      order.push_back("then");
    }
    slept.set_value(Clock::now() - start);
  });
  rt.spawn([&] {
    {
      std::lock_guard lock(mutex);
      order.push_back("task");
    }
    task_ran.set_value();
  });

  auto done = slept.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_GE(done.get(), 400ms);
  // Each callback sets its promise after its push, so once both have been waited for the vector
  // can be read without the lock.
  task_ran.get_future().wait();
  EXPECT_THAT(order, testing::ElementsAre("task", "then"));
}

}  // namespace
}  // namespace corvane::runtime
