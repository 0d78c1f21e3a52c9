// Screen-sharing detection: is a screen-sharing, presentation or screen-recording program running?
// The environment watcher asks on every pass and clipboard_copy asks before it puts a secret on the
// clipboard while copying during sharing is blocked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::presentation {

struct Presentation {
  bool sharing = false;
  // One text per program family found, "<label> (<process name>)", in the order of the process list.
  std::vector<std::string> reasons;

  // {"sharing","reasons"}.
  json::Ordered to_json() const;
  bool operator==(const Presentation&) const = default;
};

// The names of the running processes, in the order of their ids: each process's name as
// platform::running_process_names gives it, trimmed, cut to what follows its last "/" or "\", at
// most 80 characters without control characters; also an empty name. `proc` is for tests.
std::vector<std::string> running(const std::filesystem::path& proc = "/proc");

// A process name as the program lists compare it: ASCII letters in lower case, every trailing
// ".exe" removed.
std::string process_key(std::string_view name);

// Looks each name up (ASCII lower case, every trailing ".exe" removed) in the fixed list of sharing
// and recording programs. A program family (its label) gives one reason, with the first process
// found under it; the name shown in it is at most 60 characters. Never fails.
Presentation detect(const std::vector<std::string>& names);

// detect(running()).
Presentation check();

}  // namespace corvane::presentation
