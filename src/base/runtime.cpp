/*
 * Runs tasks on threads that share one io_context, and blocking jobs on a pool that grows on
 * demand. A blocking job with a continuation goes to the pool first; its pool thread then posts
 * the continuation back to the io_context. The pool's queue, counters and stop flag sit in one
 * State behind one mutex, held jointly by the pool and its detached threads.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>

#include "base/log.h"

namespace corvane::runtime {

namespace {

constexpr auto kIdleThreadLifetime = std::chrono::seconds(30);

// Linux takes 16 bytes with the terminating null; a longer name would make the call fail and leave
// the thread's name unchanged.
void set_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// The body of a thread that first names itself.
auto named(std::string name, std::function<void()> body) {
  return [name = std::move(name), body = std::move(body)] {
    set_name(name);
    body();
  };
}

}  // namespace

void set_thread_name(const std::string& name) { set_name(name); }

std::thread start_thread(std::string name, std::function<void()> body) {
  try {
    // `name` is copied, not moved, because the handler below still prints it.
    return std::thread(named(name, std::move(body)));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "corvane: unable to create thread %s: %s\n", name.c_str(), e.what());
    std::abort();
  }
}

bool try_start_thread(std::string name, std::function<void()> body) {
  try {
    std::thread(named(std::move(name), std::move(body))).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

struct BlockingPool::State {
  explicit State(std::size_t max) : max_threads(max) {}

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;     // a thread left
  std::condition_variable shut_down;  // for sleepers: the pool shuts down
  std::deque<std::function<void()>> jobs;
  const std::size_t max_threads;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (jobs.empty() && !stopping) {
        ++idle;
        const bool woke = wake.wait_for(lock, kIdleThreadLifetime, [&] { return !jobs.empty() || stopping; });
        --idle;
        if (!woke) break;  // idle too long
      }
      // Reached with the lock held, either with a job to take or with a reason to leave: the pool
      // is stopping, or the idle wait ran out with the queue still empty.
      if (stopping || jobs.empty()) {
        --threads;
        ended.notify_all();
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs with a future never get here (the future carries the exception); the pool goes on.
        log::failed("runtime", "a blocking job");
      }
      // Releases the job's captures before the lock is taken again: a destructor among them that
      // calls submit() would otherwise deadlock.
      job = nullptr;
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  // A notified thread counts as idle until it holds the lock again, so idle threads are compared
  // with queued jobs. With one idle thread, two quick submits see 1 >= 1 and then 1 < 2, and the
  // second starts a thread if the maximum allows.
  if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
    state_->wake.notify_one();
    return true;
  }
  // Counted under the lock, before the thread exists, so that concurrent submits keep to the
  // maximum and shutdown() waits for this thread too.
  ++state_->threads;
  lock.unlock();
  // Every thread is busy: add one. It keeps the shared state alive, so it may outlive the pool.
  start_thread("cv-blocking", [state = state_] { state->work(); }).detach();
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::shutdown(std::chrono::steady_clock::duration linger) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->jobs);
  state_->wake.notify_all();
  state_->shut_down.notify_all();
  state_->ended.wait_for(lock, linger, [&] { return state_->threads == 0; });
  lock.unlock();
  // The dropped jobs are released here, outside the lock: their captures may do work of their own.
}

void BlockingPool::sleep_for(std::chrono::steady_clock::duration duration) {
  std::unique_lock lock(state_->mutex);
  // The flag is tested before waiting, so a sleep that begins after shutdown returns at once.
  state_->shut_down.wait_for(lock, duration, [&] { return state_->stopping; });
}

Runtime::Runtime(unsigned task_threads, std::size_t max_blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(max_blocking_threads) {
  for (unsigned i = 0; i < task_threads; ++i) {
    threads_.push_back(start_thread("cv-task-" + std::to_string(i), [this] {
      for (;;) {
        try {
          // Returns normally once the context is stopped; after an exception, run() can be called
          // again and goes on with the remaining tasks.
          io_.run();
          return;
        } catch (...) {
          // A task that throws must not take the runtime down.
          log::failed("runtime", "a task");
        }
      }
    }));
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking_then(std::function<void()> job, std::function<void()> then) {
  // `then` is copied into the job because a refused submit still needs it below.
  const bool queued = pool_.submit([this, job = std::move(job), then]() mutable {
    try {
      job();
    } catch (...) {
      log::failed("runtime", "a blocking job");
    }
    spawn(std::move(then));
  });
  if (!queued) spawn(std::move(then));
}

std::shared_ptr<Timer> Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<Timer>(io_);
  timer->native().expires_after(delay);
  // The handler holds the timer, so the wait goes on even when the caller drops the returned
  // pointer.
  timer->native().async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
  return timer;
}

void Runtime::stop() {
  pool_.shutdown();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    // Waits without limit for a task that is still running. A task must not call stop() itself, as
    // its thread would then join itself.
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void pool_sleep(runtime::Runtime& runtime, std::chrono::steady_clock::duration duration, std::function<void()> then) {
  runtime.spawn_blocking_then([&pool = runtime.pool(), duration] { pool.sleep_for(duration); }, std::move(then));
}

}  // namespace corvane::runtime
