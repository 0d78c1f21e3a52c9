// Autostart: the program starts at log-in with --hidden through its LaunchAgent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::autostart {

// The running program's executable path, when it is usable in the LaunchAgent.
std::optional<std::string> executable();

// Whether a path can go into the LaunchAgent: valid UTF-8 without a line feed, carriage return or
// double quote, and without any other character that a property list cannot carry (the control
// characters other than tab, U+FFFE and U+FFFF).
bool usable_path(std::string_view path);

// The LaunchAgent text for an executable path ("&", "<" and ">" escaped, in that order).
std::string launch_agent(std::string_view executable);

namespace platform {
// Writes the LaunchAgent (enabled) or removes it; "autostart_unavailable" on any failure, and when
// HOME is not set. The autostart entry beside it goes where XDG_CONFIG_HOME says.
Status set(bool enabled);
// The same with the home folder, the executable path (none: not known) and the value of
// XDG_CONFIG_HOME (none: not set) given.
Status set(bool enabled, const std::optional<std::string>& home, const std::optional<std::string>& executable,
           const std::optional<std::string>& xdg_config_home = std::nullopt);
}  // namespace platform

}  // namespace corvane::autostart
