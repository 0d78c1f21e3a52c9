#include "shell/gtk/menus.h"

#include <gdk/gdkx.h>
#include <sys/stat.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/gobject.h"
#include "shell/gtk/support.h"

namespace corvane::shell::gtk {

using platform::GObjectPtr;

void Menus::activate_calls_handler(GtkWidget* item, const char* source, const std::string& id) {
  struct Target {
    Menus* menus;
    std::string source;
    std::string id;
  };
  g_signal_connect_data(item, "activate", gcb(+[](GtkMenuItem*, gpointer data) {
                          auto* target = static_cast<Target*>(data);
                          trace(target->source + ": " + target->id);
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
      if (item.role == MenuItem::Role::Item && !item.accelerator.empty() &&
          !parse_chord(item.accelerator, key, mods)) {
        return false;
      }
    }
  }
  app_menu_ = menu;
  windows_.for_each([this](Window& w) {
    if (w.want_menu) attach(w);
  });
  return true;
}

void Menus::attach(Window& w) {
  if (w.menubar != nullptr) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  if (w.accel != nullptr) {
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
      if (!chord.empty() && parse_chord(chord, key, mods)) {
        gtk_widget_add_accelerator(entry, "activate", w.accel.get(), key, mods, GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  w.menubar = bar;
  gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

// --- Tray -------------------------------------------------------------------------------------

namespace {

constexpr const char* kTrayIconName = "corvane-tray";

// A StatusNotifierWatcher on the session bus. Never starts a bus of its own.
bool watcher_on_bus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus == nullptr) return false;
  bool found = false;
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.StatusNotifierWatcher"}) {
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
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// The indicator takes its icon from a file: writes it as kTrayIconName into a private folder and
// answers the folder, or none.
std::optional<std::string> write_tray_icon(const Icon& icon) {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/com.tarnwick.corvane-tray";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  ::chmod(dir.c_str(), 0700);
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                               icon.width, icon.height, icon.width * 4, nullptr,
                                                               nullptr));
  const std::string file = dir + "/" + kTrayIconName + ".png";
  const std::string temp = file + ".tmp";
  ::unlink(temp.c_str());
  const bool saved = gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", nullptr, nullptr) &&
                     ::rename(temp.c_str(), file.c_str()) == 0;
  if (!saved) return std::nullopt;
  return dir;
}

}  // namespace

bool Menus::check_tray() const {
  const bool present = indicator_ != nullptr && (watcher_on_bus() || xembed_manager());
  tray_present_ = present;
  return present;
}

bool Menus::create_tray(const Icon& icon, const std::string& tooltip, const std::vector<TrayItem>& items) {
  if (indicator_ != nullptr) return check_tray();
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return false;
  }
  const auto dir = write_tray_icon(icon);
  if (!dir) return false;

  tray_menu_ = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    activate_calls_handler(entry, "tray", item.id);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), entry);
  }
  gtk_widget_show_all(tray_menu_);
  indicator_ = app_indicator_new_with_path("com.tarnwick.corvane", kTrayIconName,
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  app_indicator_set_title(indicator_, tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator_, "connection-changed", gcb(+[](AppIndicator*, gboolean, gpointer self) {
                     static_cast<Menus*>(self)->check_tray();
                   }),
                   this);
  return check_tray();
}

}  // namespace corvane::shell::gtk
