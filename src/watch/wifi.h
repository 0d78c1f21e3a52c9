// The Wi-Fi check: is this computer joined to a Wi-Fi network, and is that network open or protected
// only by WEP? The source is the network manager's command-line client (platform tool table); without
// it, or when it fails, the computer counts as not connected.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane::wifi {

inline constexpr std::chrono::seconds kToolLimit{12};

inline constexpr std::string_view kOpenReason =
    "This Wi-Fi network is open (not encrypted). People nearby can see your traffic or imitate the network.";
inline constexpr std::string_view kWepReason = "This Wi-Fi network uses WEP, which can be broken in minutes.";

struct WifiStatus {
  bool connected = false;
  std::optional<std::string> ssid;
  std::string security;
  bool insecure = false;
  std::optional<std::string> reason;

  // {"connected","ssid","security","insecure","reason"}, absent values as null (the command reply).
  json::Ordered to_json() const;
  // The same members as a value tree (keys sorted), for page events.
  json::Value to_value() const;
  bool operator==(const WifiStatus&) const = default;
};

// A connected network's status: open when the trimmed security text is empty, "open", "none", "--" or
// holds "security_mode_none", WEP when it holds "wep" (ASCII case ignored); `security` is the trimmed
// text as given, "Open" when empty.
WifiStatus verdict(std::optional<std::string> ssid, std::string_view security);

// The network in use in the terse, escaped listing of the client ("ACTIVE:SSID:SECURITY" lines, "\"
// escaping ":" and "\"): the first line whose ACTIVE field is "yes", its SSID unescaped (empty: no
// name) and its security text. Lines that do not have exactly three fields are passed over. Not
// connected when no line is active.
WifiStatus parse_nmcli(std::string_view listing);

// Runs the client at `tool` (without a rescan, at most 12 s; killed after that) and reads its
// listing. Never fails: a missing tool, a failed run and a time-out are the not-connected status.
WifiStatus check(const std::string& tool);

// check() with the client of the tool table in force.
WifiStatus check();

}  // namespace corvane::wifi
