// The main window, labelled "main".
#pragma once

#include <string_view>

#include "app.h"

namespace corvane::main_window {

inline constexpr std::string_view kLabel = "main";

enum class ShowMode {
  KeepSize,  // unminimise, show and focus the window at its current size
};

// On the UI thread. Does nothing when there is no main window.
void show(App& app, ShowMode mode);

}  // namespace corvane::main_window
