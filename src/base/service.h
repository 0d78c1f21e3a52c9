// A service: a long-lived thread with an owner. The owner starts it under a name, may ask it to stop
// at any moment and joins it before anything the thread reads is destroyed. The thread never sleeps
// blindly: it waits on its stop token, so a stop ends any wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::service {

using Clock = std::chrono::steady_clock;

// Waits for a while; false once stop has been asked (the wait then ends at once). Watchers, the lock
// guard and the scheduler take one of these, so that tests hand in a clock of their own.
using Sleep = std::function<bool(Clock::duration)>;

// Waits until `holds` answers true, asking it again each time what it reads may have changed (for a
// watcher: the settings); false once stop has been asked (the wait then ends at once).
using Until = std::function<bool(const std::function<bool()>& holds)>;

// What a repeating service waits with.
struct Waits {
  Sleep sleep = {};
  // Empty: `holds` is asked again after each pause of the service's `every`.
  Until until = {};
};

// A repeating service: the name of its thread as the system shows it (Linux keeps 15 bytes), the
// module its log lines name, the wait before its first pass and the wait after each one.
struct Plan {
  std::string_view thread;
  std::string_view module;
  Clock::duration first;
  Clock::duration every;
};

// A count of changes that a service can wait on: the settings store counts its own, so that a
// switched-off watcher sleeps until the settings change instead of looking again and again.
class Signal {
 public:
  std::uint64_t count() const;
  // Counts a change and wakes every waiter.
  void notify();
  // Waits until the count is no longer `seen`; false when `token` asked stop first.
  bool wait(std::uint64_t seen, const std::stop_token& token) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::uint64_t count_ = 0;
};

// Turns each wait a service asks for into the wait it makes. The program's services wait as asked;
// a test that must not wait for real shortens every wait of the services it starts.
using Pace = std::function<Clock::duration(Clock::duration)>;

// What a service's thread waits with: its stop token and a condition.
class Waiter {
 public:
  explicit Waiter(std::stop_token token, Pace pace = {}) : token_(std::move(token)), pace_(std::move(pace)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits `duration`, or less when stop is asked meanwhile. False once stop has been asked, true
  // when the whole time passed.
  bool wait_for(Clock::duration duration);
  bool stop_requested() const { return token_.stop_requested(); }
  // Waits until `holds` answers true, asking it before the wait and again at each change `signal`
  // counts. False once stop has been asked.
  bool until(const Signal& signal, const std::function<bool()>& holds);
  // A Sleep over this waiter, for the life of the thread's body.
  Sleep sleeper();

 private:
  std::stop_token token_;
  Pace pace_;
  std::mutex mutex_;
  std::condition_variable_any woken_;
};

// The body of a service; it returns soon after its waiter says stop.
using Body = std::function<void(Waiter&)>;

// A named thread that runs one body and is stopped and joined by its owner. Destroying a running
// service stops and joins it.
class Service {
 public:
  Service() = default;
  // Starts `body` on a thread named `name` (cut to the 15 bytes Linux keeps), its waits paced by
  // `pace` (empty: as asked). Throws std::system_error when the thread cannot be created.
  Service(std::string name, Body body, Pace pace = {});
  ~Service() { stop(); }
  Service(Service&&) noexcept = default;
  Service& operator=(Service&& other) noexcept;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& name() const { return name_; }
  // Whether a thread was started and not yet joined.
  bool joinable() const { return thread_.joinable(); }
  // Asks the body to stop; returns at once.
  void request_stop() { thread_.request_stop(); }
  // Asks the body to stop and waits for its thread to end. Nothing for a service without a thread.
  // Never from the service's own thread.
  void stop();

 private:
  std::string name_;
  std::jthread thread_;
};

// Starts `body` as a service named `name`; false when its thread could not be created. The program
// passes Owner::starter(); tests pass starters that record or fail.
using Starter = std::function<bool(std::string name, Body body)>;

// The owner of a program's services (the desktop program's: the watchers, the lock guard, the scan
// scheduler and the running full scan). Its holder stops it, and so every service it started, the
// last started first, before anything those read is destroyed. Nothing it started outlives it.
class Owner {
 public:
  // The services' waits are paced by `pace` (empty: as asked).
  explicit Owner(Pace pace = {}) : pace_(std::move(pace)) {}
  ~Owner() { stop(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Starts a service on a thread of its own. False, with a log line, when the thread cannot be
  // created (the program goes on without that service) and once stop has begun.
  bool start(std::string name, Body body);
  // Something that runs threads of its own and stops them when asked (the full scan: cancelled and
  // joined), stopped at its place in the reverse order.
  void adopt(std::string name, std::function<void()> stop);
  // start, bound to this owner.
  Starter starter();

  // Stops every service and adopted thing, the last started first, waiting for each thread to end.
  // Later starts are refused. Never from a service's own thread.
  void stop();

  // The names, in the order of start, of what has not been stopped yet.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    std::optional<Service> service;
    std::function<void()> stop;
  };
  const Pace pace_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool stopping_ = false;
};

// The loop of every repeating service (the watchers, the lock guard, the scan scheduler): waits
// `plan.first`; then, over and over, waits until `on` holds (none: at once), makes a pass and waits
// `next()` (none: `plan.every`), until a wait answers false (stop was asked) or a pass answers false
// (it has nothing left to watch, or a wait inside it was stopped). A pass or an `on` that throws
// leaves one warning line, "<module>: a watch pass: <why>", and the loop goes on with the wait after
// it.
void repeat(const Plan& plan, const Waits& waits, const std::function<bool()>& pass,
            const std::function<bool()>& on = {}, const std::function<Clock::duration()>& next = {});

}  // namespace corvane::service
