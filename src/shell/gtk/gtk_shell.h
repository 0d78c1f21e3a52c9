// The shell on GTK 3 + WebKitGTK 4.1 (X11). Only the desktop program links it.
#pragma once

#include <memory>
#include <string>

#include "platform/single_instance.h"
#include "shell/shell.h"

namespace corvane::shell {

class GtkShell : public Shell {
 public:
  // Opens the display and sets up the web context, the asset scheme, the signal handlers and the
  // global-shortcut facility. None, with the reason in `error`, when the shell cannot start (no
  // display). On the main thread, which becomes the UI thread.
  static std::unique_ptr<GtkShell> create(int* argc, char*** argv, std::string& error);

  // Runs the event loop: `setup` first, as the loop's first task (false ends the program with a
  // set-up failure message and status 101), then everything else until exit. Answers the exit status.
  virtual int run(std::function<bool()> setup) = 0;

  // Serves hand-overs of later starts for the life of the loop; the handler of on_second_instance
  // receives them on the UI thread.
  virtual void attach_single_instance(std::unique_ptr<platform::SingleInstance> instance) = 0;
};

}  // namespace corvane::shell
