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

#include "base/json.h"

namespace corvane::autotype {

// The captured window (an X11 window id).
using Handle = std::uint64_t;

// A token is taken at most once and only within this long after its capture.
inline constexpr std::chrono::seconds kTokenLife{120};

struct Target {
  Handle handle = 0;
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

  // Stores a new target with a fresh token, replacing any other.
  TargetInfo remember(Handle handle, std::string_view title, std::string_view app, std::optional<std::string> site);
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

}  // namespace corvane::autotype
