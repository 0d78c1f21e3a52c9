// The remote-support session: whether a session runs, whether the supporter has control, whether
// control is paused, which screen it shares, what the supporter holds, and a per-second budget of
// events. It applies the supporter's input batches through the input layer (remote/input.h) and
// releases everything held whenever control ends. It also keeps what the remote clipboard has seen,
// so that a text is offered to the supporter once and never handed back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "remote/input.h"
#include "shield/clipboard.h"

namespace corvane::remote {

// One input action of the supporter. `k` is the kind: "kd"/"ku" key down/up (`code`), "d"/"u" button
// down/up (`b`, at the position `x`, `y`), "m" pointer move, "w" wheel (`dx`, `dy` in pixels), "t"
// type `text`, "r" release everything held, "c" clipboard text (`text`; `b` 1 pastes it). Positions
// run from 0 (left, top) to 65535 (right, bottom) across the session's screen. Other kinds are
// ignored.
struct Event {
  std::string k;
  std::optional<std::uint32_t> x;
  std::optional<std::uint32_t> y;
  std::optional<std::uint8_t> b;
  std::optional<std::int32_t> dx;
  std::optional<std::int32_t> dy;
  std::optional<std::string> code;
  std::optional<std::string> text;
};

// One event from a JSON object (every key but `k` may be missing or null, unknown keys are ignored)
// or an array of exactly eight values in the order k, x, y, b, dx, dy, code, text. None for a value
// of the wrong type or out of its range.
std::optional<Event> event_from_value(const json::Value& value);
// A list of events: none when it is not an array or any event does not read.
std::optional<std::vector<Event>> events_from_value(const json::Value& value);
// The same from JSON text, where a key given twice anywhere also makes the list unreadable.
std::optional<std::vector<Event>> read_events(std::string_view text);

// The limits of one batch.
inline constexpr std::size_t kMaxBatch = 256;
inline constexpr std::uint32_t kMaxPerSecond = 1200;
inline constexpr std::size_t kMaxTypedChars = 4000;
// Before the paste keys and before a paste the supporter asked for with a clipboard text.
inline constexpr auto kPastePause = std::chrono::milliseconds(40);
inline constexpr auto kClipboardPastePause = std::chrono::milliseconds(30);

// What the remote clipboard has seen.
struct ClipSeen {
  std::optional<std::uint64_t> last_count;  // the clipboard's change count at the last look
  std::optional<clipboard::Digest> last_digest;
  bool primed = false;  // the session's first look was made
};

class Remote {
 public:
  explicit Remote(std::shared_ptr<corvane::platform::InputSink> sink, Clock now = &std::chrono::steady_clock::now,
                  Sleep sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); });
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // Starts a session on the screen, with or without control. What a session still running holds is
  // released first: those keys and buttons really went down.
  void begin(const RemoteRect& rect, bool control);
  // Changes a running session (nothing without one): the screen when given, control and pause.
  // Passing from controlled to not controlled releases everything held.
  void update(const std::optional<RemoteRect>& rect, bool control, bool paused);
  // Releases everything held; the session is inactive.
  void end();
  // Applies a batch; the count of events handled, or "too_many" (over 256), "not_allowed" (no
  // session, no control, paused) or "rate" (over 1,200 events in the current one-second window).
  // An event the sink cannot post is skipped and not counted.
  Result<std::uint64_t> inject(std::span<const Event> events);
  // Releases every held key, then every held button.
  void release_all();
  // The paste keys (Ctrl+V on this desktop); "not_allowed" unless controlled, else the keys' error.
  Status paste();
  bool controlled() const;
  bool is_active() const;
  // Whether events posted now would be delivered.
  bool input_ready();

  // The clipboard text to offer the supporter, at most once, or nothing: nothing unless controlled
  // (and the state starts afresh), nothing when the change count did not move, nothing at the first
  // look of a session, nothing for the text last seen or set.
  std::optional<secret::String> clip_changed(std::optional<std::uint64_t> count, clipboard::SecretClipboard& owner);
  // Remembers a text the supporter put on the clipboard, so that it is not offered back.
  void clip_set(std::optional<std::uint64_t> count, const clipboard::Digest& digest);

  // For tests.
  RemoteRect rect() const;
  std::set<std::string> held_keys() const;
  std::set<unsigned> held_buttons() const;
  ClipSeen clip_seen() const;
  platform::Input& input() { return input_; }

  // Waits `d` (the paste pauses).
  void pause(std::chrono::steady_clock::duration d) { sleep_(d); }

 private:
  struct Armed {
    std::optional<std::chrono::steady_clock::time_point> window;
    std::uint32_t count = 0;
    std::set<std::string> keys;
    std::set<unsigned> buttons;
    RemoteRect rect;
    bool active = false;
    bool control = false;
    bool paused = false;
  };
  static bool controlled(const Armed& a) { return a.active && a.control && !a.paused; }
  void reset_clip();
  // Applies one event; false when the sink could not post it.
  bool apply(const Event& event, const RemoteRect& rect);

  Clock now_;
  Sleep sleep_;
  platform::Input input_;
  mutable std::mutex armed_mutex_;
  Armed armed_;
  mutable std::mutex clip_mutex_;
  ClipSeen clip_;
};

// A "c" event: the supporter's text, kept to tab, line feed, carriage return and printable
// characters, goes on the clipboard and, with `b` 1, is pasted 30 ms later. True when handled, false
// when nothing was left of the text; "not_allowed" unless controlled, and the clipboard's and the
// paste's errors.
Result<bool> apply_clipboard(Remote& remote, clipboard::SecretClipboard& owner, const Event& event);

// The events of a remote_input call: the runs between "c" events go to `inject` as batches, the "c"
// events to apply_clipboard, in order; the total handled, or the first error (what was applied
// before it stays applied). "too_many" for more than 256 events, before anything is applied.
Result<std::uint64_t> run_input(Remote& remote, clipboard::SecretClipboard& owner, std::span<const Event> events);

}  // namespace corvane::remote
