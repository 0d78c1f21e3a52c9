/*
 * Turns session actions into posts to one input sink while carrying pointer position, click count,
 * held button and modifier flags from call to call. A key updates the flags and then posts them
 * with its codes. Button and move actions first record the rectangle's scale, then convert pixels
 * to points in the shared pointer state and post from it. Text and scrolling go to the sink
 * without touching that state.
 */
#include "remote/input.h"

#include <string>

#include "base/text.h"
#include "remote/keys.h"

namespace corvane::remote::platform {

namespace {

using corvane::platform::KeyPost;
using corvane::platform::MousePost;

const Failure kBlocked{"blocked"};

// The text as UTF-16 code units (ill-formed UTF-8 as U+FFFD).
std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  // Well-formed UTF-8 never has fewer bytes than its UTF-16 form has units, so one reservation is
  // enough for it.
  out.reserve(utf8.size());
  text::for_each_char(utf8, [&out](char32_t c, std::string_view) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // Code points past 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, whose top bits
      // 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
    return true;
  });
  return out;
}

// The sink's button number of a pointer-event button: main 0, secondary 1, auxiliary 2, 3 and 4.
int sink_button(unsigned button) {
  switch (button) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 1;
    default: return static_cast<int>(button);
  }
}

}  // namespace

Input::Input(std::shared_ptr<corvane::platform::InputSink> sink, Clock now, Sleep sleep)
    : sink_(std::move(sink)), now_(std::move(now)), sleep_(std::move(sleep)) {}

Status Input::key(std::string_view code, bool down) {
  const std::optional<KeyCodes> codes = key_codes(code);
  if (!codes) return success();
  std::uint64_t flags;
  {
    std::lock_guard lock(pointer_mutex_);
    // The flag changes before the post, so pressing Shift already carries the Shift flag and
    // releasing it no longer does.
    if (const std::uint64_t flag = modifier_flag(code)) {
      if (down) {
        pointer_.flags |= flag;
      } else {
        pointer_.flags &= ~flag;
      }
    }
    flags = pointer_.flags;
  }
  if (!sink_->key(KeyPost{codes->mac, codes->evdev, down, flags})) return kBlocked;
  return success();
}

Status Input::text(std::string_view utf8) {
  const std::u16string units = utf16(utf8);
  for (std::size_t i = 0; i < units.size();) {
    // With 21 units and a pair at indexes 19 and 20, the first run shrinks to 19 units and the
    // second takes both halves. Only a full run of 20 can shrink, so the loop always advances.
    std::size_t n = std::min(kTextChunk, units.size() - i);
    // A pair cut in two would type two halves of nothing.
    if (i + n < units.size() && units[i + n - 1] >= 0xD800 && units[i + n - 1] < 0xDC00) --n;
    if (!sink_->text(std::u16string_view(units).substr(i, n))) return kBlocked;
    i += n;
    sleep_(kTextPause);
  }
  return success();
}

double Input::take_scale(const RemoteRect& rect) {
  std::lock_guard lock(scale_mutex_);
  // The raw value is stored, so scale() can report 0 even though the division uses 1.0.
  scale_ = rect.scale;
  return rect.scale > 0 ? rect.scale : 1.0;
}

Status Input::button(unsigned button, bool down, std::optional<Pixel> position, const RemoteRect& rect) {
  const double scale = take_scale(rect);
  MousePost post;
  post.kind = down ? MousePost::Kind::Down : MousePost::Kind::Up;
  post.button = sink_button(button);
  {
    std::lock_guard lock(pointer_mutex_);
    // Without a position the event lands where the pointer was last put.
    if (position) {
      pointer_.x = position->x / scale;
      pointer_.y = position->y / scale;
    }
    if (down) {
      const auto now = now_();
      std::int64_t clicks = 1;
      // The interval runs from the previous press, not the first of the series: presses at 0, 300,
      // 600 and 900 ms count 1, 2, 3 and 3. A clock reading earlier than the last press starts
      // again at 1.
      if (pointer_.last_click && pointer_.last_button == button && now >= *pointer_.last_click &&
          now - *pointer_.last_click < kClickInterval) {
        clicks = std::min(pointer_.clicks + 1, kMaxClicks);
      }
      pointer_.last_click = now;
      pointer_.last_button = button;
      pointer_.clicks = clicks;
      post.clicks = clicks;
    } else {
      // A release repeats the count of the latest press, so both halves of a double click say 2;
      // before any press it is 1.
      post.clicks = pointer_.last_click ? pointer_.clicks : 1;
    }
    pointer_.held = down;
    pointer_.held_button = button;
    post.x = pointer_.x;
    post.y = pointer_.y;
  }
  if (position) post.pixel = MousePost::Pixel{position->x, position->y};
  if (!sink_->mouse(post)) return kBlocked;
  return success();
}

Status Input::move_to(std::int32_t x, std::int32_t y, const RemoteRect& rect) {
  const double scale = take_scale(rect);
  std::lock_guard lock(pointer_mutex_);
  pointer_.x = x / scale;
  pointer_.y = y / scale;
  MousePost post;
  post.x = pointer_.x;
  post.y = pointer_.y;
  post.pixel = MousePost::Pixel{x, y};
  if (pointer_.held) {
    // The sink is told of a drag, with the held button, rather than a plain move.
    post.kind = MousePost::Kind::Dragged;
    post.button = sink_button(pointer_.held_button);
  } else {
    post.kind = MousePost::Kind::Moved;
    post.button = 0;
  }
  // Held until the event is posted, so that moves of two batches reach the sink in the order they
  // changed the pointer.
  if (!sink_->mouse(post)) return kBlocked;
  return success();
}

Status Input::scroll(std::int32_t wheel1, std::int32_t wheel2) {
  if (!sink_->scroll(wheel1, wheel2)) return kBlocked;
  return success();
}

void Input::reset_scroll() { sink_->reset_scroll(); }

bool Input::ready() { return sink_->ready(); }

double Input::scale() const {
  std::lock_guard lock(scale_mutex_);
  return scale_;
}

Pointer Input::pointer() const {
  std::lock_guard lock(pointer_mutex_);
  return pointer_;
}

}  // namespace corvane::remote::platform
