// The environment watcher: whether the screen is shared or recorded (the sharing flag, the page
// event "corvane:screen-share"), whether notes holding secrets could be seen when sharing starts,
// and whether the Wi-Fi network in use is unsafe. It stores nothing but what one pass tells the next.
//
// The watcher is a pass function over private state with its clock, settings, sources and recorders
// injected; the thread only waits and calls it (run), so tests drive passes without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/service.h"
#include "settings/settings.h"
#include "shield/shield.h"
#include "watch/sticky.h"
#include "watch/wifi.h"

namespace corvane::environment {

inline constexpr std::string_view kShareEvent = "corvane:screen-share";
inline constexpr std::chrono::seconds kInterval{12};
inline constexpr service::Plan kPlan{"cv-shield-env", "environment-watch", std::chrono::seconds(5), kInterval};
inline constexpr std::chrono::seconds kWifiInterval{120};

inline constexpr std::string_view kNotesAlertTitle = "Passwords in your notes could be seen";
inline constexpr std::string_view kWifiWarningTitle = "Unsafe Wi-Fi network";

using Clock = std::chrono::steady_clock;

// What one pass leaves for the next.
struct State {
  std::optional<Clock::time_point> last_wifi;
  // The unsafe network last reported ("" for one without a name).
  std::optional<std::string> reported_network;
};

struct Sources {
  std::function<std::vector<std::string>()> processes;
  std::function<sticky::StickyReport()> notes;
  std::function<wifi::WifiStatus()> wifi;
};

// The production sources: the running processes, the notes scan of $HOME, the Wi-Fi check.
Sources system_sources();

struct Reports {
  // The detail of "corvane:screen-share" (keys sorted).
  std::function<void(json::Value detail)> share;
  // Exposed notes get the alert window, an unsafe network the corner notice.
  shield::Reports shield;
};

// One pass at `now` with the effective settings. With presentationAuto, stickyScan and
// blockCopyWhileSharing all off the flag is cleared silently and no process is listed. Otherwise the
// flag takes the detection's answer; a change raises the share event, and sharing that starts with
// stickyScan on runs the notes scan, whose exposed notes raise a shield event and an alert. With
// wifiCheck on, the network is checked on the first pass and then once 120 s have passed; an unsafe
// network is reported once, until a check finds none or another unsafe network was reported.
void pass(State& state, const settings::Settings& settings, std::atomic<bool>& sharing, Clock::time_point now,
          const Sources& sources, const Reports& reports);

// The notice texts of exposed notes: the distinct locations of the findings, in byte order, joined
// with ", ".
std::string locations(const std::vector<sticky::NoteFinding>& findings);

// Whether any of presentationAuto, stickyScan, blockCopyWhileSharing and wifiCheck is on.
bool watching(const settings::Settings& settings);

struct Loop {
  // The effective settings and the application's sharing flag, read at every pass.
  struct Shared {
    settings::Settings settings;
    std::atomic<bool>* sharing;
  };
  std::function<Shared()> shared;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  service::Waits waits;
  Sources sources;
  Reports reports;
};

// The thread's body: waits 5 s, then makes a pass every 12 s until a wait is stopped. Switched off
// (watching answers false) it lowers the flag and waits until the settings change. A pass that
// throws leaves a log line and the loop goes on.
void run(const Loop& loop);

}  // namespace corvane::environment
