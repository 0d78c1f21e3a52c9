// The asynchronous runtime: an io_context for tasks, timers and Unix-domain socket servers, and a
// growable pool for blocking jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace corvane::runtime {

// Starts a thread named `name` (cut to the 15 bytes Linux keeps). A thread that cannot be created
// ends the program, like every programming error.
std::thread start_thread(std::string name, std::function<void()> body);

// Starts a detached thread named `name` (cut to 15 bytes) for a service the program can go on
// without: false, and nothing else happens, when the thread cannot be created.
bool try_start_thread(std::string name, std::function<void()> body);

// Names the calling thread (cut to 15 bytes).
void set_thread_name(const std::string& name);

// The most threads the blocking pool starts; further jobs queue until a thread is free. Nothing of
// the program parks a pool thread for long (waits for the user are timers), so this is a bound
// against floods, not a working size.
inline constexpr std::size_t kMaxBlockingThreads = 64;

// A pool of threads for jobs that block. It grows when every thread is busy, up to `max_threads`, so
// a long job (a sleep of 20 s, a dialog waiting for the user) does not delay the next one; idle
// threads end after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false once the pool is shutting down. Exceptions of a job are caught and dropped.
  bool submit(std::function<void()> job);

  // Drops queued jobs and refuses new ones, then waits up to `linger` for the running jobs to end,
  // so that nothing they do outlives what the caller tears down next. A job still running after
  // that finishes on its own thread.
  void shutdown(std::chrono::steady_clock::duration linger = std::chrono::seconds(10));

  // Sleeps `duration` on the calling pool thread, or less when the pool shuts down meanwhile. For
  // pauses that must not hold the pool's shutdown.
  void sleep_for(std::chrono::steady_clock::duration duration);

  // The pool's threads at this moment (for tests).
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A timer that can be cancelled; the callback runs on a task thread unless cancelled first.
class Timer {
 public:
  explicit Timer(asio::io_context& io) : timer_(io) {}
  void cancel() { timer_.cancel(); }
  asio::steady_timer& native() { return timer_; }

 private:
  asio::steady_timer timer_;
};

class Runtime {
 public:
  explicit Runtime(unsigned task_threads = 2, std::size_t max_blocking_threads = kMaxBlockingThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  BlockingPool& pool() { return pool_; }

  // Runs a task on a task thread.
  void spawn(std::function<void()> task);

  // Runs a blocking job on the pool; the future reports its result, or the exception that failed
  // it (a job dropped at shutdown reports a broken promise).
  template <class F>
  auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto future = task->get_future();
    pool_.submit([task] { (*task)(); });
    return future;
  }

  // Runs a blocking job on the pool, then `then` on a task thread, whatever the job's outcome.
  void spawn_blocking_then(std::function<void()> job, std::function<void()> then);

  // Calls `fn` on a task thread after `delay`, unless the returned timer is cancelled first.
  std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Stops the pool first (its running jobs may still post tasks), then the task threads; pending
  // tasks are dropped.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
};

// Sleeps `duration` on the runtime's blocking pool, then runs `then` on a task thread. No task
// thread is held meanwhile; `then` runs even when the sleeping job could not run.
void pool_sleep(runtime::Runtime& runtime, std::chrono::steady_clock::duration duration, std::function<void()> then);

// A reply that is sent at most once and awaited with a time limit. Copies share one slot.
template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Delivers the value; false when a value was already sent or the waiter gave up.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->value) return false;
    state_->value.emplace(std::move(value));
    state_->ready.notify_all();
    return true;
  }

  // Waits for the value. On time-out the slot closes, so a late send is refused and the sender
  // learns that nobody took its value.
  std::optional<T> wait_for(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit, [&] { return state_->value.has_value() || state_->closed; });
    state_->closed = true;
    return std::exchange(state_->value, std::nullopt);
  }

  // Closes the slot without a value: the waiter wakes with none, later sends are refused.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->ready.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::runtime
