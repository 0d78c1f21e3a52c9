#include "platform/x11_input.h"

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/secret.h"
#include "platform/x11_errors.h"

// Last: the X11 headers define macros (None, Status, Bool, True, ...) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvane::platform {

namespace {

// Text is typed on spare keycodes bound to its characters. A client looks a key's keysym up when it
// handles the event, some of them (GTK, Chromium) in the keymap the server holds by then, so a
// keycode keeps its character while text keeps coming and is given back only once typing has been
// quiet this long: a busy client then still finds the character it was sent.
constexpr auto kTextRelease = std::chrono::milliseconds(1000);
// A keycode typed this recently is not bound to another character (a run of more different
// characters than there are spare keycodes) before this wait.
constexpr auto kTextRebind = std::chrono::milliseconds(200);
// Other clients (Chromium) keep a copy of the keymap and update it once told of a change: keys on
// keycodes just bound wait this long for them, else the first of them reads as no character.
constexpr auto kTextRemapSettle = std::chrono::milliseconds(50);

// The characters of a text, in its order or as a set, may be a secret: whatever holds them is wiped
// when released.
using Keysyms = std::vector<KeySym, secret::WipingAllocator<KeySym>>;
using KeysymSet = std::set<KeySym, std::less<KeySym>, secret::WipingAllocator<KeySym>>;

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
Keysyms keysyms_of(std::u16string_view chunk) {
  Keysyms out;
  out.reserve(chunk.size());  // one buffer: a growing vector would release copies of the text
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
  X11Input() : releaser_([this](std::stop_token stop) { release_loop(stop); }) {}
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;
  ~X11Input() override {
    releaser_.request_stop();
    releaser_.join();
    std::lock_guard lock(mutex_);
    if (display_ != nullptr) {
      unbind_all(display_);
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
    std::unique_lock lock(mutex_);
    Display* d = open();
    if (d == nullptr) return false;
    const Keysyms syms = keysyms_of(chunk);
    if (syms.empty()) return true;
    std::vector<KeyCode> spare = refresh_bindings(d);
    if (spare.empty() && bound_.empty()) return false;
    // In turns of as many different characters as there are keycodes to bind (one turn, usually).
    for (std::size_t i = 0; i < syms.size();) {
      KeysymSet turn;
      std::size_t end = i;
      for (; end < syms.size(); ++end) {
        if (!turn.insert(syms[end]).second) continue;
        // A character already bound joins the turn too: its keycode is then no longer free for
        // the others.
        if (!fits(turn, spare)) {
          turn.erase(syms[end]);
          break;
        }
      }
      if (end == i) return false;  // no keycode at all for this character
      bool changed = false;
      for (const KeySym sym : turn) {
        if (bound_.count(sym) != 0) continue;
        const KeyCode code = take_code(d, turn, spare);
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(d, code, 2, both, 1);
        secret::wipe(both, sizeof both);
        bound_[sym] = {code, {}};
        changed = true;
      }
      if (changed) {
        XSync(d, False);
        std::this_thread::sleep_for(kTextRemapSettle);
      }
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t k = i; k < end; ++k) {
        Binding& b = bound_.at(syms[k]);
        XTestFakeKeyEvent(d, b.code, True, CurrentTime);
        XTestFakeKeyEvent(d, b.code, False, CurrentTime);
        b.used = now;
      }
      XSync(d, False);
      last_text_ = std::chrono::steady_clock::now();
      i = end;
    }
    settle(d);
    lock.unlock();
    release_wake_.notify_all();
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

  // A character's keycode and when it was last typed.
  struct Binding {
    KeyCode code = 0;
    std::chrono::steady_clock::time_point used;
  };

  // Reads the keymap once: forgets the bindings that no longer hold their character (a layout set
  // meanwhile replaced them) and answers the keycodes with no keysym on any level, highest first.
  std::vector<KeyCode> refresh_bindings(Display* d) {
    std::vector<KeyCode> spare;
    const int count = max_keycode_ - min_keycode_ + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_), count, &per);
    if (map == nullptr) {
      bound_.clear();
      return spare;
    }
    const auto at = [&](KeyCode code) { return map + static_cast<std::ptrdiff_t>(code - min_keycode_) * per; };
    for (auto it = bound_.begin(); it != bound_.end();) {
      const KeySym* syms = at(it->second.code);
      it = per >= 1 && syms[0] == it->first ? std::next(it) : bound_.erase(it);
    }
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      const KeySym* syms = at(static_cast<KeyCode>(code));
      bool empty = true;
      for (int level = 0; level < per && empty; ++level) empty = syms[level] == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(code));
    }
    // The server's keymap holds the characters we bound.
    secret::wipe(map, static_cast<std::size_t>(count) * static_cast<std::size_t>(per) * sizeof(KeySym));
    XFree(map);
    return spare;
  }

  // Whether every character of `turn` can have a keycode at once: those not bound yet need one of
  // the spare keycodes or of those bound to characters outside the turn.
  bool fits(const KeysymSet& turn, const std::vector<KeyCode>& spare) const {
    std::size_t needed = 0;
    for (const KeySym sym : turn) needed += bound_.count(sym) != 0 ? 0 : 1;
    std::size_t reusable = 0;
    for (const auto& [sym, binding] : bound_) reusable += turn.count(sym) == 0 ? 1 : 0;
    return needed <= spare.size() + reusable;
  }

  // A keycode for a new character of `turn`: a spare one, else the one typed longest ago among the
  // characters outside the turn, after it has rested kTextRebind.
  KeyCode take_code(Display* d, const KeysymSet& turn, std::vector<KeyCode>& spare) {
    if (!spare.empty()) {
      const KeyCode code = spare.back();
      spare.pop_back();
      return code;
    }
    auto oldest = bound_.end();
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (turn.count(it->first) == 0 && (oldest == bound_.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    const Binding taken = oldest->second;
    bound_.erase(oldest);
    const auto rested = taken.used + kTextRebind;
    if (std::chrono::steady_clock::now() < rested) {
      XSync(d, False);
      std::this_thread::sleep_until(rested);  // holding the lock: the bindings stay as they are
    }
    return taken.code;
  }

  // Gives every bound keycode back, each only while it still holds our character.
  void unbind_all(Display* d) {
    if (bound_.empty()) return;
    (void)refresh_bindings(d);
    for (const auto& [sym, binding] : bound_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, binding.code, 2, none, 1);
    }
    bound_.clear();
    XSync(d, False);
    settle(d);
  }

  // The releaser: once text has been quiet for kTextRelease, the keymap is as it was.
  void release_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (bound_.empty()) {
        release_wake_.wait(lock, stop, [this] { return !bound_.empty(); });
        continue;
      }
      const auto due = last_text_ + kTextRelease;
      if (release_wake_.wait_until(lock, stop, due, [this, due] { return last_text_ + kTextRelease > due; })) {
        continue;  // more text came: wait again from its end
      }
      if (stop.stop_requested()) break;
      if (display_ != nullptr) unbind_all(display_);
    }
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  WheelCarry wheel_;
  // The characters bound now, each to its keycode; a node is wiped when its binding goes.
  std::map<KeySym, Binding, std::less<KeySym>, secret::WipingAllocator<std::pair<const KeySym, Binding>>> bound_;
  std::chrono::steady_clock::time_point last_text_;
  std::condition_variable_any release_wake_;
  std::jthread releaser_;  // last: it starts once every member it reads exists
};

}  // namespace

std::shared_ptr<InputSink> x11_input() { return std::make_shared<X11Input>(); }

}  // namespace corvane::platform
