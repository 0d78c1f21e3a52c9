// The shell's windows: each a GTK toplevel holding one web view, found by its label.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/gobject.h"
#include "shell/page_scripts.h"
#include "shell/shell.h"

namespace corvane::shell::gtk {

struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // the toplevel; destroying it destroys the rest
  WebKitWebView* view = nullptr;
  platform::GObjectPtr<WebKitUserContentManager> content;  // the view's page scripts and messages
  GtkWidget* box = nullptr;      // holds the view, and the menu bar above it
  GtkWidget* menubar = nullptr;  // while the application menu is drawn
  platform::GObjectPtr<GtkAccelGroup> accel;  // the menu bar's accelerators
  bool keep_above = false;
  bool content_protected = false;
  bool minimized = false;
  bool active = false;  // as last told to the handler
  bool want_menu = false;
  PageScripts scripts;  // evaluated scripts that wait for the first page to finish loading
};

// Owns the windows; on the UI thread only, but for `has`. The facilities that connect to a window's web view
// or content manager take themselves as the handler's data and look the window up by the object
// that emitted: the view may outlive its window for a moment, and then finds no window.
class Windows {
 public:
  using EventHandler = std::function<bool(std::string_view label, WindowEvent event)>;

  Windows() = default;
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Window events; for CloseRequested, answering true keeps the window open.
  void on_event(EventHandler handler) { handler_ = std::move(handler); }
  // Runs when the last window has been destroyed.
  void on_last_destroyed(std::function<void()> done) { last_destroyed_ = std::move(done); }

  bool has(std::string_view label) const;  // thread-safe
  Window* find(std::string_view label) const;
  Window* find_view(WebKitWebView* view) const;
  Window* find_content(WebKitUserContentManager* content) const;
  void for_each(const std::function<void(Window&)>& visit);

  // Makes the window and its web view on `context`, with `content` as the view's content manager;
  // nothing is loaded or shown yet. None when the label is empty or taken.
  Window* create(const WindowSpec& spec, WebKitWebContext* context,
                 platform::GObjectPtr<WebKitUserContentManager> content);
  // Loads the spec's page (a path on the application's own origin, or a full URL) and shows the
  // window as the spec asks.
  void open(Window& w, const WindowSpec& spec);

  std::optional<WindowState> state(std::string_view label) const;
  void show(std::string_view label);
  void hide(std::string_view label);
  void focus(std::string_view label);
  void unminimize(std::string_view label);
  void close(std::string_view label);
  void set_inner_size(std::string_view label, int width, int height);
  void set_position(std::string_view label, int x, int y);
  void set_keep_above(std::string_view label, bool on);
  void request_attention(std::string_view label, Attention kind);
  // Only recorded: X11 has no protection from screen capture. False when there is no such window.
  bool set_content_protected(std::string_view label, bool on);

 private:
  Window* find_toplevel(GtkWidget* toplevel) const;
  bool raise(const std::string& label, WindowEvent event);
  void destroyed(Window* w);

  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // The labels again, for `has` from any thread.
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
  EventHandler handler_;
  std::function<void()> last_destroyed_;
};

}  // namespace corvane::shell::gtk
