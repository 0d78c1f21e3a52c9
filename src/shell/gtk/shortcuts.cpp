/*
 * Turns chord texts into key grabs on the X root window and calls the handler when one of them is
 * pressed. Registering resolves a chord to a key code and modifier mask, grabs that pair once for
 * each lock variant and records it in grabbed_, where the root window filter looks up key presses.
 * Registering and unregistering both resolve the text through key_of, so two spellings of one
 * chord, such as "Ctrl+N" and "Control+n", share a single entry.
 */
#include "shell/gtk/shortcuts.h"

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "shell/gtk/support.h"

namespace corvane::shell::gtk {

namespace {

// The X modifier mask of a chord's modifiers (Alt is Mod1, Super Mod4).
unsigned x_modifiers(GdkModifierType mods) {
  unsigned m = 0;
  if (mods & GDK_CONTROL_MASK) m |= ControlMask;
  if (mods & GDK_MOD1_MASK) m |= Mod1Mask;
  if (mods & GDK_SHIFT_MASK) m |= ShiftMask;
  if (mods & GDK_SUPER_MASK) m |= Mod4Mask;
  return m;
}
constexpr unsigned kChordMask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

}  // namespace

Shortcuts::Shortcuts() {
  x11_ = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  if (!x11_) return;
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Which modifier bit carries Num Lock depends on the keyboard map, so the server's map is asked;
  // 0 means no bit was found, and Mod2 is the usual one.
  unsigned num_lock = XkbKeysymToModifiers(x, XK_Num_Lock);
  if (num_lock == 0) num_lock = Mod2Mask;
  lock_variants_ = {0, LockMask, num_lock, LockMask | num_lock};
  gdk_window_add_filter(gdk_get_default_root_window(), &Shortcuts::on_root_event, this);
}

Shortcuts::~Shortcuts() {
  if (x11_) gdk_window_remove_filter(gdk_get_default_root_window(), &Shortcuts::on_root_event, this);
}

bool Shortcuts::key_of(std::string_view chord, unsigned& code, unsigned& mask) const {
  guint key;
  GdkModifierType mods;
  if (!x11_ || !parse_chord(chord, key, mods)) return false;
  code = XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), gdk_keyval_to_lower(key));
  mask = x_modifiers(mods);
  return true;
}

void Shortcuts::ungrab(unsigned code, unsigned mask) {
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : lock_variants_) XUngrabKey(x, static_cast<int>(code), mask | extra, DefaultRootWindow(x));
  XSync(x, False);
  gdk_x11_display_error_trap_pop_ignored(display);
}

bool Shortcuts::register_shortcut(std::string_view chord) {
  unsigned code = 0, m = 0;
  if (!key_of(chord, code, m)) return false;
  // Key code 0 is AnyKey to XGrabKey, so letting it through would grab the whole keyboard for
  // these modifiers.
  if (code == 0 || grabbed_.count({code, m}) != 0) return false;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : lock_variants_) {
    XGrabKey(x, static_cast<int>(code), m | extra, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  }
  // Grab errors arrive asynchronously; the sync brings them in while the trap is still in place.
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    ungrab(code, m);  // another client holds the chord (BadAccess): release what was grabbed
    return false;
  }
  grabbed_[{code, m}] = std::string(chord);
  return true;
}

bool Shortcuts::unregister_shortcut(std::string_view chord) {
  unsigned code = 0, m = 0;
  if (!key_of(chord, code, m) || grabbed_.erase({code, m}) == 0) return false;
  ungrab(code, m);
  return true;
}

GdkFilterReturn Shortcuts::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;  // releases do nothing
  auto* self = static_cast<Shortcuts*>(data);
  // The event's state also carries lock and button bits. With Caps Lock on, Ctrl gives 4 | 2 = 6,
  // and the mask brings it back to the 4 stored in the map.
  auto it = self->grabbed_.find({ev->xkey.keycode, ev->xkey.state & kChordMask});
  if (it == self->grabbed_.end()) return GDK_FILTER_CONTINUE;
  const std::string chord = it->second;  // the handler may unregister it
  trace("shortcut: " + chord);
  call_guarded(self->handler_, std::string_view(chord));
  return GDK_FILTER_REMOVE;
}

}  // namespace corvane::shell::gtk
