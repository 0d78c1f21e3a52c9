// The application handle: what every command, window handler, server and watcher is given to reach
// the shell, the runtime and, once the set-up routine has registered it, the application state.
#pragma once

#include "base/runtime.h"
#include "shell/shell.h"

namespace corvane {

struct AppState;
class StateRegistry;

struct App {
  shell::Shell& shell;
  runtime::Runtime& runtime;
  StateRegistry* registry = nullptr;

  // The registered application state, or nullptr before the set-up routine registered it (and in
  // tests that run without one).
  AppState* state() const;
};

}  // namespace corvane
