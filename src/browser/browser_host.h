// Native-messaging host mode: a browser starts the program with its extension's origin on the
// command line. Both programs, the desktop program and `cvn`, look for it before anything else.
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

// Runs the native-messaging host for `origin` on standard input and output until the browser ends
// the exchange; answers the process's exit status, always 0.
int run_browser_host(const std::string& origin);

}  // namespace corvane
