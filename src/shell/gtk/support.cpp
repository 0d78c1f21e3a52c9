/*
 * Writes trace lines to standard error when the environment asks for them, and reads key chords.
 * The chord reader takes the text part by part from the left: each part before the last must name
 * a modifier, and the last is the key.
 */
#include "shell/gtk/support.h"

#include <cstdlib>
#include <cstring>

namespace corvane::shell::gtk {

bool trace_on() {
  // The environment is read once, on the first call; later changes to it have no effect.
  static const bool on = [] {
    const char* v = std::getenv("CORVANE_SHELL_TRACE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void trace(const std::string& line) {
  if (trace_on()) std::fprintf(stderr, "corvane-shell: %s\n", line.c_str());
}

bool parse_chord(std::string_view text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  while (!text.empty()) {
    // "Ctrl++" splits into "Ctrl" and "+", while in "Ctrl+" the last part is "Ctrl", which names
    // no key, so the chord is refused.
    const auto plus = text.find('+', 1);  // a lone "+" as the key is allowed
    std::string part(text.substr(0, plus));
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    const bool last = text.empty();
    if (!last) {
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Cmd" || part == "Command" ||
          part == "Ctrl" || part == "Control") {
        mods = GdkModifierType(mods | GDK_CONTROL_MASK);
      } else if (part == "Alt" || part == "Option") {
        mods = GdkModifierType(mods | GDK_MOD1_MASK);
      } else if (part == "Shift") {
        mods = GdkModifierType(mods | GDK_SHIFT_MASK);
      } else if (part == "Super") {
        mods = GdkModifierType(mods | GDK_SUPER_MASK);
      } else {
        return false;
      }
      continue;
    }
    if (part.size() == 1 && g_ascii_isprint(part[0])) {
      // "N" and "n" give the same key; Shift counts only when it is named.
      key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(part[0])));
    } else if (part == "Space") {
      key = GDK_KEY_space;
    } else {
      key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol) key = 0;
    }
  }
  return key != 0;
}

}  // namespace corvane::shell::gtk
