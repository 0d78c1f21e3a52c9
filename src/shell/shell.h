// The web-view shell as the core sees it: windows found by label, one FIFO queue into the UI thread,
// scripts evaluated in pages, the command bridge and run events. The core never includes GTK or
// WebKit; src/shell/gtk/ implements this on GTK 3 + WebKitGTK and src/shell/fake/ records calls for
// tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::shell {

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

// The answer to an invocation, given exactly once: a JSON result, or an error text.
struct Reply {
  bool ok = true;
  nlohmann::json value;
  static Reply success(nlohmann::json v) { return {true, std::move(v)}; }
  static Reply error(std::string code) { return {false, std::move(code)}; }
};
using Responder = std::function<void(Reply)>;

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
  virtual void close(std::string_view label) = 0;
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

  // --- Hooks (set before the event loop runs) ---------------------------------------------------
  // Window events; for CloseRequested, answering true keeps the window open.
  virtual void on_window_event(std::function<bool(std::string_view label, WindowEvent)> handler) = 0;
  virtual void on_run_event(std::function<void(RunEvent)> handler) = 0;
  // Commands from pages that the bridge admitted; the handler answers through the responder once.
  virtual void on_command(std::function<void(Invocation, Responder)> handler) = 0;

  // Ends the event loop; the program then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace corvane::shell
