// A fake clock and sleeper for the remote-input tests: sleeping moves the clock on and is noted, so
// that the pauses between events show in the recording sink's times.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/input.h"
#include "remote/session.h"

namespace corvane::test_support {

class FakeTime {
 public:
  using Point = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  Point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  void sleep(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    sleeps_.push_back(d);
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  remote::Clock clock() {
    return [this] { return now(); };
  }
  remote::Sleep sleeper() {
    return [this](Duration d) { sleep(d); };
  }
  platform::RecordingInput::Clock recording_clock() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mutex_;
  Point now_{std::chrono::seconds(1000)};
  std::vector<Duration> sleeps_;
};

// A session over a recording sink on the fake clock.
struct RemoteRig {
  FakeTime time;
  std::shared_ptr<platform::RecordingInput> sink = std::make_shared<platform::RecordingInput>(time.recording_clock());
  remote::Remote remote{sink, time.clock(), time.sleeper()};
};

}  // namespace corvane::test_support
