/*
 * Keeps one process-wide table behind a mutex; callers get their own copy, so a later replacement
 * leaves tables already handed out unchanged.
 */
#include "platform/tools.h"

#include <mutex>
#include <utility>

namespace corvane::platform {

namespace {

struct InForce {
  std::mutex mutex;
  ToolTable table;
};

InForce& in_force() {
  static InForce instance;
  return instance;
}

}  // namespace

ToolTable tools() {
  InForce& s = in_force();
  std::lock_guard lock(s.mutex);
  return s.table;
}

void set_tools(ToolTable table) {
  InForce& s = in_force();
  std::lock_guard lock(s.mutex);
  s.table = std::move(table);
}

}  // namespace corvane::platform
