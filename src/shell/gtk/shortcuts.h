// System-wide shortcuts on X11: chords grabbed on the root window, reported on key press.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::shell::gtk {

// A chord is grabbed on the root window for exactly its modifiers (with Caps Lock and Num Lock
// variants), so the same key with another modifier is another chord. Matching is done on key codes
// and modifier masks, not on the key's symbol, so Shift with a letter matches too. Without an X11
// display nothing can be registered. On the UI thread, after the display is open.
class Shortcuts {
 public:
  Shortcuts();
  ~Shortcuts();
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  // False when the chord cannot be understood, is registered already or another client holds it.
  bool register_shortcut(std::string_view chord);
  bool unregister_shortcut(std::string_view chord);
  void on_shortcut(std::function<void(std::string_view chord)> handler) { handler_ = std::move(handler); }

 private:
  // The chord's key code (0 when this keyboard has no such key) and X modifier mask; false when
  // the chord cannot be understood or there is no X11 display.
  bool key_of(std::string_view chord, unsigned& code, unsigned& mask) const;
  // Releases the key's grabs, the lock variants included.
  void ungrab(unsigned code, unsigned mask);
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  bool x11_ = false;
  // (key code, modifier mask) → chord as registered.
  std::map<std::pair<unsigned, unsigned>, std::string> grabbed_;
  // The same grab is also made with Caps Lock and Num Lock on, so that they do not disable it.
  std::vector<unsigned> lock_variants_;
  std::function<void(std::string_view)> handler_;
};

}  // namespace corvane::shell::gtk
