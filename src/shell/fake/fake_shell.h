// A recording shell for tests: a real UI thread with a FIFO queue, windows as plain state, and a log
// of every window operation and evaluated script.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace corvane::shell {

class FakeShell : public Shell {
 public:
  // One entry of the log: the operation ("create", "show", "hide", "focus", "unminimize", "close",
  // "size", "position", "keep_above", "attention", "protect", "eval", "exit"), the window label and
  // an argument (the script for "eval", "critical"/"informational" for "attention", ...).
  struct Op {
    std::string op;
    std::string label;
    std::string arg;
    bool operator==(const Op&) const = default;
  };

  FakeShell();
  ~FakeShell() override;

  bool post(std::function<void()> task) override;
  bool is_ui_thread() const override;

  bool has_window(std::string_view label) const override;
  bool create_window(const WindowSpec& spec) override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void focus(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void close(std::string_view label) override;
  void set_inner_size(std::string_view label, int width, int height) override;
  void set_position(std::string_view label, int x, int y) override;
  void set_keep_above(std::string_view label, bool on) override;
  void request_attention(std::string_view label, Attention kind) override;
  void set_content_protected(std::string_view label, bool on) override;
  bool evaluate(std::string_view label, std::string script) override;

  void on_window_event(std::function<bool(std::string_view, WindowEvent)> handler) override;
  void on_run_event(std::function<void(RunEvent)> handler) override;
  void on_command(std::function<void(Invocation, Responder)> handler) override;
  void exit(int code) override;

  // --- For tests ---
  // Waits until every task queued so far has run.
  void drain();
  // Ends the event loop: later posts are refused.
  void stop();
  // Runs `fn` on the UI thread and waits for it.
  void run_sync(const std::function<void()>& fn);
  // Window operations and scripts so far, in order.
  std::vector<Op> log() const;
  std::vector<std::string> scripts(std::string_view label) const;
  void clear_log();
  // Sets a window's state directly (as the user or the window manager would).
  void set_state(std::string_view label, const WindowState& state);
  // Raises a window or run event through the installed handler (on the UI thread).
  bool raise(std::string_view label, WindowEvent event);
  void raise(RunEvent event);
  // Calls a command through the installed handler, as the bridge would, and waits for the reply.
  Reply invoke(Invocation invocation);
  std::optional<int> exit_code() const;

 private:
  void record(std::string op, std::string_view label, std::string arg = {});
  void loop();
  WindowState* find(std::string_view label);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, WindowSpec, std::less<>> specs_;
  std::vector<Op> log_;
  std::optional<int> exit_code_;
  std::function<bool(std::string_view, WindowEvent)> window_handler_;
  std::function<void(RunEvent)> run_handler_;
  std::function<void(Invocation, Responder)> command_handler_;
  std::thread ui_;
};

}  // namespace corvane::shell
