/*
 * Turns pixel wheel amounts into whole clicks, and records posted events for tests. Each posting
 * method fills one record and hands it to take, which stamps it, offers it to the refusal
 * predicate and stores it. One mutex guards the recorder's changing state.
 */
#include "platform/input.h"

#include <utility>

namespace corvane::platform {

namespace {

// Whole clicks taken out of `carry` (toward zero); the rest stays in it.
std::int64_t take_clicks(std::int64_t& carry) {
  // Division truncates toward zero: 250 gives 2 clicks and leaves 50, -250 gives -2 and leaves
  // -50.
  const std::int64_t clicks = carry / WheelCarry::kPixelsPerClick;
  carry -= clicks * WheelCarry::kPixelsPerClick;
  return clicks;
}

}  // namespace

WheelCarry::Clicks WheelCarry::add(std::int32_t wheel1, std::int32_t wheel2) {
  // Small turns add up: 60 and then 60 make one click up and leave 20.
  vertical_ += wheel1;
  horizontal_ += wheel2;
  const std::int64_t v = take_clicks(vertical_);
  const std::int64_t h = take_clicks(horizontal_);
  Clicks out;
  // The amounts come clamped to 16 bits, so a count fits easily.
  (v > 0 ? out.up : out.down) = static_cast<std::int32_t>(v > 0 ? v : -v);
  (h > 0 ? out.left : out.right) = static_cast<std::int32_t>(h > 0 ? h : -h);
  return out;
}

bool RecordingInput::take(Posted p) {
  std::lock_guard lock(mutex_);
  // Stamped first, so the predicate sees the time. It runs under the mutex and must not call back
  // into this object.
  if (now_) p.at = now_();
  if (refuse_ && refuse_(p)) return false;
  posted_.push_back(std::move(p));
  return true;
}

bool RecordingInput::key(const KeyPost& key) {
  Posted p;
  p.kind = Posted::Kind::Key;
  p.key = key;
  return take(std::move(p));
}

bool RecordingInput::text(std::u16string_view chunk) {
  Posted p;
  p.kind = Posted::Kind::Text;
  p.text = std::u16string(chunk);
  return take(std::move(p));
}

bool RecordingInput::mouse(const MousePost& mouse) {
  Posted p;
  p.kind = Posted::Kind::Mouse;
  p.mouse = mouse;
  return take(std::move(p));
}

bool RecordingInput::scroll(std::int32_t wheel1, std::int32_t wheel2) {
  Posted p;
  p.kind = Posted::Kind::Scroll;
  p.wheel1 = wheel1;
  p.wheel2 = wheel2;
  return take(std::move(p));
}

void RecordingInput::reset_scroll() {
  std::lock_guard lock(mutex_);
  ++resets_;
}

bool RecordingInput::ready() {
  std::lock_guard lock(mutex_);
  return ready_;
}

void RecordingInput::refuse_when(std::function<bool(const Posted&)> refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = std::move(refuse);
}

// Changes only what ready answers; posts are still accepted.
void RecordingInput::set_ready(bool ready) {
  std::lock_guard lock(mutex_);
  ready_ = ready;
}

std::vector<RecordingInput::Posted> RecordingInput::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<RecordingInput::Posted> RecordingInput::posted(Posted::Kind kind) const {
  std::vector<Posted> out;
  // The call locks and returns a copy, so moving from it leaves the record intact; holding the
  // lock here would deadlock.
  for (Posted& p : posted()) {
    if (p.kind == kind) out.push_back(std::move(p));
  }
  return out;
}

// The count of scroll resets is kept.
void RecordingInput::clear() {
  std::lock_guard lock(mutex_);
  posted_.clear();
}

int RecordingInput::scroll_resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

}  // namespace corvane::platform
