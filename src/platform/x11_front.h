// The active window of the X display that DISPLAY names, as the window manager announces it
// (_NET_ACTIVE_WINDOW), read over a connection of its own, opened at first use and kept; each call
// holds its one lock. Without a display or a window manager that announces one, there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The window as x11_front_window describes it, while it exists.
std::optional<FrontWindow> x11_window(std::uint64_t window);
// The window manager's client windows (_NET_CLIENT_LIST_STACKING), topmost first.
std::vector<FrontWindow> x11_stacking_windows();
// Asks the window manager to activate the window (a _NET_ACTIVE_WINDOW message from a pager-like
// source, which window managers do not refuse as focus stealing); false without a display. Whether
// it worked shows in the next x11_front_window.
bool x11_activate(std::uint64_t window);

}  // namespace corvane::platform
