// Synthetic keyboard and pointer input, as the remote-support session posts it: one key going down
// or up, a run of typed text, a mouse event and a wheel turn, each answered with whether it could be
// posted. The real sink posts on the X display through XTest (platform/x11_input.h); a recording
// sink serves tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// One key. `mac_code` is the key's virtual key code in the numbering the remote peer's key table
// uses; `evdev_code` the Linux input event code of the same physical key (the X keycode is that plus
// 8). `flags` is the mask of modifier keys held at that moment (Shift 0x20000, Control 0x40000, Alt
// 0x80000, Meta 0x100000); on X the held modifier keys themselves make the state, so only the
// recording sink looks at it.
struct KeyPost {
  std::uint16_t mac_code = 0;
  std::uint16_t evdev_code = 0;
  bool down = false;
  std::uint64_t flags = 0;
  bool operator==(const KeyPost&) const = default;
};

// One mouse event. `button` is the pointer-event button number: 0 left, 1 right, 2 middle, 3 and 4
// the side buttons (X buttons 1, 3, 2, 8, 9). `x`, `y` is the pointer's place in display points;
// `pixel` where the pointer goes in physical pixels before the event, or none when it stays where it
// is. `clicks` is the click count of a button event (1 to 3): X has no such field and works double
// clicks out itself, so only the recording sink keeps it.
struct MousePost {
  enum class Kind { Down, Up, Dragged, Moved };
  Kind kind = Kind::Moved;
  int button = 0;
  double x = 0;
  double y = 0;
  struct Pixel {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Pixel&) const = default;
  };
  std::optional<Pixel> pixel;
  std::int64_t clicks = 0;
  bool operator==(const MousePost&) const = default;
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Each answers false when the event could not be made or posted (no display, no XTEST).
  virtual bool key(const KeyPost& key) = 0;
  // Types a run of text (UTF-16 code units; a lone surrogate types nothing).
  virtual bool text(std::u16string_view chunk) = 0;
  virtual bool mouse(const MousePost& mouse) = 0;
  // Turns the wheels by pixel amounts: `wheel1` vertical (positive scrolls up), `wheel2` horizontal
  // (positive scrolls left).
  virtual bool scroll(std::int32_t wheel1, std::int32_t wheel2) = 0;
  // Forgets the wheel distance carried toward the next click (a session begins or ends).
  virtual void reset_scroll() = 0;
  // Whether events posted now would be delivered: the display answers and has XTEST.
  virtual bool ready() = 0;
};

// Wheels on X turn in clicks (buttons 4 to 7), one per 100 pixels. What is left of an amount is
// carried per axis toward the next click until reset.
class WheelCarry {
 public:
  static constexpr std::int32_t kPixelsPerClick = 100;
  struct Clicks {
    std::int32_t up = 0;     // X button 4
    std::int32_t down = 0;   // X button 5
    std::int32_t left = 0;   // X button 6
    std::int32_t right = 0;  // X button 7
    bool operator==(const Clicks&) const = default;
  };
  Clicks add(std::int32_t wheel1, std::int32_t wheel2);
  void reset() { vertical_ = horizontal_ = 0; }

 private:
  std::int64_t vertical_ = 0;
  std::int64_t horizontal_ = 0;
};

// A sink for tests: records every event it accepts, in order, and refuses those a test names.
class RecordingInput final : public InputSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Posted {
    enum class Kind { Key, Text, Mouse, Scroll };
    Kind kind = Kind::Key;
    KeyPost key;
    std::u16string text;
    MousePost mouse;
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    std::chrono::steady_clock::time_point at;  // by the clock given, else the epoch
  };

  explicit RecordingInput(Clock now = nullptr) : now_(std::move(now)) {}

  bool key(const KeyPost& key) override;
  bool text(std::u16string_view chunk) override;
  bool mouse(const MousePost& mouse) override;
  bool scroll(std::int32_t wheel1, std::int32_t wheel2) override;
  void reset_scroll() override;
  bool ready() override;

  // Events the predicate answers true for are refused (not recorded, answered false).
  void refuse_when(std::function<bool(const Posted&)> refuse);
  void set_ready(bool ready);

  std::vector<Posted> posted() const;
  std::vector<Posted> posted(Posted::Kind kind) const;
  void clear();
  int scroll_resets() const;

 private:
  bool take(Posted p);

  mutable std::mutex mutex_;
  Clock now_;
  std::function<bool(const Posted&)> refuse_;
  std::vector<Posted> posted_;
  bool ready_ = true;
  int resets_ = 0;
};

}  // namespace corvane::platform
