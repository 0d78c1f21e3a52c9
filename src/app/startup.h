// What the program does at its edges in time: the start option, a second start handed over, and the
// run events of the event loop.
#pragma once

#include <string>
#include <vector>

#include "host/app.h"
#include "shell/shell.h"

namespace corvane {

// True when an argument, the program's own path included, is exactly "--hidden".
bool hidden_requested(const std::vector<std::string>& args);

// A second start handed over: the main window comes back at its current size. Its arguments and
// working folder are not looked at.
void on_second_instance(App& app);

// The run-event callback. Reopen with no window visible: the main window comes back at its current
// size. ExitRequested and Exit: a secret of ours still on the clipboard is taken off (nothing before
// the application state exists) — the exit is never prevented.
void on_run_event(App& app, shell::RunEvent event);

}  // namespace corvane
