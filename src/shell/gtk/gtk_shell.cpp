/*
 * Runs the GTK main loop and feeds it work from other threads through a locked queue and an
 * eventfd that wakes the loop. Window, script, scheme, navigation, menu, shortcut and dialog calls
 * are passed on to the member that does the work. Control goes from create and init, which set up
 * the wake-up source, the web context and the signals, to run, which queues the set-up and blocks
 * in gtk_main. It comes back through exit, which raises the run events and quits the loop; run
 * then refuses further posts, drops what is still queued and answers open dialogs with false.
 */
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/file_modes.h"
#include "platform/user_dirs.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/menus.h"
#include "shell/gtk/navigation.h"
#include "shell/gtk/scheme.h"
#include "shell/gtk/script_bridge.h"
#include "shell/gtk/shortcuts.h"
#include "shell/gtk/support.h"
#include "shell/gtk/windows.h"

namespace corvane::shell {

using gtk::trace;

// Ties the facilities together: each of them does one part of the Shell, and this class keeps the
// UI thread's queue, the event loop, the run events, the single instance and the folders.
class GtkShellImpl final : public GtkShell {
 public:
  // The constructing thread is taken as the UI thread, so the object must be made on the thread
  // that will call run.
  GtkShellImpl() : ui_thread_(std::this_thread::get_id()) {
    // A program without windows could not be reached again: it ends.
    windows_.on_last_destroyed([this] {
      // Windows that go while the loop is not running, before run or after gtk_main has returned,
      // ask for nothing.
      if (running_) request_end("the last window is gone");
    });
  }
  ~GtkShellImpl() override;

  bool init(std::string& error);

  // --- Queue --------------------------------------------------------------------------------
  bool post(std::function<void()> task) override {
    {
      // The flag and the queue are read under one lock, so a task is either queued before run
      // takes the leftovers or refused. Posts made before run starts are kept until the loop gets
      // to them.
      std::lock_guard lock(queue_mutex_);
      if (ended_) return false;
      queue_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    // The task is in the queue before the wake-up is written, so the reader finds it. The result
    // may be ignored: a write to a full counter fails, but the descriptor is then readable anyway.
    // Three posts before the loop comes round leave a count of 3, which one read clears and one
    // drain serves.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    return true;
  }
  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  // --- Windows ------------------------------------------------------------------------------
  bool has_window(std::string_view label) const override { return windows_.has(label); }
  // The window calls go straight to windows_ and do not pass through the queue; nothing here moves
  // them to the UI thread.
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
  bool evaluate(std::string_view label, std::string script) override {
    return bridge_.evaluate(label, std::move(script));
  }
  bool evaluate_then(std::string_view label, std::string script, std::function<void()> done) override {
    return bridge_.evaluate_then(label, std::move(script), std::move(done));
  }

  // --- Hooks --------------------------------------------------------------------------------
  void on_window_event(std::function<bool(std::string_view, WindowEvent)> h) override {
    windows_.on_event(std::move(h));
  }
  // There is one handler per hook, and a later call replaces the earlier one. The run, terminate
  // and second-instance handlers are stored without a lock, so install them on the UI thread or
  // before the loop starts.
  void on_run_event(std::function<void(RunEvent)> h) override { run_handler_ = std::move(h); }
  void on_terminate(std::function<void()> h) override { terminate_handler_ = std::move(h); }
  void on_command(std::function<void(Invocation, Responder)> h) override { bridge_.on_command(std::move(h)); }
  void on_admit(std::function<std::optional<std::string>(const Invocation&)> c) override {
    bridge_.on_admit(std::move(c));
  }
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
  void on_download_end(std::function<void(const DownloadEnd&)> h) override {
    navigation_.on_download_end(std::move(h));
  }

  // --- Menus, tray, shortcuts ---------------------------------------------------------------
  bool set_app_menu(const std::vector<Submenu>& menu) override { return menus_.set_app_menu(menu); }
  bool create_tray(const Icon& icon, std::string tooltip, const std::vector<TrayItem>& items) override {
    return menus_.create_tray(icon, tooltip, items);
  }
  // Looks again on the UI thread; elsewhere answers what the last look found.
  bool tray_present() const override { return is_ui_thread() ? menus_.check_tray() : menus_.tray_present(); }
  void on_menu(std::function<void(std::string_view)> h) override { menus_.on_menu(std::move(h)); }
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
  std::vector<Monitor> monitors() const override;
  void on_second_instance(std::function<void(std::vector<std::string>, std::string)> h) override {
    second_instance_handler_ = std::move(h);
  }
  void attach_single_instance(std::unique_ptr<platform::SingleInstance> instance) override;

  void exit(int code) override;
  int run(std::function<bool()> setup) override;

 private:
  void drain_queue();
  void raise_run_event(RunEvent event);
  // Every request to end the program (the Quit items and their accelerator, SIGTERM, SIGINT, SIGHUP,
  // the last window gone) takes this one road: the terminate handler, then the end of the loop with
  // status 0 even when the handler failed to end it.
  void request_end(const char* why);

  const std::thread::id ui_thread_;

  // The queue into the UI thread.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  // Guarded by queue_mutex_, and set once gtk_main has returned.
  bool ended_ = false;
  int wake_fd_ = -1;
  guint wake_source_ = 0;

  // Lives as long as the process: the web views of windows still open at exit keep using it.
  WebKitWebContext* context_ = nullptr;

  // The facilities. Those that need the queue reach it through the Shell interface of this object.
  gtk::Windows windows_;
  // Declaration order matters here: the bridge, navigation and menus hold references to windows_,
  // so they must be declared after it, which also has them destroyed before it.
  gtk::ScriptBridge bridge_{*this, windows_};
  gtk::AssetScheme scheme_{*this};
  gtk::Navigation navigation_{windows_};
  gtk::Menus menus_{windows_, [this] { request_end("quit requested"); }};
  gtk::Shortcuts shortcuts_;
  gtk::Dialogs dialogs_{*this};

  std::function<void(RunEvent)> run_handler_;
  std::function<void()> terminate_handler_;
  std::function<void(std::vector<std::string>, std::string)> second_instance_handler_;
  std::unique_ptr<platform::SingleInstance> instance_;

  // True from the start of run until gtk_main returns; it tells exit whether there is a loop to
  // quit.
  bool running_ = false;
  // Set by the first exit and not cleared again. The first status wins: exit(101) followed by
  // exit(0) leaves 101.
  bool exiting_ = false;
  int exit_code_ = 0;
  std::vector<guint> signal_sources_;
};

// --- Set-up -----------------------------------------------------------------------------------

std::unique_ptr<GtkShell> GtkShell::create(int* argc, char*** argv, std::string& error) {
  // The checking variant reports a missing display instead of ending the process, so the caller
  // gets the reason.
  if (!gtk_init_check(argc, argv)) {
    error = "cannot open the display";
    return nullptr;
  }
  auto shell = std::make_unique<GtkShellImpl>();
  // Returning here destroys a shell that is only partly set up; the destructor copes because the
  // descriptor starts at -1 and the source id at 0.
  if (!shell->init(error)) return nullptr;
  return shell;
}

bool GtkShellImpl::init(std::string& error) {
  // Non-blocking, so that a read on an empty counter cannot stall the UI thread; close-on-exec, so
  // that started programs do not inherit it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = std::string("cannot create the wake-up source: ") + std::strerror(errno);
    return false;
  }
  wake_source_ = g_unix_fd_add(
      wake_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer self) -> gboolean {
        // The counter is cleared before the queue is drained. The other way round, a task posted
        // between the two would have its wake-up swallowed by the read and would lie in the queue
        // until the next post.
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
        static_cast<GtkShellImpl*>(self)->drain_queue();
        return G_SOURCE_CONTINUE;
      },
      this);

  // The web engine keeps its storage and caches under the program's name; folders that an earlier
  // version left open to others are closed before it opens them (new ones follow the umask).
  for (const gchar* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    // The program name is the folder's name, so without one there is nothing to close. A failure
    // here does not stop the start.
    if (base != nullptr && g_get_prgname() != nullptr) {
      (void)platform::make_folder_private(std::filesystem::path(base) / g_get_prgname());
    }
  }
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!scheme_.serve(context_, error)) return false;
  navigation_.watch_downloads(context_);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop and not in signal context, so the terminate handler may
    // allocate, lock and use GTK. The source stays installed: a further signal after the exit has
    // begun reaches request_end, which then does nothing.
    signal_sources_.push_back(g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<GtkShellImpl*>(data)->request_end("signal: exit requested");
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  return true;
}

GtkShellImpl::~GtkShellImpl() {
  // The sources go before the descriptor is closed: their callbacks hold a pointer to this object,
  // and the loop must not poll a closed descriptor whose number may be used again.
  for (guint id : signal_sources_) g_source_remove(id);
  if (wake_source_ != 0) g_source_remove(wake_source_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// --- Queue and loop ---------------------------------------------------------------------------

void GtkShellImpl::drain_queue() {
  // Runs what is queued now; tasks queued meanwhile wake the source again.
  std::deque<std::function<void()>> batch;
  {
    // The lock covers the swap alone. Tasks run without it and may therefore call post, and a task
    // that keeps posting itself runs once per round, leaving GTK time for its own events.
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    auto task = std::move(batch.front());
    batch.pop_front();
    // An exception must not travel through GLib's C frames, and one failed task must not keep the
    // rest of the batch from running.
    try {
      task();
    } catch (...) {
      log::failed("shell", "a UI task");
    }
  }
}

int GtkShellImpl::run(std::function<bool()> setup) {
  running_ = true;
  // Set-up is queued instead of called directly so that it runs inside gtk_main: an exit called
  // from it then has a loop to quit. An exception counts as a failed set-up.
  post([this, setup = std::move(setup)] {
    bool ok = false;
    try {
      ok = setup();
    } catch (...) {
      log::failed("shell", "the program's set-up");
      ok = false;
    }
    if (!ok) {
      std::fputs("Corvane desktop failed to set up\n", stderr);
      // This is the member function, not the C library's exit: it raises the run events and lets
      // run return 101.
      exit(101);
    }
  });
  gtk_main();
  running_ = false;

  // The leftover tasks are swapped out under the lock but destroyed after it is released.
  // Destroying a task destroys what it captured, and a destructor that called post would otherwise
  // deadlock on the same mutex; now it just gets false.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  // This comes after ended_ is set, so whatever the callbacks post is refused and does not land in
  // a queue that nobody reads.
  dialogs_.refuse_open();
  // The hand-over callback points at this object, so the instance is let go while the shell is
  // still whole.
  instance_.reset();
  return exit_code_;
}

void GtkShellImpl::raise_run_event(RunEvent event) {
  if (!run_handler_) return;
  // A throwing handler must not keep exit from reaching gtk_main_quit.
  try {
    run_handler_(event);
  } catch (...) {
    log::failed("shell", "a run event handler");
  }
}

void GtkShellImpl::request_end(const char* why) {
  trace(why);
  if (exiting_) return;
  // The handler may call exit with a status of its own; the exit(0) below then finds exiting_ set
  // and changes nothing. If the handler calls exit(3), run returns 3.
  gtk::call_guarded(terminate_handler_);
  exit(0);
}

void GtkShellImpl::exit(int code) {
  // Off the UI thread this returns before the exit has happened. The hop keeps exiting_ and
  // exit_code_ on one thread, so they need no lock. After the loop has ended the post is refused,
  // and nothing is left to end.
  if (!is_ui_thread()) {
    post([this, code] { exit(code); });
    return;
  }
  if (exiting_) return;
  // Set before the handlers run, so that a handler calling exit returns at once instead of
  // recursing. Both events are delivered synchronously, ExitRequested first, while the loop is
  // still up.
  exiting_ = true;
  exit_code_ = code;
  trace("exit " + std::to_string(code));
  raise_run_event(RunEvent::ExitRequested);
  raise_run_event(RunEvent::Exit);
  // This only marks the loop as finished: the tasks left in the current batch still run before
  // gtk_main returns.
  if (running_) gtk_main_quit();
}

// --- Windows ----------------------------------------------------------------------------------

// A window's view gets the bridge's page scripts and load watch, the navigation policy and, when
// asked for, the application menu before its first page loads.
bool GtkShellImpl::create_window(const WindowSpec& spec) {
  // Labels are unique and not empty. A second request for a label in use leaves the existing
  // window as it is.
  if (windows_.find(spec.label) != nullptr || spec.label.empty()) return false;
  gtk::Window* w = windows_.create(spec, context_, bridge_.page_content(spec.init_scripts));
  if (w == nullptr) return false;
  navigation_.attach(w->view);
  bridge_.attach(*w);
  if (w->want_menu) menus_.attach(*w);
  windows_.open(*w, spec);
  return true;
}

// --- Folders, screens, single instance --------------------------------------------------------

std::optional<std::string> GtkShellImpl::data_dir() const {
  const char* home = std::getenv("HOME");
  // GLib can find the home folder in the user database when HOME is unset, but it honours HOME
  // itself, so a relative value may come back and the result is checked again.
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return data_dir_under(home);
}

// Read afresh each time, as the download guard reads it, so that the web view saves where the guard
// looks even after the user moved the folder.
std::optional<std::string> GtkShellImpl::downloads_dir() const {
  const char* home = std::getenv("HOME");
  // Unlike data_dir, this has no fallback: with HOME unset the answer is none, even where data_dir
  // still finds a folder.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return platform::user_dir("DOWNLOAD", "Downloads", home).string();
}

std::optional<Screen> GtkShellImpl::primary_screen() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // The desktop may have no monitor marked as primary; the first one then stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK reports geometry in logical pixels and Screen gets device pixels, origin included:
  // 1920x1080 at x 1920 with scale 2 becomes 3840x2160 at x 3840.
  return Screen{area.x * scale, area.y * scale, area.width * scale, area.height * scale, static_cast<double>(scale)};
}

std::vector<Monitor> GtkShellImpl::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    // Uses the same conversion to device pixels as primary_screen. GDK may know no model, and the
    // name is then empty.
    out.push_back(Monitor{model != nullptr ? model : "", area.x * scale, area.y * scale, area.width * scale,
                          area.height * scale, static_cast<double>(scale)});
  }
  return out;
}

void GtkShellImpl::attach_single_instance(std::unique_ptr<platform::SingleInstance> instance) {
  instance_ = std::move(instance);
  if (!instance_) return;
  instance_->serve([this](platform::Handover handover) {
    // The callback only posts, so the handler runs on the UI thread whichever thread the hand-over
    // arrives on. The handler is looked up when the task runs, so one installed after this call
    // still gets it. The lambda is mutable because a const capture would be copied, not moved.
    post([this, handover = std::move(handover)]() mutable {
      trace("second instance");
      if (second_instance_handler_) second_instance_handler_(std::move(handover.args), std::move(handover.cwd));
    });
  });
}

}  // namespace corvane::shell
