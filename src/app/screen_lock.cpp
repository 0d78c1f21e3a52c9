/*
 * Locks the screen by running a fixed system tool under a time limit, and reports only whether
 * that succeeded.
 */
#include "app/screen_lock.h"

#include "platform/process.h"

namespace corvane::screen_lock {

const Tool& display_sleep_tool() {
  static const Tool tool{"/usr/bin/loginctl", {"lock-session"}};
  return tool;
}

bool lock(const Tool& tool) {
  return platform::run_with_input(tool.program, tool.args, std::nullopt, kLimit).has_value();
}

}  // namespace corvane::screen_lock
