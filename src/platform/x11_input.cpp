#include "platform/x11_input.h"

#include <fcntl.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11_errors.h"

// Last: the X11 headers define macros (None, Status, Bool, True, ...) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvane::platform {

namespace {

// After a run of text is typed and before its keycodes are given back: clients look a key's keysym
// up when they handle its event, some of them (GTK) in the keymap the server holds by then.
constexpr auto kTextSettle = std::chrono::milliseconds(10);

// The X button of each pointer-event button 0 to 4.
constexpr unsigned kButtons[] = {1, 3, 2, 8, 9};

// The keysym that types `c`, or 0 for a character nothing types.
KeySym keysym_of(char32_t c) {
  switch (c) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) return 0;
  if (c < 0x100) return c;  // Latin-1 keysyms are the code points
  return 0x01000000 | c;
}

// The characters of a run of UTF-16 as keysyms; what nothing types is left out.
std::vector<KeySym> keysyms_of(std::u16string_view chunk) {
  std::vector<KeySym> out;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char32_t c = chunk[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < chunk.size() && chunk[i + 1] >= 0xDC00 && chunk[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chunk[i + 1] - 0xDC00);
      ++i;
    }
    if (KeySym ks = keysym_of(c)) out.push_back(ks);
  }
  return out;
}

class X11Input final : public InputSink {
 public:
  X11Input() = default;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;
  ~X11Input() override {
    std::lock_guard lock(mutex_);
    if (display_ != nullptr) {
      x11::disown(display_);
      XCloseDisplay(display_);
    }
  }

  bool key(const KeyPost& key) override {
    std::lock_guard lock(mutex_);
    Display* d = open();
    if (d == nullptr) return false;
    const int keycode = key.evdev_code + 8;
    if (keycode < min_keycode_ || keycode > max_keycode_) return false;
    XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), key.down ? True : False, CurrentTime);
    settle(d);
    return true;
  }

  bool text(std::u16string_view chunk) override {
    std::lock_guard lock(mutex_);
    Display* d = open();
    if (d == nullptr) return false;
    const std::vector<KeySym> syms = keysyms_of(chunk);
    if (syms.empty()) return true;
    const std::vector<KeyCode> spare = spare_keycodes(d);
    if (spare.empty()) return false;
    // In turns of as many different characters as there are spare keycodes (one turn, usually).
    for (std::size_t i = 0; i < syms.size();) {
      std::map<KeySym, KeyCode> bound;
      std::size_t end = i;
      for (; end < syms.size(); ++end) {
        if (bound.count(syms[end]) != 0) continue;
        if (bound.size() == spare.size()) break;
        const KeyCode code = spare[bound.size()];
        bound.emplace(syms[end], code);
      }
      for (const auto& [sym, code] : bound) {
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(d, code, 2, both, 1);
      }
      XSync(d, False);
      for (std::size_t k = i; k < end; ++k) {
        const KeyCode code = bound.at(syms[k]);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
      }
      XSync(d, False);
      std::this_thread::sleep_for(kTextSettle);
      for (const auto& [sym, code] : bound) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, code, 2, none, 1);
      }
      XSync(d, False);
      i = end;
    }
    settle(d);
    return true;
  }

  bool mouse(const MousePost& mouse) override {
    std::lock_guard lock(mutex_);
    Display* d = open();
    if (d == nullptr) return false;
    if (mouse.pixel) XTestFakeMotionEvent(d, -1, mouse.pixel->x, mouse.pixel->y, CurrentTime);
    if (mouse.kind == MousePost::Kind::Down || mouse.kind == MousePost::Kind::Up) {
      if (mouse.button < 0 || mouse.button > 4) return false;
      XTestFakeButtonEvent(d, kButtons[mouse.button], mouse.kind == MousePost::Kind::Down ? True : False,
                           CurrentTime);
    }
    settle(d);
    return true;
  }

  bool scroll(std::int32_t wheel1, std::int32_t wheel2) override {
    std::lock_guard lock(mutex_);
    Display* d = open();
    if (d == nullptr) return false;
    const WheelCarry::Clicks clicks = wheel_.add(wheel1, wheel2);
    const std::pair<unsigned, std::int32_t> turns[] = {{4, clicks.up}, {5, clicks.down}, {6, clicks.left},
                                                       {7, clicks.right}};
    for (const auto& [button, count] : turns) {
      for (std::int32_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
      }
    }
    settle(d);
    return true;
  }

  void reset_scroll() override {
    std::lock_guard lock(mutex_);
    wheel_.reset();
  }

  bool ready() override {
    std::lock_guard lock(mutex_);
    return open() != nullptr;
  }

 private:
  // The connection, opened when missing; none without a display or XTEST (tried again next time).
  Display* open() {
    if (display_ != nullptr) return display_;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return nullptr;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(d);
      return nullptr;
    }
    (void)::fcntl(ConnectionNumber(d), F_SETFD, FD_CLOEXEC);
    x11::adopt(d);
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    display_ = d;
    return d;
  }

  // Sends what is queued and drops the events the server sent us (keymap changes): nothing reads
  // them otherwise.
  static void settle(Display* d) {
    while (XEventsQueued(d, QueuedAfterFlush) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
  }

  // Keycodes with no keysym on any level, highest first.
  std::vector<KeyCode> spare_keycodes(Display* d) {
    std::vector<KeyCode> out;
    const int count = max_keycode_ - min_keycode_ + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_), count, &per);
    if (map == nullptr) return out;
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_keycode_) * per;
      bool empty = true;
      for (int level = 0; level < per && empty; ++level) empty = syms[level] == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
    return out;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  WheelCarry wheel_;
};

}  // namespace

std::shared_ptr<InputSink> x11_input() { return std::make_shared<X11Input>(); }

}  // namespace corvane::platform
