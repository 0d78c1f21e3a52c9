// The alert and toast windows: the cleaned alert payload, showing it, and the two commands the page
// in those windows calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.h"

namespace corvane::alerts {

inline constexpr std::string_view kAlertLabel = "alert";
inline constexpr std::string_view kToastLabel = "toast";
inline constexpr std::chrono::seconds kToastLifetime{12};

// The payload of an alert object: level, title, detail, site and action cleaned and capped, and the
// time it was made. `now_ms` is the wall clock in milliseconds since the Unix epoch.
nlohmann::json alert_payload(const nlohmann::json& alert, std::uint64_t now_ms);
nlohmann::json alert_payload(const nlohmann::json& alert);

// From any thread. Shows the payload in the alert window: as an event into the open window (brought
// to the front), or in a new window. Nothing when the title comes out empty.
void show_alert(App& app, const nlohmann::json& alert);

// Runs `fire` once `delay` has passed (on another thread).
using Scheduler = std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> fire)>;

// From any thread. Shows the payload in the toast window at the lower right of the primary screen,
// without taking the focus, and closes the window 12 s after the latest toast. `schedule` defaults to
// the runtime's timers.
void show_toast(App& app, const nlohmann::json& alert, Scheduler schedule = nullptr);

// Where a new toast window goes, in logical points, for the primary screen (none: unknown).
struct Point {
  int x;
  int y;
  bool operator==(const Point&) const = default;
};
Point toast_position(const std::optional<shell::Screen>& screen);

// Commands of the alert and toast windows; `window` is the calling window's label. Both answer null.
void alert_dismiss(App& app, std::string_view window);
void alert_open_main(App& app, std::string_view window);

}  // namespace corvane::alerts
