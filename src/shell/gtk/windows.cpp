/*
 * Keeps the shell's windows by label, from building the GTK toplevel and its web view to the last
 * event after it is gone. A window is made by create, then loaded and shown by open; GTK signals
 * find its record again through the toplevel widget and pass events to the program through raise.
 * Closing by the user or by the program ends in the "destroy" signal, and destroyed then drops the
 * record. The records in windows_ are used without a lock, while labels_ repeats their keys under
 * a mutex.
 */
#include "shell/gtk/windows.h"

#include <gdk/gdkx.h>

#include "base/log.h"
#include "shell/gtk/support.h"

namespace corvane::shell::gtk {

using platform::GObjectPtr;

namespace {

// Whether the X input focus is on `toplevel` or inside it. A key grab, such as the one behind each
// global shortcut, takes the keyboard for as long as the keys are down, and GTK then takes the
// window for inactive; the focus itself stays where it was.
bool holds_input_focus(GtkWidget* toplevel) {
  GdkWindow* gdk_window = gtk_widget_get_window(toplevel);
  GdkDisplay* gdk_display = gtk_widget_get_display(toplevel);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window) || !GDK_IS_X11_DISPLAY(gdk_display)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  const ::Window target = gdk_x11_window_get_xid(gdk_window);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // A window can vanish between two queries, and the X error for it would otherwise end the
  // program. XQueryTree waits for its reply, so the error arrives inside the trap.
  gdk_x11_display_error_trap_push(gdk_display);
  // The focus may sit on a child of the toplevel: walk up to the root.
  for (int depth = 0; depth < 16 && focus != None && focus != PointerRoot; ++depth) {
    if (focus == target) break;
    ::Window root = None;
    ::Window parent = None;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) {
      focus = None;
      break;
    }
    if (children != nullptr) XFree(children);
    // If the focus is on a child of the target, the first round moves to the parent and the second
    // stops there. Reaching the root without meeting the target leaves None, which means the focus
    // is elsewhere.
    focus = parent == root ? None : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return focus != None && focus == target;
}

}  // namespace

// Reads labels_ rather than windows_, so the answer needs nothing but the mutex. The find
// functions below take no lock and belong on the UI thread.
bool Windows::has(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return labels_.count(label) != 0;
}

// The pointer is borrowed from windows_ and ends with the window, so look the label up again after
// anything that may close it.
Window* Windows::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Window* Windows::find_view(WebKitWebView* view) const {
  for (const auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

Window* Windows::find_content(WebKitUserContentManager* content) const {
  for (const auto& [label, w] : windows_) {
    if (w->content.get() == content) return w.get();
  }
  return nullptr;
}

Window* Windows::find_toplevel(GtkWidget* toplevel) const {
  for (const auto& [label, w] : windows_) {
    if (w->window == toplevel) return w.get();
  }
  return nullptr;
}

// The visitor must not close a window: destroyed would erase the map entry that this loop stands
// on.
void Windows::for_each(const std::function<void(Window&)>& visit) {
  for (auto& [label, w] : windows_) visit(*w);
}

// The result matters for CloseRequested, where true keeps the window open. Without a handler, or
// when it throws, the answer is false and the window closes.
bool Windows::raise(const std::string& label, WindowEvent event) {
  if (!handler_) return false;
  try {
    return handler_(label, event);
  } catch (...) {
    log::failed("shell", "a window event handler");
    return false;
  }
}

// Returns a pointer that windows_ owns, or null for an empty label or one already in use. Nothing
// is loaded or shown yet, which leaves the caller room to connect to the view before open starts
// the load.
Window* Windows::create(const WindowSpec& spec, WebKitWebContext* context,
                        GObjectPtr<WebKitUserContentManager> content) {
  if (find(spec.label) != nullptr || spec.label.empty()) return nullptr;
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->label = spec.label;
  w->content_protected = spec.content_protected;
  w->want_menu = spec.app_menu;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(win);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorated);
  gtk_window_set_keep_above(win, spec.keep_above);
  w->keep_above = spec.keep_above;
  gtk_window_set_focus_on_map(win, spec.focus);
  // A window that takes no focus when shown (a toast, the remote bar) takes none when clicked either:
  // the user's typing stays where it was.
  gtk_window_set_accept_focus(win, spec.focus);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Both coordinates are needed; with only one given the window is centred.
  if (spec.x && spec.y) {
    gtk_window_move(win, *spec.x, *spec.y);
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }

  w->content = std::move(content);
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), spec.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), trace_on());
  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties instead of setters afterwards.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         w->content.get(), "settings", settings.get(), nullptr));

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(win), w->box);
  // Packed from the end, so that a widget packed at the start of the box sits above the page.
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  // A web view asks for no size at all, and GTK gives a window whose content asks for nothing a
  // natural size of 200 x 200, which wins over a smaller default size when the window is not
  // resizable (the toast's 168 points high). A one-pixel request keeps the default size in charge.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), 1, 1);

  g_signal_connect(win, "delete-event", gcb(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Windows*>(data);
                     Window* found = self->find_toplevel(widget);
                     // True keeps the window; otherwise GTK destroys it.
                     return found != nullptr && self->raise(found->label, WindowEvent::CloseRequested);
                   }),
                   this);
  // GTK may emit "destroy" more than once for a widget; after the first time the lookup finds no
  // record and nothing happens.
  g_signal_connect(win, "destroy", gcb(+[](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<Windows*>(data);
                     if (Window* found = self->find_toplevel(widget)) self->destroyed(found);
                   }),
                   this);
  g_signal_connect(win, "notify::is-active", gcb(+[](GObject* obj, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Windows*>(data);
                     Window* found = self->find_toplevel(GTK_WIDGET(obj));
                     if (found == nullptr) return;
                     const bool active = gtk_window_is_active(GTK_WINDOW(obj));
                     if (!active && holds_input_focus(GTK_WIDGET(obj))) return;  // a key grab, not a loss
                     if (active) gtk_window_set_urgency_hint(GTK_WINDOW(obj), FALSE);
                     // After a key grab the window turns active again while the record still says
                     // active, so no second Focused event is raised.
                     if (active == found->active) return;
                     found->active = active;
                     self->raise(found->label, active ? WindowEvent::Focused : WindowEvent::FocusLost);
                   }),
                   this);
  g_signal_connect(win, "window-state-event",
                   gcb(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer data) -> gboolean {
                     if (Window* found = static_cast<Windows*>(data)->find_toplevel(widget)) {
                       found->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     }
                     return FALSE;
                   }),
                   this);

  // Until this point the signal handlers above find no record for the toplevel and do nothing.
  windows_.emplace(spec.label, std::move(owned));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(spec.label);
  }
  return w;
}

void Windows::open(Window& w, const WindowSpec& spec) {
  // A full address is used as it is; "/a.html" and "a.html" both become kOrigin followed by
  // "/a.html".
  const std::string url = spec.url.find("://") != std::string::npos ? spec.url
                          : spec.url.starts_with("/")              ? std::string(kOrigin) + spec.url
                                                                   : std::string(kOrigin) + "/" + spec.url;
  webkit_web_view_load_uri(w.view, url.c_str());

  // The content is shown even when the window is to stay hidden, so that a later show needs to
  // touch only the toplevel.
  gtk_widget_show_all(w.box);
  if (spec.visible) {
    if (spec.focus) {
      gtk_window_present(GTK_WINDOW(w.window));
    } else {
      gtk_widget_show(w.window);
    }
  }
  trace("window created: " + spec.label);
}

// The record leaves both indexes before the event is raised, so a handler for Destroyed no longer
// finds the window and may create a new one under the same label. The label is copied first
// because the record that holds it is freed before its last use.
void Windows::destroyed(Window* w) {
  const std::string label = w->label;
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.get() != w) return;
  auto owned = std::move(it->second);
  windows_.erase(it);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  owned->scripts.abandon();
  owned.reset();  // lets go of the content manager and the accelerators
  trace("window destroyed: " + label);
  // Raised before the check for remaining windows: if the handler opens another one, windows_ is
  // not empty and last_destroyed_ is not called.
  raise(label, WindowEvent::Destroyed);
  // A program without windows could not be reached again.
  if (windows_.empty() && last_destroyed_) last_destroyed_();
}

// Minimized comes from the last window-state event, and keep_above and content_protected are the
// values last asked for; the rest is read from GTK at the time of the call.
std::optional<WindowState> Windows::state(std::string_view label) const {
  Window* w = find(label);
  if (w == nullptr) return std::nullopt;
  WindowState s;
  GtkWindow* win = GTK_WINDOW(w->window);
  s.visible = gtk_widget_get_visible(w->window);
  s.minimized = w->minimized;
  s.focused = gtk_window_is_active(win);
  s.keep_above = w->keep_above;
  s.content_protected = w->content_protected;
  gtk_window_get_size(win, &s.width, &s.height);
  gtk_window_get_position(win, &s.x, &s.y);
  return s;
}

void Windows::show(std::string_view label) {
  if (Window* w = find(label)) gtk_widget_show(w->window);
}

void Windows::hide(std::string_view label) {
  if (Window* w = find(label)) gtk_widget_hide(w->window);
}

void Windows::focus(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return;
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // Window managers may refuse to raise a window for a request without a real timestamp, so on X11
  // the server's current time is used in place of GDK_CURRENT_TIME.
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(GTK_WINDOW(w->window), time);
}

void Windows::unminimize(std::string_view label) {
  if (Window* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}

// Destroying the widget skips "delete-event", so the program is not asked through CloseRequested.
// The "destroy" handler runs inside this call, and pointers to the record are invalid once it
// returns.
void Windows::close(std::string_view label) {
  if (Window* w = find(label)) gtk_widget_destroy(w->window);
}

void Windows::set_inner_size(std::string_view label, int width, int height) {
  if (Window* w = find(label)) gtk_window_resize(GTK_WINDOW(w->window), width, height);
}

void Windows::set_position(std::string_view label, int x, int y) {
  if (Window* w = find(label)) gtk_window_move(GTK_WINDOW(w->window), x, y);
}

void Windows::set_keep_above(std::string_view label, bool on) {
  if (Window* w = find(label)) {
    gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    // Remembered for state, which reports the request and not what the window manager made of it.
    w->keep_above = on;
  }
}

void Windows::request_attention(std::string_view label, Attention kind) {
  Window* w = find(label);
  if (w == nullptr) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  // An active window needs no hint; for the others the "notify::is-active" handler clears it once
  // they become active.
  if (gtk_window_is_active(win)) return;
  gtk_window_set_urgency_hint(win, TRUE);
  if (kind == Attention::Informational) {
    // An informational request is brief; a critical one lasts until the window is active.
    struct Clear {
      Windows* windows;
      std::string label;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Clear*>(data);
          // The window may have closed during the second, so the timer carries its label and looks
          // it up again instead of holding a pointer to the record.
          if (Window* found = c->windows->find(c->label)) gtk_window_set_urgency_hint(GTK_WINDOW(found->window), FALSE);
          return G_SOURCE_REMOVE;
        },
        new Clear{this, w->label}, [](gpointer data) { delete static_cast<Clear*>(data); });
  }
}

// True means that the window exists and the flag was stored for state to report; no GTK or X call
// is made here.
bool Windows::set_content_protected(std::string_view label, bool on) {
  Window* w = find(label);
  if (w == nullptr) return false;
  w->content_protected = on;
  return true;
}

}  // namespace corvane::shell::gtk
