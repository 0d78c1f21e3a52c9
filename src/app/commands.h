// The program's command table: one row per command with its mode, failure word, the windows that may
// call it and its body, by subsystem. The dispatcher runs these rows; the capability map that admits
// page calls is derived from them.
#pragma once

#include <span>

#include "host/dispatcher.h"

namespace corvane::commands {

// Every command of the program, each once.
std::span<const dispatcher::Command> rows();

}  // namespace corvane::commands
