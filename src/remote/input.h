// Single remote-support input actions as system input events: a key going down or up, a run of typed
// text, a mouse button going down or up, a pointer move and a wheel turn. The remote session
// (remote/session.h) validates the events, keeps what the supporter holds and turns the peer's
// positions into screen pixels before it calls here; the events go to an input sink
// (platform/input.h: XTest on this desktop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/input.h"

namespace corvane::remote {

// The screen a session shares: its backing scale factor and its rectangle in physical pixels of the
// global display space. An inactive session holds all zeros.
struct RemoteRect {
  double scale = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RemoteRect&) const = default;
};

// A position in physical pixels.
struct Pixel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Pixel&) const = default;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Sleep = std::function<void(std::chrono::steady_clock::duration)>;

namespace platform {

// Text goes out in runs of at most this many UTF-16 code units, this long apart.
inline constexpr std::size_t kTextChunk = 20;
inline constexpr auto kTextPause = std::chrono::milliseconds(2);
// Button-downs of the same button closer than this make a double and a triple click.
inline constexpr auto kClickInterval = std::chrono::milliseconds(450);
inline constexpr std::int64_t kMaxClicks = 3;

// The pointer and keyboard state that every event shares.
struct Pointer {
  std::optional<std::chrono::steady_clock::time_point> last_click;
  unsigned last_button = 0;
  std::int64_t clicks = 1;
  double x = 0;  // display points, not pixels
  double y = 0;
  std::uint64_t flags = 0;  // the modifier keys held
  bool held = false;        // a button is down
  unsigned held_button = 0;
};

// The program's one input layer (the session owns it): the last scale factor and the pointer state,
// each under a lock of its own, never taken together. Every operation answers success or "blocked",
// when the sink could not post the event; state changed before that stays.
class Input {
 public:
  Input(std::shared_ptr<corvane::platform::InputSink> sink, Clock now, Sleep sleep);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // A code the key table does not know posts nothing and succeeds. Modifier keys set and clear their
  // flag, and every key event carries the flags held at that moment.
  Status key(std::string_view code, bool down);
  // Types the text in runs of at most 20 UTF-16 code units (a surrogate pair is never split), 2 ms
  // apart; stops at the first run the sink refuses (runs typed stay typed).
  Status text(std::string_view utf8);
  // Button 0 to 4 (main, auxiliary, secondary, back, forward), at the pixel position when given.
  Status button(unsigned button, bool down, std::optional<Pixel> position, const RemoteRect& rect);
  // Moves the pointer, dragging while a button is held.
  Status move_to(std::int32_t x, std::int32_t y, const RemoteRect& rect);
  // Wheel 1 (vertical) and wheel 2 (horizontal) in pixels.
  Status scroll(std::int32_t wheel1, std::int32_t wheel2);
  void reset_scroll();
  // Whether events posted now would be delivered.
  bool ready();

  double scale() const;
  Pointer pointer() const;

 private:
  // Stores the rectangle's scale and answers the one to divide by (1.0 for 0 or less).
  double take_scale(const RemoteRect& rect);

  std::shared_ptr<corvane::platform::InputSink> sink_;
  Clock now_;
  Sleep sleep_;
  mutable std::mutex scale_mutex_;
  double scale_ = 1.0;
  mutable std::mutex pointer_mutex_;
  Pointer pointer_;
};

}  // namespace platform
}  // namespace corvane::remote
