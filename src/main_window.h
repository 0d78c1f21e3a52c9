// The main window, labelled "main".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app.h"

namespace corvane::main_window {

inline constexpr std::string_view kLabel = "main";

enum class ShowMode {
  KeepSize,  // unminimise, show and focus the window at its current size
};

// On the UI thread. Does nothing when there is no main window.
void show(App& app, ShowMode mode);

// Where a download named `name` (as the web view suggests it) is stored in `folder`: the name cut to
// 150 characters of a safe alphabet, trimmed of dots and spaces, and numbered " (2)" to " (999)" when
// taken. None when every numbered name is taken too: a download never replaces an existing file.
std::optional<std::filesystem::path> download_target(const std::filesystem::path& folder, std::string_view name);

}  // namespace corvane::main_window
