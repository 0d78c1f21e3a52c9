// The auto-type target store: the window captured for auto-type and the short-lived token the page
// uses to type into it. At most one target exists; a new one replaces the old, and every lock road
// forgets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "browser/browser_watch.h"
#include "platform/input.h"

namespace corvane::autotype {

// The captured application: its identifier (class, else name) and the window it showed.
using Handle = browser_watch::Handle;

// A token is taken at most once and only within this long after its capture.
inline constexpr std::chrono::seconds kTokenLife{120};

struct Target {
  Handle handle;
  std::string token;  // 24 lowercase hex digits
  std::string title;  // at most 300 characters, printable
  std::string app;    // at most 120 characters, printable
  std::optional<std::string> site;
  std::chrono::steady_clock::time_point captured;
};

// What the page is told of a target.
struct TargetInfo {
  std::string token;
  std::string title;
  std::string app;
  std::optional<std::string> site;
  // {"token":..,"title":..,"app":..[,"site":..]}
  json::Ordered to_json() const;
};

class AutoType {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AutoType(Clock now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}
  AutoType(const AutoType&) = delete;
  AutoType& operator=(const AutoType&) = delete;

  // Captures the window in front and stores it as the target (remember). "accessibility_required"
  // when nothing is in front (no display, no window manager), "own_window" when it is one of this
  // program's own windows (nothing is stored then). A browser's target carries the host of its front
  // tab when that can be read.
  Result<TargetInfo> capture(const browser_watch::Desktop& desktop);
  // Stores a new target with a fresh token, replacing any other.
  TargetInfo remember(const Handle& handle, std::string_view title, std::string_view app, std::optional<std::string> site);
  // The target of exactly this token, moved out of the store; none for another token, nothing
  // stored, or a target 120 s old or older (which then stays until replaced or cleared).
  std::optional<Target> take(std::string_view token);
  // Forgets the target, so its token no longer finds it.
  void clear();

 private:
  Clock now_;
  std::mutex mutex_;
  std::optional<Target> target_;
};

// --- Steps -------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxSteps = 40;
inline constexpr std::size_t kMaxTextChars = 4096;  // Unicode scalar values
inline constexpr std::uint64_t kMaxDelayMs = 5000;

// One step of the page's list: type a text, press a key, or pause.
struct Step {
  enum class Kind { Text, Key, Delay };
  Kind kind = Kind::Text;
  secret::String text;  // Text
  std::string key;      // Key
  std::uint64_t ms = 0;  // Delay
};

// The page's list: an array of objects tagged by the text "type": "text" with the text "value", "key"
// with the text "key", "delay" with the unsigned integer "ms" (other members ignored). None when any
// entry is of another shape; the limits are validate's.
std::optional<std::vector<Step>> read_steps(const nlohmann::json& value);

// 1 to 40 steps; texts of at most 4,096 characters without control characters (U+0000-U+001F,
// U+007F-U+009F); keys exactly "tab" or "enter"; pauses of at most 5,000 ms. Else "invalid_sequence".
Status validate(const std::vector<Step>& steps);

// --- Typing ------------------------------------------------------------------------------------------

inline constexpr auto kAfterActivation = std::chrono::milliseconds(250);
inline constexpr auto kBeforeFirstStep = std::chrono::milliseconds(450);
inline constexpr auto kAfterStep = std::chrono::milliseconds(30);

// What typing reaches on the desktop.
struct Typist {
  std::function<bool(const Handle&)> is_foreground;
  // The host of the handle's front tab while it is in front.
  std::function<std::optional<std::string>(const Handle&)> current_host;
  std::function<void(const Handle&)> activate;
  // Each "accessibility_required" when the input could not be posted.
  std::function<Status(std::string_view text)> type_text;
  std::function<Status(std::string_view key)> press;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Types the steps into the target: brings it to the front when it is not (then 250 ms), waits
// 450 ms, checks a browser target's host, then before each step checks that the target is in front
// (and, for a text after the first step, the host again) and waits 30 ms after it. Answers
// validate's error, "site_changed", "target_changed" or the typist's error; steps typed stay typed.
Status perform(const Target& target, const std::vector<Step>& steps, const Typist& typist);

namespace platform {

// Types the text through the input sink in runs of at most 20 UTF-16 units, 2 ms apart; the text's
// copies are wiped. "accessibility_required" when the sink is not ready or refuses a run.
Status type_text(corvane::platform::InputSink& sink, std::string_view text,
                 const std::function<void(std::chrono::milliseconds)>& sleep);
// Return for exactly "enter", Tab for any other key, down then up.
Status press(corvane::platform::InputSink& sink, std::string_view key);
// Asks the window manager to activate the handle's window while it still shows that application,
// else the topmost window of the application; nothing for a handle without an identifier.
void activate(const Handle& handle);

// The program's typist: the X11 desktop and the given sink (none: nothing can be typed), real sleeps.
Typist typist(std::shared_ptr<corvane::platform::InputSink> sink, browser_watch::Desktop desktop);

}  // namespace platform

}  // namespace corvane::autotype
