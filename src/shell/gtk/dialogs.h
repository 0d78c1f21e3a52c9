// Message dialogs, and the desktop's opener for URLs and folders.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <list>
#include <string>
#include <utility>

#include "shell/shell.h"

namespace corvane::shell::gtk {

// Hands a URL or a folder to the desktop's opener program (CORVANE_OPENER when it names an absolute
// path), run without a shell and not waited for. False when it could not be started, and for an
// argument that looks like an option, which is never handed over.
bool spawn_opener(const std::string& argument);
// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems, at most 1 s) to show
// `path` (an absolute path) selected in its folder. False without a session bus or a file manager
// that answers.
bool show_in_file_manager(const std::string& path);
// Shows `path` (an absolute path) in the file manager, else opens the folder that holds it; false
// only when both fail.
bool reveal_in_folder(const std::string& path);

// Message dialogs without a parent window, answered without a nested event loop.
class Dialogs {
 public:
  // Dialogs asked for from other threads are shown through `ui`'s queue.
  explicit Dialogs(Shell& ui) : ui_(ui) {}
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // `done` gets true for the accept button, false otherwise, exactly once; at once with false when
  // the loop has ended.
  void show(DialogSpec spec, std::function<void(bool accepted)> done);
  // The loop has ended: dialogs still open are answered as refused, so that no waiter hangs.
  void refuse_open();

 private:
  Shell& ui_;
  std::list<std::pair<GtkWidget*, std::function<void(bool)>>> open_;
};

}  // namespace corvane::shell::gtk
