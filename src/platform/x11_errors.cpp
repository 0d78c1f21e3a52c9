/*
 * Keeps a mutex-guarded list of displays; on_x_error swallows an error on a listed display by
 * returning 0 and forwards the rest to the handler saved at installation.
 */
#include "platform/x11_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace corvane::platform::x11 {

namespace {

std::mutex g_error_mutex;
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
    previous = g_previous;
  }
  // Called after the lock is released, so a previous handler that itself reaches adopt or disown
  // cannot deadlock on g_error_mutex.
  return previous != nullptr ? previous(display, error) : 0;
}

}  // namespace

void adopt(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    std::lock_guard lock(g_error_mutex);
    g_previous = previous;
  });
  std::lock_guard lock(g_error_mutex);
  g_ours.push_back(display);
}

void disown(Display* display) {
  std::lock_guard lock(g_error_mutex);
  std::erase(g_ours, display);
}

}  // namespace corvane::platform::x11
