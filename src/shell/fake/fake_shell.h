// A recording shell for tests: a real UI thread with a FIFO queue, windows as plain state, and a log
// of every window operation and evaluated script.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.h"
#include "shell/shell.h"

namespace corvane::shell {

class FakeShell : public Shell {
 public:
  // One entry of the log: the operation ("create", "show", "hide", "focus", "unminimize", "close",
  // "size", "position", "keep_above", "attention", "protect", "eval", "exit", and for the other
  // facilities "app_menu", "tray", "register", "unregister", "dialog", "open", "reveal"), the window
  // label and an argument (the script for "eval", "critical"/"informational" for "attention", the
  // chord for "register", the URL for "open", ...).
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
  // Records the script, then runs `done` as a task of its own.
  bool evaluate_then(std::string_view label, std::string script, std::function<void()> done) override;

  void on_window_event(std::function<bool(std::string_view, WindowEvent)> handler) override;
  void on_run_event(std::function<void(RunEvent)> handler) override;
  void on_terminate(std::function<void()> handler) override;
  void on_command(std::function<void(Invocation, Responder)> handler) override;
  void on_admit(std::function<std::optional<std::string>(const Invocation&)> check) override;
  void on_scheme_request(std::function<SchemeResponse(const std::string&)> handler) override;
  void on_navigation(std::function<bool(std::string_view, const std::string&)> handler) override;
  void on_new_window(std::function<void(std::string_view, const std::string&)> handler) override;
  void on_download_start(std::function<std::optional<std::string>(const DownloadStart&)> handler) override;
  void on_download_end(std::function<void(const DownloadEnd&)> handler) override;
  bool set_app_menu(const std::vector<Submenu>& menu) override;
  bool create_tray(const Icon& icon, std::string tooltip, const std::vector<TrayItem>& items) override;
  bool tray_present() const override;
  void on_menu(std::function<void(std::string_view)> handler) override;
  bool register_shortcut(std::string_view chord) override;
  bool unregister_shortcut(std::string_view chord) override;
  void on_shortcut(std::function<void(std::string_view)> handler) override;
  void message_dialog(DialogSpec spec, std::function<void(bool)> done) override;
  bool open_url(const std::string& url) override;
  bool reveal(const std::string& path) override;
  void set_intercept_links(bool on) override;
  std::optional<std::string> data_dir() const override;
  std::optional<std::string> downloads_dir() const override;
  std::optional<Screen> primary_screen() const override;
  std::vector<Monitor> monitors() const override;
  void on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) override;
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
  // The spec a window was created with, while it exists.
  std::optional<WindowSpec> spec(std::string_view label) const;
  void clear_log();
  // Sets a window's state directly (as the user or the window manager would).
  void set_state(std::string_view label, const WindowState& state);
  // Raises a window or run event through the installed handler (on the UI thread).
  bool raise(std::string_view label, WindowEvent event);
  void raise(RunEvent event);
  // As if the process received SIGTERM.
  void terminate();
  // Calls a command through the bridge (the admission check when one is installed, the shell's own
  // commands, then the command handler) and waits for the reply.
  Reply invoke(Invocation invocation);
  std::optional<int> exit_code() const;

  // The other facilities, as the user, the desktop or a page would drive them (on the UI thread).
  SchemeResponse serve(const std::string& url);
  bool navigate(std::string_view label, const std::string& url);  // true: allowed
  void request_new_window(std::string_view label, const std::string& url);
  std::optional<std::string> start_download(const DownloadStart& download);  // the destination
  void end_download(const DownloadEnd& download);
  void choose_menu(std::string_view id);
  void press_shortcut(std::string_view chord);
  void second_instance(std::vector<std::string> args, std::string cwd);
  // Answers the oldest open dialog; false when none is open.
  bool answer_dialog(bool accepted);
  std::vector<DialogSpec> dialogs() const;  // every dialog shown so far
  std::vector<Submenu> app_menu() const;
  std::vector<TrayItem> tray_items() const;
  std::set<std::string> shortcuts() const;  // registered chords
  bool intercept_links() const;
  // The desktop around the program.
  void set_tray_host(bool present);               // default: a tray host runs
  void set_shortcut_taken(std::string chord);      // another client holds this chord
  void set_opener_works(bool works);              // default: true
  void set_folders(std::optional<std::string> data, std::optional<std::string> downloads);
  void set_primary_screen(std::optional<Screen> screen);
  void set_monitors(std::vector<Monitor> monitors);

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
  std::function<void()> terminate_handler_;
  Bridge bridge_;
  std::function<SchemeResponse(const std::string&)> scheme_handler_;
  std::function<bool(std::string_view, const std::string&)> navigation_handler_;
  std::function<void(std::string_view, const std::string&)> new_window_handler_;
  std::function<std::optional<std::string>(const DownloadStart&)> download_start_handler_;
  std::function<void(const DownloadEnd&)> download_end_handler_;
  std::function<void(std::string_view)> menu_handler_;
  std::function<void(std::string_view)> shortcut_handler_;
  std::function<void(std::vector<std::string>, std::string)> second_instance_handler_;
  std::vector<Submenu> app_menu_;
  std::vector<TrayItem> tray_items_;
  bool tray_created_ = false;
  bool tray_host_ = true;
  std::set<std::string> shortcuts_;
  std::set<std::string> taken_shortcuts_;
  std::vector<DialogSpec> dialogs_;
  std::deque<std::function<void(bool)>> open_dialogs_;
  bool opener_works_ = true;
  bool intercept_links_ = false;
  std::optional<std::string> data_dir_;
  std::optional<std::string> downloads_dir_;
  std::optional<Screen> screen_;
  std::vector<Monitor> monitors_;
  std::thread ui_;
};

}  // namespace corvane::shell
