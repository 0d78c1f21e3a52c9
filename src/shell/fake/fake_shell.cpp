/*
 * Keeps a desktop shell in memory: windows, tray, menus, dialogs and shortcuts are plain records
 * behind mutex_, and operations on them append entries to a log that can be read back. One thread
 * owned by the object plays the UI thread and takes tasks from a queue in order. Events are
 * simulated from outside by methods that run the installed handler on that thread through run_sync
 * and hand back its answer. Commands take the same path into the bridge. Handlers and tasks run
 * with mutex_ released, so they may call back into the shell; handlers have to be installed before
 * the events that need them.
 */
#include "shell/fake/fake_shell.h"

#include <cstdlib>
#include <future>

namespace corvane::shell {

// The thread starts before the constructor body runs, but until something is posted it touches
// just the queue and the stop flag.
FakeShell::FakeShell() : ui_([this] { loop(); }) {
  // Without this the bridge answers "not allowed" as long as no admission check is installed. A
  // check set through on_admit still takes precedence.
  bridge_.set_admit_without_check(true);
  // A relative or empty HOME is ignored, leaving data_dir_ as it was initialised.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') data_dir_ = data_dir_under(home);
}

// Joining waits until the tasks already queued have run. Must not happen on the UI thread, which
// cannot join itself.
FakeShell::~FakeShell() {
  stop();
  if (ui_.joinable()) ui_.join();
}

void FakeShell::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The predicate is tested under the lock, so a task posted or a stop requested before the wait
    // begins is not missed.
    wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    // The stop flag alone does not end the loop. With three tasks queued at stop(), the wait
    // passes at once each time, all three run, and the fourth pass returns.
    if (queue_.empty()) return;  // stopped and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Tasks call methods that lock mutex_ themselves, such as record and has_window; holding it
    // here would deadlock them.
    lock.unlock();
    task();
    // Destroys the captured objects while the lock is still released, since their destructors may
    // call back into the shell or answer a pending call.
    task = nullptr;
    lock.lock();
  }
}

// The stop flag is tested and the task queued under one lock, so no task can slip in after the
// loop has drained and returned. On false the task is discarded without running.
bool FakeShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool FakeShell::is_ui_thread() const { return std::this_thread::get_id() == ui_.get_id(); }

// Takes mutex_ itself, which is why the callers first close the block holding their own lock.
void FakeShell::record(std::string op, std::string_view label, std::string arg) {
  std::lock_guard lock(mutex_);
  log_.push_back({std::move(op), std::string(label), std::move(arg)});
}

// The caller must hold mutex_, and may use the pointer only while holding it, because close erases
// the entry.
WindowState* FakeShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

// A label already in use gives false and changes and logs nothing.
bool FakeShell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(spec.label) != 0) return false;
    WindowState state;
    state.visible = spec.visible;
    // A hidden window never starts focused: visible false with focus true gives focused false.
    state.focused = spec.visible && spec.focus;
    state.keep_above = spec.keep_above;
    state.content_protected = spec.content_protected;
    state.width = spec.width;
    state.height = spec.height;
    state.x = spec.x.value_or(0);
    state.y = spec.y.value_or(0);
    windows_.emplace(spec.label, state);
    // Added under the same lock as the state, so both maps hold the same labels; close depends on
    // this.
    specs_.emplace(spec.label, spec);
  }
  record("create", spec.label, spec.url);
  return true;
}

std::optional<WindowState> FakeShell::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Generates an operation that ignores unknown labels and otherwise logs its own name, so show logs
// "show". The body may hold several statements separated by semicolons, but an unparenthesised
// comma would split it into extra macro arguments.
#define FAKE_WINDOW_OP(name, body)           \
  void FakeShell::name(std::string_view label) { \
    {                                          \
      std::lock_guard lock(mutex_);            \
      WindowState* w = find(label);            \
      if (w == nullptr) return;                \
      body;                                    \
    }                                          \
    record(#name, label);                      \
  }

// Visibility and focus are independent here: show does not focus and focus does not show, while
// hide clears both.
FAKE_WINDOW_OP(show, w->visible = true)
FAKE_WINDOW_OP(hide, w->visible = false; w->focused = false)
FAKE_WINDOW_OP(focus, w->focused = true)
FAKE_WINDOW_OP(unminimize, w->minimized = false)
#undef FAKE_WINDOW_OP

void FakeShell::close(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    // Erasing by iterator requires that the label is found, which holds because create_window
    // fills both maps together.
    specs_.erase(specs_.find(label));
  }
  // No window event is raised by closing; a test that needs one calls raise.
  record("close", label);
}

void FakeShell::set_inner_size(std::string_view label, int width, int height) {
  {
    std::lock_guard lock(mutex_);
    WindowState* w = find(label);
    if (w == nullptr) return;
    w->width = width;
    w->height = height;
  }
  // Logged as width, "x", height: 800 and 600 give "800x600".
  record("size", label, std::to_string(width) + "x" + std::to_string(height));
}

void FakeShell::set_position(std::string_view label, int x, int y) {
  {
    std::lock_guard lock(mutex_);
    WindowState* w = find(label);
    if (w == nullptr) return;
    w->x = x;
    w->y = y;
  }
  record("position", label, std::to_string(x) + "," + std::to_string(y));
}

void FakeShell::set_keep_above(std::string_view label, bool on) {
  {
    std::lock_guard lock(mutex_);
    WindowState* w = find(label);
    if (w == nullptr) return;
    w->keep_above = on;
  }
  record("keep_above", label, on ? "on" : "off");
}

// Leaves the window state untouched; the log entry is the sole trace.
void FakeShell::request_attention(std::string_view label, Attention kind) {
  if (!has_window(label)) return;
  record("attention", label, kind == Attention::Critical ? "critical" : "informational");
}

void FakeShell::set_content_protected(std::string_view label, bool on) {
  {
    std::lock_guard lock(mutex_);
    WindowState* w = find(label);
    if (w == nullptr) return;
    w->content_protected = on;
  }
  record("protect", label, on ? "on" : "off");
}

// True means the script was accepted, not that it ran. The task owns copies of the label and
// script, so it does not depend on the caller's buffers.
bool FakeShell::evaluate(std::string_view label, std::string script) {
  if (!has_window(label)) return false;
  return run_on_ui([this, label = std::string(label), script = std::move(script)]() mutable {
    // The window may have closed since the first check; its script is then dropped unlogged.
    if (has_window(label)) record("eval", label, std::move(script));
  });
}

// The completion is posted as a task of its own, so it runs behind whatever is already queued, and
// also when the window has gone by then.
bool FakeShell::evaluate_then(std::string_view label, std::string script, std::function<void()> done) {
  if (!has_window(label)) return false;
  return run_on_ui([this, label = std::string(label), script = std::move(script), done = std::move(done)]() mutable {
    if (has_window(label)) record("eval", label, std::move(script));
    (void)post(std::move(done));
  });
}

// This setter and the ones after it store the handler without taking mutex_, so installation must
// not overlap with events raised from another thread.
void FakeShell::on_window_event(std::function<bool(std::string_view, WindowEvent)> handler) {
  window_handler_ = std::move(handler);
}
void FakeShell::on_run_event(std::function<void(RunEvent)> handler) { run_handler_ = std::move(handler); }
void FakeShell::on_command(std::function<void(Invocation, Responder)> handler) {
  bridge_.set_handler(std::move(handler));
}
void FakeShell::on_admit(std::function<std::optional<std::string>(const Invocation&)> check) {
  bridge_.set_admit(std::move(check));
}
void FakeShell::on_scheme_request(std::function<SchemeResponse(const std::string&)> handler) {
  scheme_handler_ = std::move(handler);
}
void FakeShell::on_navigation(std::function<bool(std::string_view, const std::string&)> handler) {
  navigation_handler_ = std::move(handler);
}
void FakeShell::on_new_window(std::function<void(std::string_view, const std::string&)> handler) {
  new_window_handler_ = std::move(handler);
}
void FakeShell::on_download_start(std::function<std::optional<std::string>(const DownloadStart&)> handler) {
  download_start_handler_ = std::move(handler);
}
void FakeShell::on_download_end(std::function<void(const DownloadEnd&)> handler) {
  download_end_handler_ = std::move(handler);
}
void FakeShell::on_menu(std::function<void(std::string_view)> handler) { menu_handler_ = std::move(handler); }
void FakeShell::on_shortcut(std::function<void(std::string_view)> handler) { shortcut_handler_ = std::move(handler); }
void FakeShell::on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) {
  second_instance_handler_ = std::move(handler);
}

bool FakeShell::set_app_menu(const std::vector<Submenu>& menu) {
  {
    std::lock_guard lock(mutex_);
    app_menu_ = menu;
  }
  // Logs the number of submenus; the content is read through app_menu().
  record("app_menu", "", std::to_string(menu.size()));
  return true;
}

bool FakeShell::create_tray(const Icon& icon, std::string tooltip, const std::vector<TrayItem>& items) {
  (void)icon;
  {
    std::lock_guard lock(mutex_);
    tray_items_ = items;
    tray_created_ = true;
  }
  record("tray", "", std::move(tooltip));
  // False without a tray host, yet the items are kept: a later set_tray_host(true) makes the tray
  // present without creating it again.
  return tray_present();
}

bool FakeShell::tray_present() const {
  std::lock_guard lock(mutex_);
  return tray_created_ && tray_host_;
}

bool FakeShell::register_shortcut(std::string_view chord) {
  {
    std::lock_guard lock(mutex_);
    if (taken_shortcuts_.count(std::string(chord)) != 0) return false;
    // Registering the same chord twice fails the second time. Neither this refusal nor a taken
    // chord is logged.
    if (!shortcuts_.emplace(chord).second) return false;
  }
  record("register", "", std::string(chord));
  return true;
}

bool FakeShell::unregister_shortcut(std::string_view chord) {
  {
    std::lock_guard lock(mutex_);
    if (shortcuts_.erase(std::string(chord)) == 0) return false;
  }
  record("unregister", "", std::string(chord));
  return true;
}

void FakeShell::message_dialog(DialogSpec spec, std::function<void(bool)> done) {
  // done is copied rather than moved because it is still needed below when the post is refused.
  // The dialog exists once the task has run, so a test on another thread calls drain before
  // answering it.
  bool posted = post([this, spec = std::move(spec), done]() mutable {
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(std::move(spec));
      // dialogs_ keeps the history of specs, while open_dialogs_ holds the callbacks still waiting
      // for an answer.
      open_dialogs_.push_back(std::move(done));
    }
    record("dialog", "", "");
  });
  if (!posted) done(false);
}

// Answers the oldest open dialog; false when none is open.
bool FakeShell::answer_dialog(bool accepted) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(mutex_);
    if (open_dialogs_.empty()) return false;
    done = std::move(open_dialogs_.front());
    // Removed before the callback runs, so the callback can open another dialog or answer the next
    // one.
    open_dialogs_.pop_front();
  }
  run_sync([&] { done(accepted); });
  return true;
}

std::vector<DialogSpec> FakeShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

bool FakeShell::open_url(const std::string& url) {
  // Logged before the outcome is decided, so an attempt shows up even when the opener is set to
  // fail.
  record("open", "", url);
  std::lock_guard lock(mutex_);
  return opener_works_;
}

bool FakeShell::reveal(const std::string& path) {
  record("reveal", "", path);
  std::lock_guard lock(mutex_);
  return opener_works_;
}

void FakeShell::set_intercept_links(bool on) {
  std::lock_guard lock(mutex_);
  intercept_links_ = on;
}

std::optional<std::string> FakeShell::data_dir() const {
  std::lock_guard lock(mutex_);
  return data_dir_;
}

std::optional<std::string> FakeShell::downloads_dir() const {
  std::lock_guard lock(mutex_);
  return downloads_dir_;
}

std::optional<Screen> FakeShell::primary_screen() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

std::vector<Monitor> FakeShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

// Stores the code for exit_code() and leaves the process and the UI thread running; a later call
// overwrites it.
void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  record("exit", "", std::to_string(code));
}

void FakeShell::run_sync(const std::function<void()>& fn) {
  // Queuing and waiting here would never finish, because the new task could not start until the
  // current one returned.
  if (is_ui_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing by reference is sound because this frame waits until the task has set the promise.
  // When the shell has stopped, fn does not run, so raise and navigate, for example, return their
  // initial false.
  if (!post([&] {
        fn();
        done.set_value();
      })) {
    return;
  }
  future.wait();
}

// Returns once the tasks queued before it have run. A task that one of those posts lands behind
// the empty one and needs a second drain. On the UI thread it returns at once, with the queue
// untouched.
void FakeShell::drain() { run_sync([] {}); }

// Sets the flag and wakes the loop without waiting for it, and may be called repeatedly.
void FakeShell::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

std::vector<FakeShell::Op> FakeShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> FakeShell::scripts(std::string_view label) const {
  std::vector<std::string> out;
  // Walks a copy of the log, so the lock is not held during the search. Scripts of a window since
  // closed are still found.
  for (const auto& op : log()) {
    if (op.op == "eval" && op.label == label) out.push_back(op.arg);
  }
  return out;
}

std::optional<WindowSpec> FakeShell::spec(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = specs_.find(label);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

void FakeShell::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Replaces the whole state without logging or raising an event; an unknown label is ignored.
void FakeShell::set_state(std::string_view label, const WindowState& state) {
  std::lock_guard lock(mutex_);
  if (WindowState* w = find(label)) *w = state;
}

// Returns the handler's answer, false without a handler. The window itself is not changed,
// whatever the answer.
bool FakeShell::raise(std::string_view label, WindowEvent event) {
  bool prevented = false;
  run_sync([&] {
    if (window_handler_) prevented = window_handler_(label, event);
  });
  return prevented;
}

void FakeShell::on_terminate(std::function<void()> handler) { terminate_handler_ = std::move(handler); }

void FakeShell::terminate() {
  run_sync([&] {
    if (terminate_handler_) {
      terminate_handler_();
    } else {
      // This is the member exit, which records code 0, not the C library function. With a handler
      // installed, no code is recorded unless the handler does so.
      exit(0);
    }
  });
}

void FakeShell::raise(RunEvent event) {
  run_sync([&] {
    if (run_handler_) run_handler_(event);
  });
}

Reply FakeShell::invoke(Invocation invocation) {
  // Shared because the handler may keep its responder and answer from another thread after
  // run_sync has returned.
  auto reply = std::make_shared<std::promise<Reply>>();
  auto future = reply->get_future();
  run_sync([&] {
    // The promise accepts one value and throws on a second, which relies on the bridge delivering
    // exactly once.
    bridge_.call(
        std::move(invocation), [reply](Reply r) { reply->set_value(std::move(r)); },
        [this](const std::string& label, bool on) {
          // set_content_protected ignores unknown labels silently, so the check is made here;
          // false becomes the "window not found" reply.
          if (!has_window(label)) return false;
          set_content_protected(label, on);
          return true;
        });
  });
  // Blocks until the reply arrives. When invoked on the UI thread, the command must not need a
  // further UI task to answer, since this wait holds that thread.
  return future.get();
}

// Runs the handler on the calling thread, not on the UI thread.
SchemeResponse FakeShell::serve(const std::string& url) {
  if (!scheme_handler_) return SchemeResponse{404, "text/plain", {}, {}};
  return scheme_handler_(url);
}

bool FakeShell::navigate(std::string_view label, const std::string& url) {
  bool allowed = false;
  // Without a handler, navigation is refused.
  run_sync([&] { allowed = navigation_handler_ && navigation_handler_(label, url); });
  return allowed;
}

void FakeShell::request_new_window(std::string_view label, const std::string& url) {
  run_sync([&] {
    if (new_window_handler_) new_window_handler_(label, url);
  });
}

std::optional<std::string> FakeShell::start_download(const DownloadStart& download) {
  std::optional<std::string> destination;
  run_sync([&] {
    if (download_start_handler_) destination = download_start_handler_(download);
  });
  return destination;
}

void FakeShell::end_download(const DownloadEnd& download) {
  run_sync([&] {
    if (download_end_handler_) download_end_handler_(download);
  });
}

void FakeShell::choose_menu(std::string_view id) {
  run_sync([&] {
    if (menu_handler_) menu_handler_(id);
  });
}

void FakeShell::press_shortcut(std::string_view chord) {
  run_sync([&] {
    bool registered;
    {
      std::lock_guard lock(mutex_);
      // Looked up in an inner block so that the lock is released before the handler, which may
      // register or unregister chords itself.
      registered = shortcuts_.count(std::string(chord)) != 0;
    }
    if (registered && shortcut_handler_) shortcut_handler_(chord);
  });
}

void FakeShell::second_instance(std::vector<std::string> args, std::string cwd) {
  run_sync([&] {
    if (second_instance_handler_) second_instance_handler_(std::move(args), std::move(cwd));
  });
}

std::vector<Submenu> FakeShell::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::vector<TrayItem> FakeShell::tray_items() const {
  std::lock_guard lock(mutex_);
  return tray_items_;
}

std::set<std::string> FakeShell::shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

bool FakeShell::intercept_links() const {
  std::lock_guard lock(mutex_);
  return intercept_links_;
}

void FakeShell::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}

// Affects later registrations; a chord already registered stays so.
void FakeShell::set_shortcut_taken(std::string chord) {
  std::lock_guard lock(mutex_);
  taken_shortcuts_.insert(std::move(chord));
}

void FakeShell::set_opener_works(bool works) {
  std::lock_guard lock(mutex_);
  opener_works_ = works;
}

// Replaces both folders at once, including the one derived from HOME; passing none clears a
// folder.
void FakeShell::set_folders(std::optional<std::string> data, std::optional<std::string> downloads) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(data);
  downloads_dir_ = std::move(downloads);
}

void FakeShell::set_primary_screen(std::optional<Screen> screen) {
  std::lock_guard lock(mutex_);
  screen_ = std::move(screen);
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace corvane::shell
