// The scripts handed to one window before its first page has finished loading. Evaluated at once,
// such a script would run in a document that is about to be replaced, or before the page has set up
// the listener it is meant for, and be lost: the second of two alerts raised together, for one.
// They wait here instead, and go to the page in the order they came once its first load has
// finished. A page that never finishes loading cannot make the program hold scripts without end:
// beyond kLimit the oldest is dropped, with a log line. The queue belongs to its window and goes
// with it.
#pragma once

#include <cstddef>
#include <deque>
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

  // Keeps the script until the first load has finished; beyond kLimit the oldest goes. Only
  // called while !loaded(). `label` names the window in the log line.
  void keep(std::string_view label, std::string script) {
    waiting_.push_back(std::move(script));
    if (waiting_.size() > kLimit) {
      waiting_.pop_front();
      log::warning("shell", "window " + std::string(label) + ": more than " + std::to_string(kLimit) +
                                " scripts wait for its page to load; the oldest was dropped");
    }
  }

  // The first load has finished: the scripts kept, oldest first. From now on loaded() is true.
  std::deque<std::string> finish_first_load() {
    loaded_ = true;
    return std::exchange(waiting_, {});
  }

 private:
  bool loaded_ = false;
  std::deque<std::string> waiting_;
};

}  // namespace corvane::shell
