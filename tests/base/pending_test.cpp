/*
 * Follows requests through the table: adding one returns an id and keeps its callback, and an
 * answer, a withdrawal, a time-out or closing the table ends it. Callbacks run on a runtime thread
 * while the test waits on its own, so results cross over through promises. An empty optional
 * reports an ending without an answer.
 */
#include "base/pending.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/runtime.h"

namespace corvane::pending {
namespace {

using namespace std::chrono_literals;

// The outcome of one waiting request, and the thread it was delivered on.
struct Outcome {
  std::promise<std::optional<int>> answer;
  std::promise<std::thread::id> thread;
  // The callback captures this, so the Outcome must stay alive until its request has ended. The
  // thread id is set before the answer, so it is ready once the answer has arrived.
  Table<int>::Done done() {
    return [this](std::optional<int> a) {
      thread.set_value(std::this_thread::get_id());
      answer.set_value(a);
    };
  }
};

TEST(Pending, AnAnswerCompletesItsRequestOnceOnTheRuntime) {
  runtime::Runtime rt(1);
  auto table = Table<int>::create(rt.io());
  // These are destroyed before rt, while its thread may still be running, so both requests have to
  // end inside the test.
  Outcome one, two;
  const auto a = table->add(10s, one.done());
  const auto b = table->add(10s, two.done());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(table->size(), 2u);

  // Answering takes the request out of the table, so the second answer for the same id finds
  // nothing and returns false.
  EXPECT_TRUE(table->answer(*b, 2));
  EXPECT_FALSE(table->answer(*b, 3)) << "answered already";
  EXPECT_FALSE(table->answer("unknown", 4));
  auto answered = two.answer.get_future();
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get(), 2);
  EXPECT_NE(two.thread.get_future().get(), std::this_thread::get_id()) << "never on the answering thread";
  EXPECT_EQ(table->size(), 1u);

  table->close_all();
  EXPECT_EQ(one.answer.get_future().get(), std::nullopt);
  EXPECT_FALSE(table->answer(*a, 1));
  EXPECT_EQ(table->size(), 0u);
}

TEST(Pending, AWithdrawnRequestEndsWithNothingOnceAndRefusesItsAnswer) {
  runtime::Runtime rt(1);
  auto table = Table<int>::create(rt.io());
  Outcome gone, stays;
  const auto a = table->add(10s, gone.done());
  const auto b = table->add(10s, stays.done());
  ASSERT_TRUE(a && b);
  // Withdrawing still runs the callback, with an empty value, so whoever waits on the request is
  // released. The return value tells whether this call was the one that ended it.
  EXPECT_TRUE(table->withdraw(*a));
  EXPECT_FALSE(table->withdraw(*a)) << "withdrawn already";
  EXPECT_FALSE(table->answer(*a, 1));
  EXPECT_EQ(gone.answer.get_future().get(), std::nullopt);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_TRUE(table->answer(*b, 2));
  EXPECT_FALSE(table->withdraw(*b)) << "an answered request is not withdrawn";
  EXPECT_EQ(stays.answer.get_future().get(), 2);
}

TEST(Pending, TheWaitEndsWithNothingAndALateAnswerIsRefused) {
  runtime::Runtime rt(1);
  auto table = Table<int>::create(rt.io());
  Outcome late;
  // The clock is read before the request is added, so the time measured below includes the whole
  // 50 ms wait.
  const auto start = std::chrono::steady_clock::now();
  const auto id = table->add(50ms, late.done());
  ASSERT_TRUE(id);
  auto answered = late.answer.get_future();
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(answered.get(), std::nullopt);
  EXPECT_FALSE(table->answer(*id, 1));
}

TEST(Pending, AFullTableRefusesAtOnceAndTakesMoreOnceOneEnds) {
  runtime::Runtime rt(1);
  auto table = Table<int>::create(rt.io(), 2);
  Outcome a, b, c;
  const auto first = table->add(10s, a.done());
  ASSERT_TRUE(first);
  ASSERT_TRUE(table->add(10s, b.done()));
  // The table holds two, so the third request gets no id. The same Outcome is handed in again
  // below, which works only while its promises are still unset.
  EXPECT_EQ(table->add(10s, c.done()), std::nullopt);
  // The place is free as soon as this returns, so the next add need not wait for the callback of
  // a.
  EXPECT_TRUE(table->answer(*first, 1));
  EXPECT_TRUE(table->add(10s, c.done()));
  table->close_all();
  // Each `done` runs once on the runtime: wait for all three before the outcomes go.
  EXPECT_EQ(a.answer.get_future().get(), 1);
  EXPECT_EQ(b.answer.get_future().get(), std::nullopt);
  EXPECT_EQ(c.answer.get_future().get(), std::nullopt);
}

}  // namespace
}  // namespace corvane::pending
