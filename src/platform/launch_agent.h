// Start at log-in: the per-user LaunchAgent file, and beside it the XDG autostart entry through
// which a Linux desktop session really starts the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform::launch_agent {

// $HOME/Library/LaunchAgents/com.tarnwick.corvane.plist
std::filesystem::path plist_path(const std::filesystem::path& home);
// The user's configuration folder: `xdg_config_home` (the value of XDG_CONFIG_HOME) when it is set
// and an absolute path, else $HOME/.config.
std::filesystem::path config_home(const std::filesystem::path& home, const char* xdg_config_home);
// <configuration folder>/autostart/com.tarnwick.corvane.desktop
std::filesystem::path desktop_entry_path(const std::filesystem::path& home, const char* xdg_config_home = nullptr);

// The autostart entry that runs `executable` with --hidden (the path quoted and escaped for the
// Exec key). The path holds no control characters.
std::string desktop_entry(std::string_view executable);

// Writes the LaunchAgent text and the autostart entry, creating missing folders with default
// permissions; each file is created or truncated and written (mode 0666 less the umask). False when
// a folder or a file could not be made.
bool install(const std::filesystem::path& home, const char* xdg_config_home, std::string_view plist_text,
             std::string_view executable);

// Removes both files; errors (a missing file included) are ignored.
void remove(const std::filesystem::path& home, const char* xdg_config_home);

}  // namespace corvane::platform::launch_agent
