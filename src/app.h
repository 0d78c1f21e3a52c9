// The application handle: what every command, window handler, server and watcher is given to reach
// the shell and the runtime.
#pragma once

#include "runtime.h"
#include "shell/shell.h"

namespace corvane {

struct App {
  shell::Shell& shell;
  runtime::Runtime& runtime;
};

}  // namespace corvane
