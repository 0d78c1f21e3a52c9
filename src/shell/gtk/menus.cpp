/*
 * Builds GTK menus from plain item lists and carries activations back out: ordinary entries of the
 * bar and the tray call the stored handler with their id, while Quit and the editing roles are
 * answered here. A new application menu is checked, stored and then drawn, and attach() reads the
 * stored copy, so it can also serve one window by itself. The tray half writes the picture to a
 * file, builds a single indicator around it and supplies its own icon for XEmbed trays. Whether a
 * host is present is asked over D-Bus and X11, and the answer is kept for tray_present().
 */
#include "shell/gtk/menus.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <sys/stat.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/gobject.h"
#include "shell/gtk/support.h"

namespace corvane::shell::gtk {

using platform::GObjectPtr;

// The signal connection owns a heap copy of both strings, freed by its destroy notify when the
// item goes, so the caller's list may vanish once the menu is built. The Menus itself is held by
// plain pointer and must outlive the item.
void Menus::activate_calls_handler(GtkWidget* item, const char* source, const std::string& id) {
  struct Target {
    Menus* menus;
    std::string source;
    std::string id;
  };
  g_signal_connect_data(item, "activate", gcb(+[](GtkMenuItem*, gpointer data) {
                          auto* target = static_cast<Target*>(data);
                          trace(target->source + ": " + target->id);
                          // The handler is read at activation, so one set later with on_menu()
                          // also serves entries already built.
                          call_guarded(target->menus->handler_, std::string_view(target->id));
                        }),
                        new Target{this, source, id}, [](gpointer p, GClosure*) { delete static_cast<Target*>(p); },
                        GConnectFlags(0));
}

bool Menus::set_app_menu(const std::vector<Submenu>& menu) {
  for (const auto& sub : menu) {
    for (const auto& item : sub.items) {
      guint key;
      GdkModifierType mods;
      // Plain items alone are checked, because attach() replaces the accelerator of a standard
      // role with a fixed chord. The parsed key is dropped here and worked out again when the
      // entry is built.
      if (item.role == MenuItem::Role::Item && !item.accelerator.empty() &&
          !parse_chord(item.accelerator, key, mods)) {
        return false;
      }
    }
  }
  // Stored before the loop, since attach() draws from app_menu_. An empty menu passes the check
  // and makes the loop take the bars away.
  app_menu_ = menu;
  windows_.for_each([this](Window& w) {
    if (w.want_menu) attach(w);
  });
  return true;
}

void Menus::attach(Window& w) {
  // Both pointers are cleared as the old parts go, so the early return for an empty menu leaves a
  // window with neither bar nor shortcuts.
  if (w.menubar != nullptr) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  if (w.accel != nullptr) {
    // The window holds a reference of its own to the group. Dropping ours without this call would
    // leave the old shortcuts attached.
    gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accel.get());
    w.accel.reset();
  }
  if (app_menu_.empty()) return;
  w.accel.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel.get());
  GtkWidget* bar = gtk_menu_bar_new();
  struct Standard {
    const char* label;
    const char* chord;
    const char* command;  // a WebKit editing command, or null for Quit
  };
  // Fixed label, chord and command of the standard roles. Item and Separator are dealt with before
  // this is asked, so the null label is not used for them.
  auto standard = [](MenuItem::Role role) -> Standard {
    switch (role) {
      case MenuItem::Role::Quit: return {"Quit", "Ctrl+Q", nullptr};
      case MenuItem::Role::Undo: return {"Undo", "Ctrl+Z", WEBKIT_EDITING_COMMAND_UNDO};
      case MenuItem::Role::Redo: return {"Redo", "Ctrl+Shift+Z", WEBKIT_EDITING_COMMAND_REDO};
      case MenuItem::Role::Cut: return {"Cut", "Ctrl+X", WEBKIT_EDITING_COMMAND_CUT};
      case MenuItem::Role::Copy: return {"Copy", "Ctrl+C", WEBKIT_EDITING_COMMAND_COPY};
      case MenuItem::Role::Paste: return {"Paste", "Ctrl+V", WEBKIT_EDITING_COMMAND_PASTE};
      case MenuItem::Role::SelectAll: return {"Select All", "Ctrl+A", WEBKIT_EDITING_COMMAND_SELECT_ALL};
      default: return {nullptr, nullptr, nullptr};
    }
  };
  for (const auto& sub : app_menu_) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), w.accel.get());
    for (const auto& item : sub.items) {
      GtkWidget* entry = nullptr;
      // Starts as the item's own accelerator; a standard role overwrites it below, so Redo ends up
      // with Ctrl+Shift+Z whatever the item carried.
      std::string chord = item.accelerator;
      if (item.role == MenuItem::Role::Separator) {
        entry = gtk_separator_menu_item_new();
      } else if (item.role == MenuItem::Role::Item) {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        activate_calls_handler(entry, "menu", item.id);
      } else {
        Standard s = standard(item.role);
        entry = gtk_menu_item_new_with_label(s.label);
        chord = s.chord;
        if (s.command == nullptr) {
          g_signal_connect(entry, "activate", gcb(+[](GtkMenuItem*, gpointer self) {
                             trace("menu: quit");
                             static_cast<Menus*>(self)->quit_();
                           }),
                           this);
        } else {
          // Holds the window by address: the Window must stay where it is for as long as its bar
          // exists. The pair is freed together with the signal connection.
          struct Edit {
            Window* window;
            const char* command;
          };
          g_signal_connect_data(entry, "activate", gcb(+[](GtkMenuItem*, gpointer data) {
                                  auto* e = static_cast<Edit*>(data);
                                  webkit_web_view_execute_editing_command(e->window->view, e->command);
                                }),
                                new Edit{&w, s.command}, [](gpointer p, GClosure*) { delete static_cast<Edit*>(p); },
                                GConnectFlags(0));
        }
      }
      guint key;
      GdkModifierType mods;
      // An entry without a chord, or with one that does not parse, is still added, just without a
      // shortcut. GTK_ACCEL_VISIBLE shows the chord beside the label.
      if (!chord.empty() && parse_chord(chord, key, mods)) {
        gtk_widget_add_accelerator(entry, "activate", w.accel.get(), key, mods, GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // A borrowed pointer: the box takes over the new bar's floating reference, and the next attach()
  // ends the bar by destroying it. Packed without expand or fill, it takes no more room than it
  // asks for.
  w.menubar = bar;
  gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

// --- Tray -------------------------------------------------------------------------------------

namespace {

// Serves as both the file's base name and the indicator's icon name. tray_fallback() joins folder
// and name again, so the two uses must agree.
constexpr const char* kTrayIconName = "corvane-tray";

// A StatusNotifierWatcher on the session bus. Never starts a bus of its own.
bool watcher_on_bus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus == nullptr) return false;
  bool found = false;
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.StatusNotifierWatcher"}) {
    // The question goes to the bus daemon, which does not start a watcher to answer it. The call
    // blocks for up to 500 ms, so two unanswered names cost about a second; a failed call counts
    // as not found.
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      found = found || has;
    }
  }
  return found;
}

// An XEmbed tray manager owns the system-tray selection of the default screen.
bool xembed_manager() {
  GdkDisplay* display = gdk_display_get_default();
  // On a display that is not X11, such as Wayland, there is no selection to ask about, and the
  // Xlib calls below would have no connection to use.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The selection is named after the screen number: screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// The indicator takes its icon from a file: writes it as kTrayIconName into a private folder and
// answers the folder, or none.
std::optional<std::string> write_tray_icon(const Icon& icon) {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/com.tarnwick.corvane-tray";
  // A folder left by an earlier run is accepted here and examined next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat() looks at a link itself, so a link to a directory is turned down, as is a folder of
  // another user. The mode is set again afterwards because mkdir() leaves that of an existing
  // folder alone.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  ::chmod(dir.c_str(), 0700);
  // The pixbuf borrows the pixels without copying them, so the icon must outlive it. Rows are
  // packed at four bytes a pixel, 88 bytes for a width of 22; create_tray() has already matched
  // the buffer to the size.
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                               icon.width, icon.height, icon.width * 4, nullptr,
                                                               nullptr));
  const std::string file = dir + "/" + kTrayIconName + ".png";
  // The picture is written beside its final name and renamed over it, so a reader finds the old
  // file or the complete new one, not half of one.
  const std::string temp = file + ".tmp";
  ::unlink(temp.c_str());
  const bool saved = gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", nullptr, nullptr) &&
                     ::rename(temp.c_str(), file.c_str()) == 0;
  if (!saved) return std::nullopt;
  return dir;
}

// Without a StatusNotifierWatcher the indicator falls back to a GtkStatusIcon in the XEmbed tray.
// The library's own fallback shows the icon first and names it afterwards; GTK can name only an icon
// whose window is not realized, so it unrealizes and realizes the shown icon's window again while
// that window's first resize still waits for its answer, and GDK then thaws updates it never froze
// ("Gdk-CRITICAL: gdk_window_thaw_toplevel_updates" at nearly every start beside such a tray; an
// icon built hidden and shown afterwards does it too, now and then). This indicator overrides the
// fallback (the library's hook for it): the icon is made with its picture in one step, as a visible
// icon, and its window gets its class (the name) as a plain X property instead.
struct TrayIndicator {
  // GObject inheritance needs the parent as first member, so that one pointer serves as both
  // types. The class structure follows the same rule.
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent;
};

// Makes tray_indicator_get_type() and refers to tray_indicator_init and tray_indicator_class_init
// by name, so these must keep their names.
G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_init(TrayIndicator*) {}

void popup_indicator_menu(AppIndicator* indicator) {
  // Without a menu nothing happens. The null event lets GTK take the event being handled.
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the XEmbed tray's only icon

void follow_status(GtkStatusIcon* icon, AppIndicator* indicator) {
  gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

GtkStatusIcon* tray_fallback(AppIndicator* indicator) {
  // Rebuilds the path that write_tray_icon() saved to, ending in corvane-tray/corvane-tray.png;
  // both parts were given as properties at construction.
  const std::string file = std::string(app_indicator_get_icon_theme_path(indicator)) + "/" +
                           app_indicator_get_icon(indicator) + ".png";
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(file.c_str());
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    std::string name = app_indicator_get_id(indicator);
    // The fields want writable characters, hence data() of a local string. X stores the text in
    // the window's property, so the string may end with this block.
    XClassHint hint{name.data(), name.data()};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), gtk_status_icon_get_x11_window_id(icon), &hint);
  }
  gtk_status_icon_set_title(icon, app_indicator_get_title(indicator));
  gtk_status_icon_set_tooltip_text(icon, app_indicator_get_title(indicator));
  g_signal_connect(icon, "activate", gcb(+[](GtkStatusIcon*, gpointer data) {
                     popup_indicator_menu(APP_INDICATOR(data));
                   }),
                   indicator);
  g_signal_connect(icon, "popup-menu", gcb(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     popup_indicator_menu(APP_INDICATOR(data));
                   }),
                   indicator);
  // This handler sits on the indicator and not on the icon, so it would outlive the icon;
  // tray_unfallback() finds it again by its data pointer.
  g_signal_connect(indicator, "new-status", gcb(+[](AppIndicator* self, const gchar*, gpointer data) {
                     follow_status(GTK_STATUS_ICON(data), self);
                   }),
                   icon);
  // A new status icon starts visible, so only the passive state needs a step here.
  if (app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_PASSIVE) follow_status(icon, indicator);
  trace("tray: an icon in the XEmbed tray");
  return icon;
}

void tray_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  // Disconnected first, so that a later status change cannot reach an icon already released.
  g_signal_handlers_disconnect_by_data(indicator, icon);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void tray_indicator_class_init(TrayIndicatorClass* klass) {
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(klass);
  // The two hooks belong together: the second undoes the connection and drops the reference that
  // the first one made.
  indicator->fallback = tray_fallback;
  indicator->unfallback = tray_unfallback;
}

}  // namespace

bool Menus::check_tray() const {
  // Without an indicator nobody is asked, and the X11 question comes only when the bus shows no
  // watcher.
  const bool present = indicator_ != nullptr && (watcher_on_bus() || xembed_manager());
  tray_present_ = present;
  return present;
}

bool Menus::create_tray(const Icon& icon, const std::string& tooltip, const std::vector<TrayItem>& items) {
  if (indicator_ != nullptr) return check_tray();
  // Sizes of zero or less are refused before the casts, which would turn a negative number into a
  // huge one. The product is taken in size_t to avoid int overflow: 32 by 32 needs 4096 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return false;
  }
  const auto dir = write_tray_icon(icon);
  // The steps that report failure come before any widget exists, so indicator_ is still null and a
  // later call can try again.
  if (!dir) return false;

  tray_menu_ = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    activate_calls_handler(entry, "tray", item.id);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), entry);
  }
  gtk_widget_show_all(tray_menu_);
  // The category property takes text, so the enum value is turned into its nick. The class stays
  // referenced until the object has been built.
  GEnumClass* categories = G_ENUM_CLASS(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const char* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)->value_nick;
  // Built through g_object_new() and not the library's constructor function, so that the subclass
  // with its own fallback is used.
  indicator_ = APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", "com.tarnwick.corvane", "category",
                                          category, "icon-name", kTrayIconName, "icon-theme-path", dir->c_str(),
                                          nullptr));
  g_type_class_unref(categories);
  app_indicator_set_title(indicator_, tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
  // The indicator starts passive and is made active once its title and menu are in place.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Refreshes the stored answer when a watcher comes or goes, without anybody asking.
  g_signal_connect(indicator_, "connection-changed", gcb(+[](AppIndicator*, gboolean, gpointer self) {
                     static_cast<Menus*>(self)->check_tray();
                   }),
                   this);
  // False still leaves the indicator in place, so a host that appears later can show it.
  return check_tray();
}

}  // namespace corvane::shell::gtk
