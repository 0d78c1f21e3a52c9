// Text typed through the XTest sink against a real X server (Xvfb), read by a client of the test's
// own that looks each key's keysym up in the server's keymap when it handles the event, as GTK and
// Chromium do: a slow client must still read what was typed.
#include "platform/x11_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"

// Last: the X11 headers define macros that other headers must not see.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A focused window that reads its key presses as text, each looked up when it is handled.
class Reader {
 public:
  explicit Reader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(d_, window_);
    XEvent e;
    do XNextEvent(d_, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~Reader() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return d_ != nullptr; }

  // Handles every event that has arrived by now; the characters of the key presses among them ('?'
  // for a key without one).
  std::u32string read() {
    std::u32string text;
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type != KeyPress) continue;
      char buffer[8];
      KeySym sym = NoSymbol;
      (void)XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
      if (sym > 0 && sym < 0x100) {
        text += static_cast<char32_t>(sym);
      } else if ((sym & 0xFF000000) == 0x01000000) {
        text += static_cast<char32_t>(sym & 0xFFFFFF);
      } else {
        text += U'?';
      }
    }
    return text;
  }

  // The keysyms of every keycode, level by level.
  std::vector<KeySym> keymap() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> out(map, map + static_cast<std::ptrdiff_t>(max - min + 1) * per);
    XFree(map);
    return out;
  }

  // The highest keycode that holds `sym` on its first level (the typist's spare ones are the
  // highest), or 0.
  KeyCode last_code_of(KeySym sym) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    KeyCode found = 0;
    for (int code = max; code >= min && found == 0; --code) {
      if (map[static_cast<std::ptrdiff_t>(code - min) * per] == sym) found = static_cast<KeyCode>(code);
    }
    XFree(map);
    return found;
  }

  KeyCode first_code_of(KeySym sym) { return XKeysymToKeycode(d_, sym); }

  void bind(KeyCode code, KeySym sym) {
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d_, code, 2, both, 1);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window window_ = 0;
};

class X11Text : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = std::make_unique<test_support::Xvfb>(); }
  static void TearDownTestSuite() { xvfb_.reset(); }
  static const std::string& display() { return xvfb_->display(); }

  void SetUp() override {
    if (xvfb_ == nullptr || display().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ::setenv("DISPLAY", display().c_str(), 1);
    reader = std::make_unique<Reader>(display());
    ASSERT_TRUE(reader->ok());
    before = reader->keymap();
    sink = x11_input();
    ASSERT_TRUE(sink->ready());
  }

  void TearDown() override {
    sink.reset();
    reader.reset();
  }

  // Waits up to 5 s for the keymap to be as it was before the test.
  bool keymap_restored() {
    for (const auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (reader->keymap() == before) return true;
    }
    return false;
  }

  static inline std::unique_ptr<test_support::Xvfb> xvfb_;
  std::unique_ptr<Reader> reader;
  std::vector<KeySym> before;
  std::shared_ptr<InputSink> sink;
};

TEST_F(X11Text, AClientThatHandlesTheKeysLateReadsWhatWasTyped) {
  // Chunks as the typist sends them, read only after a pause, as a busy program would.
  for (const std::u16string chunk : {u"user", u"p\"a\\ss \u20ac", u"\u00e9\u2713x"}) ASSERT_TRUE(sink->text(chunk));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reader->read(), U"userp\"a\\ss \u20ac\u00e9\u2713x");
  EXPECT_TRUE(keymap_restored()) << "the keycodes were not given back after typing went quiet";
}

TEST_F(X11Text, ABindingReplacedMeanwhileIsNotTypedAgain) {
  ASSERT_TRUE(sink->text(u"uv"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reader->read(), U"uv");
  // Another program (a layout being set) puts a different keysym on the keycode that typed "u".
  const KeyCode code = reader->last_code_of('u');
  ASSERT_GT(code, reader->first_code_of('u'));
  reader->bind(code, 'z');
  ASSERT_TRUE(sink->text(u"uv"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reader->read(), U"uv");
}

// Gives every spare keycode but `left` a keysym of the test's own (part of the keymap as it was).
void leave_spare(Reader& reader, const std::string& display, std::size_t left, std::vector<KeySym>& before) {
  std::vector<KeySym> map = reader.keymap();
  int min = 0, max = 0;
  {
    Display* d = XOpenDisplay(display.c_str());
    XDisplayKeycodes(d, &min, &max);
    XCloseDisplay(d);
  }
  const int per = static_cast<int>(map.size()) / (max - min + 1);
  std::vector<KeyCode> spare;
  for (int code = min; code <= max; ++code) {
    bool empty = true;
    for (int level = 0; level < per; ++level) empty = empty && map[(code - min) * per + level] == NoSymbol;
    if (empty) spare.push_back(static_cast<KeyCode>(code));
  }
  ASSERT_GT(spare.size(), left);
  for (std::size_t i = left; i < spare.size(); ++i) reader.bind(spare[i], XK_F35);
  before = reader.keymap();
}

// Types the chunks one after another while a reader keeps up; what it read.
std::u32string type_keeping_up(InputSink& sink, Reader& reader, std::initializer_list<std::u16string_view> chunks) {
  std::u32string seen;
  std::mutex seen_mutex;
  std::atomic<bool> done{false};
  std::thread keep_up([&] {
    while (!done) {
      std::u32string got = reader.read();
      std::lock_guard lock(seen_mutex);
      seen += got;
      std::this_thread::sleep_for(5ms);
    }
  });
  for (const std::u16string_view chunk : chunks) EXPECT_TRUE(sink.text(chunk));
  std::this_thread::sleep_for(200ms);
  done = true;
  keep_up.join();
  return seen + reader.read();
}

TEST_F(X11Text, MoreDifferentCharactersThanSpareKeycodesAreTypedInTurns) {
  // Three spare keycodes, then seven different characters in one chunk.
  ASSERT_NO_FATAL_FAILURE(leave_spare(*reader, display(), 3, before));
  const auto start = Clock::now();
  EXPECT_EQ(type_keeping_up(*sink, *reader, {u"abcdefgab"}), U"abcdefgab");
  // Two rebinding turns, each after the keycodes rested.
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_TRUE(keymap_restored());
}

TEST_F(X11Text, ACharacterStillBoundKeepsItsKeycodeFromTheOthersOfItsTurn) {
  // "a" and "b" stay bound after the first chunk, one spare keycode is left: "c", "d" and "e" take
  // it and those of "a" and "b", so the "a" after them starts a turn of its own.
  ASSERT_NO_FATAL_FAILURE(leave_spare(*reader, display(), 3, before));
  EXPECT_EQ(type_keeping_up(*sink, *reader, {u"ab", u"cdea"}), U"abcdea");
  EXPECT_TRUE(keymap_restored());
}

}  // namespace
}  // namespace corvane::platform
