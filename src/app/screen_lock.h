// Putting the display to sleep on request of the page: on this desktop the session's screen locker
// is started, which blanks and locks the screen.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::screen_lock {

// A system tool with its arguments.
struct Tool {
  std::string program;
  std::vector<std::string> args;
};

// The tool that locks the session's screen.
const Tool& display_sleep_tool();

inline constexpr std::chrono::seconds kLimit{5};

// Runs the tool (no standard input, at most 5 s, then it is killed). True when it started, ended in
// time and exited with status 0; its output is ignored.
bool lock(const Tool& tool = display_sleep_tool());

}  // namespace corvane::screen_lock
