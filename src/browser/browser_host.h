// Native-messaging host mode: a browser starts the program with its extension's origin on the
// command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The extension origin that selects host mode: the first argument after the program's own path
// that begins with "chrome-extension://", when it is exactly that prefix, 32 letters "a" to "p" and
// one final "/". None otherwise (also when that first such argument is malformed, even if a later
// one is well formed).
std::optional<std::string> browser_host_origin(const std::vector<std::string>& args);

}  // namespace corvane
