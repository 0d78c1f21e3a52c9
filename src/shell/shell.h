// The web-view shell as the core sees it: windows found by label, one FIFO queue into the UI thread,
// scripts evaluated in pages, the command bridge and run events. The core never includes GTK or
// WebKit; src/shell/gtk/ implements this on GTK 3 + WebKitGTK and src/shell/fake/ records calls for
// tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace corvane::shell {

// The application's own origin: pages of the asset bundle are served under this scheme and host.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kOrigin = "corvane://localhost";

// The page side of the command bridge. Pages of the application's own origin get, before their
// own scripts run, the function
//   window.__CV_INVOKE__(command, args) -> Promise
// `command` is a command name (an application command by its bare name, a shell command as
// "plugin:<facility>|<command>"), `args` a JSON object or undefined/null. The promise resolves
// with the command's JSON result, or rejects with an Error whose message is the refusal or the
// command's error text. Pages of any other origin do not get the function, and calls made from them
// by other means are refused.
inline constexpr std::string_view kInvokeName = "__CV_INVOKE__";

// The shell's own command that switches a window's protection from screen capture. Arguments:
// `label` (text) and `value` (boolean); answers null. The flag is recorded on the window: X11 has
// no capture protection, so nothing else changes.
inline constexpr std::string_view kSetContentProtected = "plugin:window|set_content_protected";

enum class Attention { Critical, Informational };

struct WindowSpec {
  std::string label;
  std::string url;  // a path on the application's own origin, such as "/index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> x, y;  // none: centred
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool keep_above = false;
  bool focus = true;  // take focus when shown
  bool skip_taskbar = false;
  bool content_protected = false;
  bool devtools = false;
  bool app_menu = false;  // draw the application menu (set_app_menu) as a menu bar in this window
  // Scripts run at document start in the top frame, on pages of the application's own origin only.
  std::vector<std::string> init_scripts;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool keep_above = false;
  bool content_protected = false;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

enum class WindowEvent { CloseRequested, FocusLost, Focused, Destroyed };
enum class RunEvent { Reopen, ExitRequested, Exit };

// A command called from a page through the bridge.
struct Invocation {
  std::string window;   // label of the calling window
  std::string url;      // URL of the calling page
  std::string command;  // command name
  nlohmann::json args;  // JSON arguments (an object, or null when none were given)
};

// The answer of the asset scheme to one request.
struct SchemeResponse {
  int status = 200;
  std::string content_type;                                  // set as the Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, in order
  std::string body;
};

// An image in 8-bit RGBA, rows top to bottom, no padding.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One entry of a submenu of the application menu. Items with a standard role act in the shell and
// never reach the menu handler: Quit (its item and its accelerator) is a request to end, handled as
// SIGTERM is (see on_terminate), the editing roles act on the focused web view.
struct MenuItem {
  enum class Role { Item, Separator, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };
  Role role = Role::Item;
  std::string id;     // for Role::Item: what the menu handler receives
  std::string label;  // for Role::Item; standard roles carry their standard labels
  // For Role::Item: a chord such as "CmdOrCtrl+Shift+N" (CmdOrCtrl, Cmd and Command are Ctrl,
  // Option is Alt), or empty. Standard roles carry their standard accelerators.
  std::string accelerator;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// One item of the tray menu.
struct TrayItem {
  std::string id;
  std::string label;
};

// A message dialog without a parent window with two buttons: `accept` and `cancel`.
struct DialogSpec {
  std::string title;
  std::string message;
  std::string accept;
  std::string cancel;
};

// A download that is about to start.
struct DownloadStart {
  std::string window;          // label of the window whose web view started it
  std::string url;             // the download's URL
  std::string suggested_name;  // the file name the web view proposes (may be empty or not UTF-8)
};

// A download that has ended.
struct DownloadEnd {
  std::string window;
  std::string url;
  std::optional<std::string> path;  // the file's path when known (bytes, maybe not UTF-8)
  bool ok = false;
};

// The primary screen in physical pixels, with its scale factor.
struct Screen {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

// One monitor in physical pixels, with its scale factor and the name the system gives it (empty when
// it gives none).
struct Monitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

// The answer to an invocation, given exactly once: a JSON result, or an error text. Results keep the
// order of their keys: records come out in declaration order, value trees (nlohmann::json converts
// implicitly) in sorted order.
struct Reply {
  bool ok = true;
  nlohmann::ordered_json value;
  static Reply success(nlohmann::ordered_json v) { return {true, std::move(v)}; }
  static Reply error(std::string code) { return {false, std::move(code)}; }
};

// The one answer to a call from a page. Copies share it: the first answer reaches the page, later
// ones are dropped. A call that fails as a whole gets the failure word ("unavailable" unless the
// command's owner names its own): when the work guarded by guard() throws, and when the last copy
// goes without an answer (a task dropped at shutdown, a pool that refuses the job, a handler that
// forgets to answer). Thread-safe; the answer is delivered on whatever thread gives it.
class Responder {
 public:
  static constexpr const char* kUnavailable = "unavailable";

  Responder() = default;
  // Wraps the delivery of the reply to the page; it runs at most once.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Responder> && std::is_invocable_v<F&, Reply>)
  Responder(F deliver) : state_(std::make_shared<State>(std::function<void(Reply)>(std::move(deliver)))) {}

  void operator()(Reply reply) const { state_->send(std::move(reply)); }

  // Answers the failure word.
  void fail() const { state_->send(Reply::error(state_->failure())); }

  // Names the failure word of this call in place of "unavailable".
  void set_failure(std::string word) const { state_->set_failure(std::move(word)); }

  // Runs work that answers this call. Whatever it throws fails the call: the one place where an
  // escaped exception becomes the failure word.
  template <class F>
  void guard(F&& work) const noexcept {
    try {
      std::forward<F>(work)();
    } catch (...) {
      fail();
    }
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  class State {
   public:
    explicit State(std::function<void(Reply)> deliver) : deliver_(std::move(deliver)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { send(Reply::error(failure())); }

    void send(Reply reply) {
      if (sent_.exchange(true)) return;
      try {
        deliver_(std::move(reply));
      } catch (...) {
        // The page's reply channel failed; there is nobody left to tell.
        log::failed("shell", "answering a page call");
      }
      deliver_ = nullptr;
    }
    std::string failure() const {
      std::lock_guard lock(mutex_);
      return failure_;
    }
    void set_failure(std::string word) {
      std::lock_guard lock(mutex_);
      failure_ = std::move(word);
    }

   private:
    std::atomic<bool> sent_{false};
    std::function<void(Reply)> deliver_;  // touched only by the one sender
    mutable std::mutex mutex_;
    std::string failure_ = kUnavailable;
  };
  std::shared_ptr<State> state_;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- The UI thread and its queue -----------------------------------------------------------
  // Queues a task to the UI thread; tasks run one at a time in the order received. False (and the
  // task is dropped) once the event loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  virtual bool is_ui_thread() const = 0;
  // Runs the task at once on the UI thread, else queues it.
  bool run_on_ui(std::function<void()> task) {
    if (is_ui_thread()) {
      task();
      return true;
    }
    return post(std::move(task));
  }

  // --- Windows ---------------------------------------------------------------------------------
  // Thread-safe.
  virtual bool has_window(std::string_view label) const = 0;
  // The rest on the UI thread only; an operation on a label without a window does nothing.
  virtual bool create_window(const WindowSpec& spec) = 0;
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;  // destroys the window (no CloseRequested)
  virtual void set_inner_size(std::string_view label, int width, int height) = 0;
  virtual void set_position(std::string_view label, int x, int y) = 0;
  virtual void set_keep_above(std::string_view label, bool on) = 0;
  virtual void request_attention(std::string_view label, Attention kind) = 0;
  virtual void set_content_protected(std::string_view label, bool on) = 0;

  // --- Scripts ---------------------------------------------------------------------------------
  // Hands a script to the web view of the window: at once on the UI thread, queued from any other
  // thread. False when there is no such window or the event loop has ended. Nothing is learnt of
  // what the script did.
  virtual bool evaluate(std::string_view label, std::string script) = 0;
  // As evaluate; `done` then runs on the UI thread once the page has run the script, or could not
  // (the window went, the script threw). Not called when this answers false. A sender that waits for
  // it keeps only a few scripts queued in the page at a time. This default counts a script as run
  // once it has been handed over.
  virtual bool evaluate_then(std::string_view label, std::string script, std::function<void()> done) {
    return evaluate(label, std::move(script)) && post(std::move(done));
  }

  // --- Hooks (set before the event loop runs) ---------------------------------------------------
  // Window events; for CloseRequested, answering true keeps the window open.
  virtual void on_window_event(std::function<bool(std::string_view label, WindowEvent)> handler) = 0;
  virtual void on_run_event(std::function<void(RunEvent)> handler) = 0;
  // A request to end the program, on the UI thread: SIGTERM, SIGINT or SIGHUP (the session ending
  // sends one), the application menu's standard Quit item or its accelerator, the last window
  // destroyed. The handler runs first (the program's own locks and stops its servers, then calls
  // exit); the event loop then ends with status 0 even when the handler did not end it. Without a
  // handler the shell exits with status 0.
  virtual void on_terminate(std::function<void()> handler) = 0;
  // Commands from pages that the bridge admitted; the handler answers through the responder once.
  virtual void on_command(std::function<void(Invocation, Responder)> handler) = 0;

  // Commands from pages are first offered to the admission check (on the UI thread): a returned
  // text refuses the call, which then fails in the page with that text and never reaches the command
  // handler (nor the shell's own commands). Without a check the real shell refuses every call (the
  // recording fake admits every call, for tests that only install a command handler).
  virtual void on_admit(std::function<std::optional<std::string>(const Invocation&)> check) = 0;

  // --- The asset scheme ------------------------------------------------------------------------
  // Serves requests of the application's own origin. The handler gets the full request URL (for
  // example "corvane://localhost/app/desktop?x=1") and may run on any thread. Without a handler
  // every request answers 404.
  virtual void on_scheme_request(std::function<SchemeResponse(const std::string& url)> handler) = 0;

  // --- Navigation, new windows and downloads (handlers run on the UI thread) -------------------
  // A web view is about to load `url` (in its main frame or a subframe); true allows it. Without a
  // handler only the application's own origin is allowed. Navigations to "blob:" URLs never reach
  // the handler: page-made data is never shown as a page, it goes to the download hooks instead.
  virtual void on_navigation(std::function<bool(std::string_view label, const std::string& url)> handler) = 0;
  // A page asked for a new window. The shell always refuses it; the handler learns the URL.
  virtual void on_new_window(std::function<void(std::string_view label, const std::string& url)> handler) = 0;
  // A download is about to start: the handler answers the destination path (an existing file there
  // is never replaced), or none to refuse the download. Without a handler every download is refused.
  virtual void on_download_start(std::function<std::optional<std::string>(const DownloadStart&)> handler) = 0;
  virtual void on_download_end(std::function<void(const DownloadEnd&)> handler) = 0;

  // --- Application menu, tray and global shortcuts ---------------------------------------------
  // Sets the application menu (drawn in every window created with `app_menu`). False when an
  // accelerator cannot be understood. On the UI thread.
  virtual bool set_app_menu(const std::vector<Submenu>& menu) = 0;
  // Creates the tray icon with its tooltip and menu. True when a tray host really shows it (a
  // StatusNotifierWatcher on the session bus or an XEmbed tray manager on the screen). On the UI
  // thread.
  virtual bool create_tray(const Icon& icon, std::string tooltip, const std::vector<TrayItem>& items) = 0;
  // Whether the tray icon exists and a host shows it. Thread-safe.
  virtual bool tray_present() const = 0;
  // Items of the application menu and of the tray menu, by id (on the UI thread).
  virtual void on_menu(std::function<void(std::string_view id)> handler) = 0;
  // System-wide shortcuts, as chords such as "Ctrl+Shift+Space" or "Ctrl+Alt+Shift+L" (Ctrl, Alt,
  // Shift, Super and one key). True when the chord was registered (unregistered): a chord held by
  // another client cannot be registered. The handler runs on the UI thread on key press only.
  virtual bool register_shortcut(std::string_view chord) = 0;
  virtual bool unregister_shortcut(std::string_view chord) = 0;
  virtual void on_shortcut(std::function<void(std::string_view chord)> handler) = 0;

  // --- Dialog and opener ----------------------------------------------------------------------
  // Shows a message dialog; `done` gets true for the accept button, false for the other button or
  // a closed dialog, exactly once. From any thread; no nested event loop. When the event loop has
  // ended, `done(false)` runs at once on the calling thread.
  virtual void message_dialog(DialogSpec spec, std::function<void(bool accepted)> done) = 0;
  // Hands a URL to the desktop's default handler (the opener program, run without a shell and not
  // waited for). False when it could not be started.
  virtual bool open_url(const std::string& url) = 0;
  // Shows a file selected in the file manager, else opens the folder that holds it; false when
  // neither worked.
  virtual bool reveal(const std::string& path) = 0;
  // When on, a click with the main button and without Alt or Super on a link whose target is
  // "_blank", or on any link while Ctrl or Shift is held, to an http, https, mailto or tel address is
  // not followed by the page but opened with `open_url` (http and https only with a host and without
  // a user name or password).
  virtual void set_intercept_links(bool on) = 0;

  // --- Folders and screens --------------------------------------------------------------------
  // The one folder for configuration and data: $HOME/Library/Application Support/com.tarnwick.corvane.
  virtual std::optional<std::string> data_dir() const = 0;
  // The user's Downloads folder.
  virtual std::optional<std::string> downloads_dir() const = 0;
  virtual std::optional<Screen> primary_screen() const = 0;
  // Every monitor, in the system's order. On the UI thread.
  virtual std::vector<Monitor> monitors() const = 0;

  // --- Single instance ------------------------------------------------------------------------
  // A second start of the program handed over its arguments and working folder (on the UI thread).
  virtual void on_second_instance(
      std::function<void(std::vector<std::string> args, std::string cwd)> handler) = 0;

  // Ends the event loop after the run events ExitRequested and Exit; the program then exits with
  // `code`. A request to end (see on_terminate) ends here with status 0 once its handler ran.
  virtual void exit(int code) = 0;
};

// The data folder under a home folder.
inline std::string data_dir_under(std::string_view home) {
  std::string dir(home);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/Library/Application Support/com.tarnwick.corvane";
}

}  // namespace corvane::shell
