#include "shell/gtk/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "platform/gobject.h"
#include "shell/bridge.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/navigation.h"
#include "shell/gtk/scheme.h"
#include "shell/gtk/script_bridge.h"
#include "shell/gtk/shortcuts.h"
#include "shell/gtk/support.h"
#include "shell/gtk/windows.h"

namespace corvane::shell {

using gtk::call_guarded;
using gtk::gcb;
using gtk::parse_chord;
using gtk::trace;
using gtk::trace_on;
using gtk::Window;
using platform::GFreePtr;
using platform::GObjectPtr;

namespace {

constexpr const char* kTrayIconName = "corvane-tray";

}  // namespace

class GtkShellImpl final : public GtkShell {
 public:
  GtkShellImpl() : ui_thread_(std::this_thread::get_id()) {
    windows_.on_last_destroyed([this] {
      if (running_ && !exiting_) exit(0);
    });
  }
  ~GtkShellImpl() override;

  bool init(std::string& error);

  // --- Queue --------------------------------------------------------------------------------
  bool post(std::function<void()> task) override {
    {
      std::lock_guard lock(queue_mutex_);
      if (ended_) return false;
      queue_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    return true;
  }
  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  // --- Windows ------------------------------------------------------------------------------
  bool has_window(std::string_view label) const override { return windows_.has(label); }
  bool create_window(const WindowSpec& spec) override;
  std::optional<WindowState> window_state(std::string_view label) const override { return windows_.state(label); }
  void show(std::string_view label) override { windows_.show(label); }
  void hide(std::string_view label) override { windows_.hide(label); }
  void focus(std::string_view label) override { windows_.focus(label); }
  void unminimize(std::string_view label) override { windows_.unminimize(label); }
  void close(std::string_view label) override { windows_.close(label); }
  void set_inner_size(std::string_view label, int width, int height) override {
    windows_.set_inner_size(label, width, height);
  }
  void set_position(std::string_view label, int x, int y) override { windows_.set_position(label, x, y); }
  void set_keep_above(std::string_view label, bool on) override { windows_.set_keep_above(label, on); }
  void request_attention(std::string_view label, Attention kind) override { windows_.request_attention(label, kind); }
  void set_content_protected(std::string_view label, bool on) override { windows_.set_content_protected(label, on); }
  bool evaluate(std::string_view label, std::string script) override { return bridge_.evaluate(label, std::move(script)); }

  // --- Hooks --------------------------------------------------------------------------------
  void on_window_event(std::function<bool(std::string_view, WindowEvent)> h) override { windows_.on_event(std::move(h)); }
  void on_run_event(std::function<void(RunEvent)> h) override { run_handler_ = std::move(h); }
  void on_command(std::function<void(Invocation, Responder)> h) override { bridge_.on_command(std::move(h)); }
  void on_admit(std::function<std::optional<std::string>(const Invocation&)> c) override { bridge_.on_admit(std::move(c)); }
  void on_scheme_request(std::function<SchemeResponse(const std::string&)> h) override {
    scheme_.set_handler(std::move(h));
  }
  void on_navigation(std::function<bool(std::string_view, const std::string&)> h) override {
    navigation_.on_navigation(std::move(h));
  }
  void on_new_window(std::function<void(std::string_view, const std::string&)> h) override {
    navigation_.on_new_window(std::move(h));
  }
  void on_download_start(std::function<std::optional<std::string>(const DownloadStart&)> h) override {
    navigation_.on_download_start(std::move(h));
  }
  void on_download_end(std::function<void(const DownloadEnd&)> h) override { navigation_.on_download_end(std::move(h)); }

  // --- Menus, tray, shortcuts ---------------------------------------------------------------
  bool set_app_menu(const std::vector<Submenu>& menu) override;
  bool create_tray(const Icon& icon, std::string tooltip, const std::vector<TrayItem>& items) override;
  bool tray_present() const override;
  void on_menu(std::function<void(std::string_view)> h) override { menu_handler_ = std::move(h); }
  bool register_shortcut(std::string_view chord) override { return shortcuts_.register_shortcut(chord); }
  bool unregister_shortcut(std::string_view chord) override { return shortcuts_.unregister_shortcut(chord); }
  void on_shortcut(std::function<void(std::string_view)> h) override { shortcuts_.on_shortcut(std::move(h)); }

  // --- Dialog, opener -----------------------------------------------------------------------
  void message_dialog(DialogSpec spec, std::function<void(bool)> done) override {
    dialogs_.show(std::move(spec), std::move(done));
  }
  bool open_url(const std::string& url) override { return gtk::spawn_opener(url); }
  bool reveal(const std::string& path) override { return gtk::reveal_in_folder(path); }
  void set_intercept_links(bool on) override { navigation_.set_intercept_links(on); }

  // --- Folders, screens, instance -----------------------------------------------------------
  std::optional<std::string> data_dir() const override;
  std::optional<std::string> downloads_dir() const override;
  std::optional<Screen> primary_screen() const override;
  void on_second_instance(std::function<void(std::vector<std::string>, std::string)> h) override {
    second_instance_handler_ = std::move(h);
  }
  void attach_single_instance(std::unique_ptr<platform::SingleInstance> instance) override;

  void exit(int code) override;
  int run(std::function<bool()> setup) override;

 private:
  void drain_queue();
  void raise_run_event(RunEvent event);
  void attach_menu(Window* w);
  bool update_tray_presence();

  // WebKit and GTK callbacks.
  // Activating the menu item calls the menu handler with `id`; `source` ("menu", "tray") names it in traces.
  void activate_calls_menu_handler(GtkWidget* item, const char* source, const std::string& id);

  const std::thread::id ui_thread_;

  // The queue into the UI thread.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  int wake_fd_ = -1;
  guint wake_source_ = 0;

  WebKitWebContext* context_ = nullptr;
  gtk::Windows windows_;

  gtk::ScriptBridge bridge_{*this, windows_};
  gtk::Navigation navigation_{windows_};
  gtk::AssetScheme scheme_{*this};
  std::function<void(RunEvent)> run_handler_;
  std::function<void(std::string_view)> menu_handler_;
  std::function<void(std::vector<std::string>, std::string)> second_instance_handler_;

  std::vector<Submenu> app_menu_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  mutable std::atomic<bool> tray_present_{false};
  gtk::Shortcuts shortcuts_;

  gtk::Dialogs dialogs_{*this};
  std::unique_ptr<platform::SingleInstance> instance_;

  bool running_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::vector<guint> signal_sources_;
};

// --- Set-up -----------------------------------------------------------------------------------

std::unique_ptr<GtkShell> GtkShell::create(int* argc, char*** argv, std::string& error) {
  if (!gtk_init_check(argc, argv)) {
    error = "cannot open the display";
    return nullptr;
  }
  auto shell = std::make_unique<GtkShellImpl>();
  if (!shell->init(error)) return nullptr;
  return shell;
}

bool GtkShellImpl::init(std::string& error) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = std::string("cannot create the wake-up source: ") + std::strerror(errno);
    return false;
  }
  wake_source_ = g_unix_fd_add(
      wake_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer self) -> gboolean {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
        static_cast<GtkShellImpl*>(self)->drain_queue();
        return G_SOURCE_CONTINUE;
      },
      this);

  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!scheme_.serve(context_, error)) return false;
  navigation_.watch_downloads(context_);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          trace("signal: exit requested");
          static_cast<GtkShellImpl*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  return true;
}

GtkShellImpl::~GtkShellImpl() {
  for (guint id : signal_sources_) g_source_remove(id);
  if (wake_source_ != 0) g_source_remove(wake_source_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// --- Queue and loop ---------------------------------------------------------------------------

void GtkShellImpl::drain_queue() {
  // Runs what is queued now; tasks queued meanwhile wake the source again.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    auto task = std::move(batch.front());
    batch.pop_front();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvane: a UI task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "corvane: a UI task failed\n");
    }
  }
}

int GtkShellImpl::run(std::function<bool()> setup) {
  running_ = true;
  post([this, setup = std::move(setup)] {
    bool ok = false;
    try {
      ok = setup();
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      std::fputs("Corvane desktop failed to set up\n", stderr);
      exit(101);
    }
  });
  gtk_main();
  running_ = false;

  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  dialogs_.refuse_open();
  instance_.reset();
  return exit_code_;
}

void GtkShellImpl::raise_run_event(RunEvent event) {
  if (!run_handler_) return;
  try {
    run_handler_(event);
  } catch (...) {
  }
}

void GtkShellImpl::exit(int code) {
  if (!is_ui_thread()) {
    post([this, code] { exit(code); });
    return;
  }
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  trace("exit " + std::to_string(code));
  raise_run_event(RunEvent::ExitRequested);
  raise_run_event(RunEvent::Exit);
  if (running_) gtk_main_quit();
}

// --- Windows ----------------------------------------------------------------------------------

bool GtkShellImpl::create_window(const WindowSpec& spec) {
  if (windows_.find(spec.label) != nullptr || spec.label.empty()) return false;
  Window* w = windows_.create(spec, context_, bridge_.page_content(spec.init_scripts));
  if (w == nullptr) return false;
  navigation_.attach(w->view);
  if (w->want_menu) attach_menu(w);
  windows_.open(*w, spec);
  return true;
}

// --- Menus ------------------------------------------------------------------------------------

void GtkShellImpl::activate_calls_menu_handler(GtkWidget* item, const char* source, const std::string& id) {
  struct Target {
    GtkShellImpl* shell;
    std::string source;
    std::string id;
  };
  g_signal_connect_data(item, "activate", gcb(+[](GtkMenuItem*, gpointer data) {
                          auto* target = static_cast<Target*>(data);
                          trace(target->source + ": " + target->id);
                          call_guarded(target->shell->menu_handler_, std::string_view(target->id));
                        }),
                        new Target{this, source, id}, [](gpointer p, GClosure*) { delete static_cast<Target*>(p); },
                        GConnectFlags(0));
}

bool GtkShellImpl::set_app_menu(const std::vector<Submenu>& menu) {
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
    if (w.want_menu) attach_menu(&w);
  });
  return true;
}

void GtkShellImpl::attach_menu(Window* w) {
  if (w->menubar != nullptr) {
    gtk_widget_destroy(w->menubar);
    w->menubar = nullptr;
  }
  if (w->accel != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accel.get());
    w->accel.reset();
  }
  if (app_menu_.empty()) return;
  w->accel.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel.get());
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
    gtk_menu_set_accel_group(GTK_MENU(menu), w->accel.get());
    for (const auto& item : sub.items) {
      GtkWidget* entry = nullptr;
      std::string chord = item.accelerator;
      if (item.role == MenuItem::Role::Separator) {
        entry = gtk_separator_menu_item_new();
      } else if (item.role == MenuItem::Role::Item) {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        activate_calls_menu_handler(entry, "menu", item.id);
      } else {
        Standard s = standard(item.role);
        entry = gtk_menu_item_new_with_label(s.label);
        chord = s.chord;
        if (s.command == nullptr) {
          g_signal_connect(entry, "activate", gcb(+[](GtkMenuItem*, gpointer self) {
                             trace("menu: quit");
                             static_cast<GtkShellImpl*>(self)->exit(0);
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
                                new Edit{w, s.command}, [](gpointer p, GClosure*) { delete static_cast<Edit*>(p); },
                                GConnectFlags(0));
        }
      }
      guint key;
      GdkModifierType mods;
      if (!chord.empty() && parse_chord(chord, key, mods)) {
        gtk_widget_add_accelerator(entry, "activate", w->accel.get(), key, mods, GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  w->menubar = bar;
  gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

// --- Tray -------------------------------------------------------------------------------------

namespace {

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

}  // namespace

bool GtkShellImpl::update_tray_presence() {
  const bool present = indicator_ != nullptr && (watcher_on_bus() || xembed_manager());
  tray_present_ = present;
  return present;
}

bool GtkShellImpl::tray_present() const {
  if (is_ui_thread()) return const_cast<GtkShellImpl*>(this)->update_tray_presence();
  return tray_present_;
}

bool GtkShellImpl::create_tray(const Icon& icon, std::string tooltip, const std::vector<TrayItem>& items) {
  if (indicator_ != nullptr) return update_tray_presence();
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return false;
  }
  // The indicator takes its icon from a file: write it into a private folder.
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/com.tarnwick.corvane-tray";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  ::chmod(dir.c_str(), 0700);
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                               icon.width, icon.height, icon.width * 4, nullptr,
                                                               nullptr));
  const std::string file = dir + "/" + kTrayIconName + ".png";
  const std::string temp = file + ".tmp";
  ::unlink(temp.c_str());
  const bool saved = gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", nullptr, nullptr) &&
                     ::rename(temp.c_str(), file.c_str()) == 0;
  if (!saved) return false;

  tray_menu_ = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    activate_calls_menu_handler(entry, "tray", item.id);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), entry);
  }
  gtk_widget_show_all(tray_menu_);
  indicator_ = app_indicator_new_with_path("com.tarnwick.corvane", kTrayIconName,
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  app_indicator_set_title(indicator_, tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator_, "connection-changed", gcb(+[](AppIndicator*, gboolean, gpointer self) {
                     static_cast<GtkShellImpl*>(self)->update_tray_presence();
                   }),
                   this);
  return update_tray_presence();
}

// --- Folders, screens, single instance --------------------------------------------------------

std::optional<std::string> GtkShellImpl::data_dir() const {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return data_dir_under(home);
}

std::optional<std::string> GtkShellImpl::downloads_dir() const {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && dir[0] == '/') {
    return std::string(dir);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::string(home) + "/Downloads";
}

std::optional<Screen> GtkShellImpl::primary_screen() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Screen{area.x * scale, area.y * scale, area.width * scale, area.height * scale, static_cast<double>(scale)};
}

void GtkShellImpl::attach_single_instance(std::unique_ptr<platform::SingleInstance> instance) {
  instance_ = std::move(instance);
  if (!instance_) return;
  instance_->serve([this](platform::Handover handover) {
    post([this, handover = std::move(handover)]() mutable {
      trace("second instance");
      if (second_instance_handler_) second_instance_handler_(std::move(handover.args), std::move(handover.cwd));
    });
  });
}

}  // namespace corvane::shell
