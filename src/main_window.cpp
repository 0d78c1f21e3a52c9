#include "main_window.h"

namespace corvane::main_window {

void show(App& app, ShowMode mode) {
  auto& shell = app.shell;
  if (!shell.has_window(kLabel)) return;
  switch (mode) {
    case ShowMode::KeepSize:
      shell.unminimize(kLabel);
      shell.show(kLabel);
      shell.focus(kLabel);
      break;
  }
}

}  // namespace corvane::main_window
