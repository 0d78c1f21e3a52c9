#include "remote/session.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace corvane::remote {

namespace {

const Failure kNotAllowed{"not_allowed"};

// A member that is missing or null.
bool absent(const json::Value* v) { return v == nullptr || v->is_null(); }

template <class T>
bool read_unsigned(const json::Value* v, std::optional<T>& out) {
  if (absent(v)) return true;
  const std::optional<std::uint64_t> n = json::as_u64(*v);
  if (!n || *n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(*n);
  return true;
}

bool read_signed(const json::Value* v, std::optional<std::int32_t>& out) {
  if (absent(v)) return true;
  const std::optional<std::int64_t> n = json::as_i64(*v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(*n);
  return true;
}

bool read_text(const json::Value* v, std::optional<std::string>& out) {
  if (absent(v)) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Codes of key events: 1 to 24 ASCII letters and digits, a letter first.
bool valid_code(std::string_view code) {
  if (code.empty() || code.size() > 24) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(code[0])) return false;
  return std::all_of(code.begin(), code.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// A position along one side of the screen: 0 to 65535 onto the side's pixels, halves rounded away
// from zero.
std::int32_t along(std::uint32_t position, std::int32_t origin, std::uint32_t length) {
  const double fraction = std::min<std::uint32_t>(position, 65535) / 65535.0;
  const double pixel = origin + std::round(fraction * (std::max<std::uint32_t>(length, 1) - 1.0));
  return static_cast<std::int32_t>(std::clamp<double>(pixel, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

std::int32_t clamp16(std::optional<std::int32_t> v) { return std::clamp<std::int32_t>(v.value_or(0), -32768, 32767); }

// The first `max` characters of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t max) { return text::first_chars(s, max); }

}  // namespace

// --- Events ---------------------------------------------------------------------------------------

std::optional<Event> event_from_value(const json::Value& value) {
  const json::Value* members[8] = {};
  static constexpr const char* kKeys[8] = {"k", "x", "y", "b", "dx", "dy", "code", "text"};
  if (value.is_object()) {
    for (std::size_t i = 0; i < 8; ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) members[i] = &*it;
    }
  } else if (value.is_array() && value.size() == 8) {
    for (std::size_t i = 0; i < 8; ++i) members[i] = &value[i];
  } else {
    return std::nullopt;
  }
  Event e;
  if (members[0] == nullptr || !members[0]->is_string()) return std::nullopt;
  e.k = members[0]->get<std::string>();
  if (!read_unsigned(members[1], e.x) || !read_unsigned(members[2], e.y) || !read_unsigned(members[3], e.b) ||
      !read_signed(members[4], e.dx) || !read_signed(members[5], e.dy) || !read_text(members[6], e.code) ||
      !read_text(members[7], e.text)) {
    return std::nullopt;
  }
  return e;
}

std::optional<std::vector<Event>> events_from_value(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Event> out;
  out.reserve(value.size());
  for (const json::Value& item : value) {
    std::optional<Event> e = event_from_value(item);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::vector<Event>> read_events(std::string_view text) {
  const std::optional<json::Value> v = json::parse(text, {.reject_duplicate_keys = true});
  if (!v) return std::nullopt;
  return events_from_value(*v);
}

// --- The session ----------------------------------------------------------------------------------

Remote::Remote(std::shared_ptr<corvane::platform::InputSink> sink, Clock now, Sleep sleep)
    : now_(now), sleep_(sleep), input_(std::move(sink), std::move(now), std::move(sleep)) {}

void Remote::reset_clip() {
  std::lock_guard lock(clip_mutex_);
  clip_ = ClipSeen{};
}

void Remote::begin(const RemoteRect& rect, bool control) {
  release_all();
  {
    std::lock_guard lock(armed_mutex_);
    armed_ = Armed{};
    armed_.rect = rect;
    armed_.active = true;
    armed_.control = control;
  }
  input_.reset_scroll();
  reset_clip();
}

void Remote::end() {
  release_all();
  {
    std::lock_guard lock(armed_mutex_);
    armed_ = Armed{};
  }
  input_.reset_scroll();
  reset_clip();
}

void Remote::update(const std::optional<RemoteRect>& rect, bool control, bool paused) {
  bool lost_control = false;
  {
    std::lock_guard lock(armed_mutex_);
    if (!armed_.active) return;
    const bool before = controlled(armed_);
    if (rect) armed_.rect = *rect;
    armed_.control = control;
    armed_.paused = paused;
    lost_control = before && !controlled(armed_);
  }
  if (lost_control) release_all();
}

Result<std::uint64_t> Remote::inject(std::span<const Event> events) {
  if (events.size() > kMaxBatch) return Failure{"too_many"};
  RemoteRect rect;
  {
    std::lock_guard lock(armed_mutex_);
    if (!controlled(armed_)) return kNotAllowed;
    const auto now = now_();
    // Time since the window began, never negative.
    const auto elapsed = armed_.window && now > *armed_.window ? now - *armed_.window
                                                                : std::chrono::steady_clock::duration::zero();
    if (!armed_.window || elapsed >= std::chrono::seconds(1)) {
      armed_.window = now;
      armed_.count = 0;
    }
    const std::uint64_t count = std::uint64_t{armed_.count} + events.size();
    armed_.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    if (armed_.count > kMaxPerSecond) return Failure{"rate"};
    rect = armed_.rect;
  }
  std::uint64_t handled = 0;
  for (const Event& event : events) {
    if (apply(event, rect)) ++handled;
  }
  return handled;
}

bool Remote::apply(const Event& e, const RemoteRect& rect) {
  std::optional<Pixel> position;
  if (e.x && e.y) position = Pixel{along(*e.x, rect.x, rect.width), along(*e.y, rect.y, rect.height)};

  if (e.k == "kd" || e.k == "ku") {
    if (!e.code || !valid_code(*e.code)) return true;
    const bool down = e.k == "kd";
    {
      std::lock_guard lock(armed_mutex_);
      if (down) {
        armed_.keys.insert(*e.code);
      } else {
        armed_.keys.erase(*e.code);
      }
    }
    return input_.key(*e.code, down).ok();
  }
  if (e.k == "d" || e.k == "u") {
    const unsigned button = std::min<unsigned>(e.b.value_or(0), 4);
    const bool down = e.k == "d";
    {
      std::lock_guard lock(armed_mutex_);
      if (down) {
        armed_.buttons.insert(button);
      } else {
        armed_.buttons.erase(button);
      }
    }
    return input_.button(button, down, position, rect).ok();
  }
  if (e.k == "m") {
    if (!position) return true;
    return input_.move_to(position->x, position->y, rect).ok();
  }
  if (e.k == "w") {
    // Negated in 32 bits: -(-32768) is 32768.
    return input_.scroll(-clamp16(e.dy), -clamp16(e.dx)).ok();
  }
  if (e.k == "t") {
    if (!e.text || e.text->empty()) return true;
    return input_.text(first_chars(*e.text, kMaxTypedChars)).ok();
  }
  if (e.k == "r") release_all();
  return true;
}

void Remote::release_all() {
  std::set<std::string> keys;
  std::set<unsigned> buttons;
  RemoteRect rect;
  {
    std::lock_guard lock(armed_mutex_);
    keys.swap(armed_.keys);
    buttons.swap(armed_.buttons);
    rect = armed_.rect;
  }
  for (const std::string& code : keys) (void)input_.key(code, false);
  for (unsigned button : buttons) (void)input_.button(button, false, std::nullopt, rect);
}

Status Remote::paste() {
  if (!controlled()) return kNotAllowed;
  release_all();
  sleep_(kPastePause);
  // Command-V where the peer's keys come from; Ctrl+V here.
  if (Status down = input_.key("ControlLeft", true); !down) return down;
  Status v = input_.key("KeyV", true);
  if (v) v = input_.key("KeyV", false);
  (void)input_.key("ControlLeft", false);
  return v;
}

bool Remote::controlled() const {
  std::lock_guard lock(armed_mutex_);
  return controlled(armed_);
}

bool Remote::is_active() const {
  std::lock_guard lock(armed_mutex_);
  return armed_.active;
}

bool Remote::input_ready() { return input_.ready(); }

RemoteRect Remote::rect() const {
  std::lock_guard lock(armed_mutex_);
  return armed_.rect;
}

std::set<std::string> Remote::held_keys() const {
  std::lock_guard lock(armed_mutex_);
  return armed_.keys;
}

std::set<unsigned> Remote::held_buttons() const {
  std::lock_guard lock(armed_mutex_);
  return armed_.buttons;
}

ClipSeen Remote::clip_seen() const {
  std::lock_guard lock(clip_mutex_);
  return clip_;
}

// --- The remote clipboard -------------------------------------------------------------------------

std::optional<secret::String> Remote::clip_changed(std::optional<std::uint64_t> count,
                                                   clipboard::SecretClipboard& owner) {
  if (!controlled()) {
    reset_clip();
    return std::nullopt;
  }
  std::lock_guard lock(clip_mutex_);
  if (count && clip_.primed && clip_.last_count && *clip_.last_count == *count) return std::nullopt;
  clip_.last_count = count;
  std::optional<clipboard::SecretClipboard::RemoteText> read = owner.read_for_remote();
  if (!read) {
    clip_.primed = true;
    clip_.last_digest.reset();
    return std::nullopt;
  }
  const bool was_primed = clip_.primed;
  clip_.primed = true;
  if (clip_.last_digest && *clip_.last_digest == read->digest) return std::nullopt;
  clip_.last_digest = read->digest;
  if (!was_primed) return std::nullopt;
  return std::move(read->text);
}

void Remote::clip_set(std::optional<std::uint64_t> count, const clipboard::Digest& digest) {
  std::lock_guard lock(clip_mutex_);
  clip_.last_count = count;
  clip_.last_digest = digest;
  clip_.primed = true;
}

Result<bool> apply_clipboard(Remote& remote, clipboard::SecretClipboard& owner, const Event& event) {
  if (!remote.controlled()) return kNotAllowed;
  secret::String kept;
  if (event.text) {
    text::for_each_char(*event.text, [&kept](char32_t c, std::string_view bytes) {
      if (c == '\t' || c == '\n' || c == '\r' || !text::is_control(c)) kept.append(bytes.data(), bytes.size());
      return true;
    });
  }
  if (kept.empty()) return false;
  Result<clipboard::Digest> set = owner.set_from_remote(kept.view());
  if (!set) return Failure{set.error()};
  remote.clip_set(owner.change_count(), *set);
  if (event.b == 1) {
    remote.pause(kClipboardPastePause);
    if (Status pasted = remote.paste(); !pasted) return Failure{pasted.error()};
  }
  return true;
}

Result<std::uint64_t> run_input(Remote& remote, clipboard::SecretClipboard& owner, std::span<const Event> events) {
  if (events.size() > kMaxBatch) return Failure{"too_many"};
  std::uint64_t total = 0;
  std::size_t start = 0;
  const auto send = [&](std::size_t end) -> Status {
    if (end > start) {
      Result<std::uint64_t> n = remote.inject(events.subspan(start, end - start));
      if (!n) return Failure{n.error()};
      total += *n;
    }
    return success();
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].k != "c") continue;
    if (Status sent = send(i); !sent) return Failure{sent.error()};
    start = i + 1;
    Result<bool> handled = apply_clipboard(remote, owner, events[i]);
    if (!handled) return Failure{handled.error()};
    if (*handled) ++total;
  }
  if (Status sent = send(events.size()); !sent) return Failure{sent.error()};
  return total;
}

}  // namespace corvane::remote
