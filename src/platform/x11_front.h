// The active window of the X display that DISPLAY names, as the window manager announces it
// (_NET_ACTIVE_WINDOW), read over a connection of its own, opened at first use and kept; each call
// holds its one lock. Without a display or a window manager that announces one, there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::platform {

struct FrontWindow {
  std::uint64_t window = 0;
  // _NET_WM_PID; 0 when unset or when the window's client runs on another machine (WM_CLIENT_MACHINE).
  std::uint32_t pid = 0;
  // _NET_WM_NAME, else WM_NAME.
  std::string title;
  // WM_CLASS: its instance and class names.
  std::string instance;
  std::string klass;
};

std::optional<FrontWindow> x11_front_window();

}  // namespace corvane::platform
