// The scripts handed to one window before its first page has finished loading. Evaluated at once,
// such a script would run in a document that is about to be replaced, or before the page has set up
// the listener it is meant for, and be lost: the second of two alerts raised together, for one.
// They wait here instead, and go to the page in the order they came once its first load has
// finished. A page that never finishes loading cannot make the program hold scripts without end:
// beyond kLimit the oldest is dropped, with a log line. The queue belongs to its window and goes
// with it. A sender that waits for its scripts to have run hears of those that never will.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace corvane::shell {

class PageScripts {
 public:
  static constexpr std::size_t kLimit = 64;

  // Whether the window's first page has finished loading (after which nothing waits here).
  bool loaded() const { return loaded_; }

  struct Waiting {
    std::string script;
    // Runs once the script has left the queue without being evaluated: dropped, or its window gone.
    // Empty for a sender that does not want to know.
    std::function<void()> settled;
  };

  // Keeps the script until the first load has finished; beyond kLimit the oldest goes (and is
  // settled). Only called while !loaded(). `label` names the window in the log line.
  void keep(std::string_view label, std::string script, std::function<void()> settled = {}) {
    waiting_.push_back(Waiting{std::move(script), std::move(settled)});
    if (waiting_.size() > kLimit) {
      Waiting dropped = std::move(waiting_.front());
      waiting_.pop_front();
      log::warning("shell", "window " + std::string(label) + ": more than " + std::to_string(kLimit) +
                                " scripts wait for its page to load; the oldest was dropped");
      if (dropped.settled) dropped.settled();
    }
  }

  // The first load has finished: the scripts kept, oldest first, for the caller to evaluate and
  // settle. From now on loaded() is true.
  std::deque<Waiting> finish_first_load() {
    loaded_ = true;
    return std::exchange(waiting_, {});
  }

  // The window is going: every script still kept is settled and let go.
  void abandon() {
    for (Waiting& w : std::exchange(waiting_, {})) {
      if (w.settled) w.settled();
    }
  }

 private:
  bool loaded_ = false;
  std::deque<Waiting> waiting_;
};

}  // namespace corvane::shell
