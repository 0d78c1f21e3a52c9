// Small helpers that every facility of the GTK shell uses: connecting C callbacks, calling program
// handlers from them, tracing, and reading key chords.
#pragma once

#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace corvane::shell::gtk {

// A function pointer as a GCallback (a function, unlike the macro, takes lambdas with commas).
template <class F>
GCallback gcb(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// Calls a program handler from a GTK callback: an exception must not cross the C code.
template <class F, class... Args>
void call_guarded(const F& handler, Args&&... args) {
  if (!handler) return;
  try {
    handler(std::forward<Args>(args)...);
  } catch (...) {
    log::failed("shell", "a handler");
  }
}

// CORVANE_SHELL_TRACE=1 makes the shell name what it does on standard error (the end-to-end tests
// read it).
bool trace_on();
void trace(const std::string& line);

// "CmdOrCtrl+Shift+N", "Ctrl+Alt+Shift+L", "Ctrl+Shift+Space" → key and modifiers; false when the
// chord cannot be understood. Menu accelerators and global shortcuts share the syntax.
bool parse_chord(std::string_view text, guint& key, GdkModifierType& mods);

}  // namespace corvane::shell::gtk
