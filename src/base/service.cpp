#include "base/service.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"

namespace corvane::service {

bool Waiter::wait_for(Clock::duration duration) {
  std::unique_lock lock(mutex_);
  // Nothing but a stop ends the wait early: the condition is only ever woken by the stop token.
  (void)woken_.wait_for(lock, token_, pace_ ? pace_(duration) : duration, [] { return false; });
  return !token_.stop_requested();
}

bool Waiter::until(const Signal& signal, const std::function<bool()>& holds) {
  for (;;) {
    // Counted before asking, so that a change made while `holds` reads is not slept through.
    const std::uint64_t seen = signal.count();
    if (token_.stop_requested()) return false;
    if (holds()) return true;
    if (!signal.wait(seen, token_)) return false;
  }
}

Sleep Waiter::sleeper() {
  return [this](Clock::duration duration) { return wait_for(duration); };
}

std::uint64_t Signal::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void Signal::notify() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

bool Signal::wait(std::uint64_t seen, const std::stop_token& token) const {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, token, [&] { return count_ != seen; });
}

Service::Service(std::string name, Body body, Pace pace)
    : name_(std::move(name)),
      thread_([name = name_, body = std::move(body), pace = std::move(pace)](std::stop_token token) mutable {
        runtime::set_thread_name(name);
        Waiter waiter(std::move(token), std::move(pace));
        try {
          body(waiter);
        } catch (...) {
          // A body that lets an exception out has ended; the program goes on without it.
          log::failed(name, "the service ended");
        }
      }) {}

Service& Service::operator=(Service&& other) noexcept {
  if (this != &other) {
    stop();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Service::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool Owner::start(std::string name, Body body) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  try {
    Service started(name, std::move(body), pace_);
    entries_.push_back(Entry{std::move(name), std::move(started), nullptr});
    return true;
  } catch (const std::system_error&) {
    log::failed("services", "starting " + name);
    return false;
  }
}

void Owner::adopt(std::string name, std::function<void()> stop) {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    entries_.push_back(Entry{std::move(name), std::nullopt, std::move(stop)});
    return;
  }
  lock.unlock();
  // Adopted after the others were stopped: stopped at once.
  if (stop) stop();
}

Starter Owner::starter() {
  return [this](std::string name, Body body) { return start(std::move(name), std::move(body)); };
}

void Owner::stop() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    entries.swap(entries_);
  }
  // Every service is asked first, so that their waits all end together; then each is joined, the
  // last started first.
  for (Entry& e : entries) {
    if (e.service) e.service->request_stop();
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->service) {
      it->service->stop();
    } else if (it->stop) {
      try {
        it->stop();
      } catch (...) {
        log::failed("services", "stopping " + it->name);
      }
    }
  }
}

std::vector<std::string> Owner::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

void repeat(const Plan& plan, const Waits& waits, const std::function<bool()>& pass, const std::function<bool()>& on,
            const std::function<Clock::duration()>& next) {
  const Until until = waits.until ? waits.until : [&](const std::function<bool()>& holds) {
    while (!holds()) {
      if (!waits.sleep(plan.every)) return false;
    }
    return true;
  };
  if (!waits.sleep(plan.first)) return;
  for (;;) {
    bool go_on = true;
    try {
      // Stopped while switched off: nothing more to do.
      if (on && !until(on)) return;
      go_on = pass();
    } catch (...) {
      log::failed(plan.module, "a watch pass");
    }
    if (!go_on || !waits.sleep(next ? next() : plan.every)) return;
  }
}

}  // namespace corvane::service
