// Where web views may go: navigations, new-window requests, links handed to the opener, and
// downloads.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/gtk/windows.h"
#include "shell/shell.h"

namespace corvane::shell::gtk {

class Navigation {
 public:
  using NavigationHandler = std::function<bool(std::string_view label, const std::string& url)>;
  using NewWindowHandler = std::function<void(std::string_view label, const std::string& url)>;
  using DownloadStartHandler = std::function<std::optional<std::string>(const DownloadStart&)>;
  using DownloadEndHandler = std::function<void(const DownloadEnd&)>;

  // `windows` name the window whose view navigates or downloads.
  explicit Navigation(Windows& windows) : windows_(windows) {}
  Navigation(const Navigation&) = delete;
  Navigation& operator=(const Navigation&) = delete;

  // Without a handler only the application's own origin is allowed.
  void on_navigation(NavigationHandler handler) { navigation_handler_ = std::move(handler); }
  void on_new_window(NewWindowHandler handler) { new_window_handler_ = std::move(handler); }
  // Without a handler every download is refused.
  void on_download_start(DownloadStartHandler handler) { download_start_handler_ = std::move(handler); }
  void on_download_end(DownloadEndHandler handler) { download_end_handler_ = std::move(handler); }
  // See Shell::set_intercept_links: which clicked links go to the opener instead of the page.
  void set_intercept_links(bool on) { intercept_links_ = on; }

  // Decides the navigations of a window's web view, and refuses its new windows.
  void attach(WebKitWebView* view);
  // Follows every download that the web views of `context` start.
  void watch_downloads(WebKitWebContext* context);

 private:
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  bool intercepted_click(WebKitNavigationAction* action, bool new_window);

  Windows& windows_;
  NavigationHandler navigation_handler_;
  NewWindowHandler new_window_handler_;
  DownloadStartHandler download_start_handler_;
  DownloadEndHandler download_end_handler_;
  bool intercept_links_ = false;
};

}  // namespace corvane::shell::gtk
