// The application menu, drawn as a menu bar in the windows that ask for it, and the tray icon with
// its menu. Items of both reach one menu handler by id.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/windows.h"
#include "shell/shell.h"

namespace corvane::shell::gtk {

class Menus {
 public:
  // The menu bar goes into windows of `windows`; `quit` runs for the menu's Quit item.
  Menus(Windows& windows, std::function<void()> quit) : windows_(windows), quit_(std::move(quit)) {}
  Menus(const Menus&) = delete;
  Menus& operator=(const Menus&) = delete;

  void on_menu(std::function<void(std::string_view id)> handler) { handler_ = std::move(handler); }

  // Sets the menu and draws it again in every window that asks for it. False, and nothing changes,
  // when an accelerator cannot be understood.
  bool set_app_menu(const std::vector<Submenu>& menu);
  // Draws the application menu in the window, in place of the one drawn before (none when the menu
  // is empty).
  void attach(Window& w);

  // Creates the tray icon once (later calls only look again whether it is shown). True when a tray
  // host shows it.
  bool create_tray(const Icon& icon, const std::string& tooltip, const std::vector<TrayItem>& items);
  // Looks whether the tray icon exists and a host shows it (UI thread).
  bool check_tray() const;
  // The answer of the last look (any thread).
  bool tray_present() const { return tray_present_; }

 private:
  // Activating the item calls the menu handler with `id`; `source` ("menu", "tray") names it in traces.
  void activate_calls_handler(GtkWidget* item, const char* source, const std::string& id);

  Windows& windows_;
  std::function<void()> quit_;
  std::function<void(std::string_view)> handler_;
  std::vector<Submenu> app_menu_;
  // The tray icon and its menu live as long as the process.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  mutable std::atomic<bool> tray_present_{false};
};

}  // namespace corvane::shell::gtk
