#include "shell/fake/fake_shell.h"

#include <future>

namespace corvane::shell {

FakeShell::FakeShell() : ui_([this] { loop(); }) {}

FakeShell::~FakeShell() {
  stop();
  if (ui_.joinable()) ui_.join();
}

void FakeShell::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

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

void FakeShell::record(std::string op, std::string_view label, std::string arg) {
  std::lock_guard lock(mutex_);
  log_.push_back({std::move(op), std::string(label), std::move(arg)});
}

WindowState* FakeShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

bool FakeShell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(spec.label) != 0) return false;
    WindowState state;
    state.visible = spec.visible;
    state.focused = spec.visible && spec.focus;
    state.keep_above = spec.keep_above;
    state.content_protected = spec.content_protected;
    state.width = spec.width;
    state.height = spec.height;
    state.x = spec.x.value_or(0);
    state.y = spec.y.value_or(0);
    windows_.emplace(spec.label, state);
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
    specs_.erase(specs_.find(label));
  }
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

bool FakeShell::evaluate(std::string_view label, std::string script) {
  if (!has_window(label)) return false;
  return run_on_ui([this, label = std::string(label), script = std::move(script)]() mutable {
    if (has_window(label)) record("eval", label, std::move(script));
  });
}

void FakeShell::on_window_event(std::function<bool(std::string_view, WindowEvent)> handler) {
  window_handler_ = std::move(handler);
}
void FakeShell::on_run_event(std::function<void(RunEvent)> handler) { run_handler_ = std::move(handler); }
void FakeShell::on_command(std::function<void(Invocation, Responder)> handler) {
  command_handler_ = std::move(handler);
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  record("exit", "", std::to_string(code));
}

void FakeShell::run_sync(const std::function<void()>& fn) {
  if (is_ui_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  if (!post([&] {
        fn();
        done.set_value();
      })) {
    return;
  }
  future.wait();
}

void FakeShell::drain() { run_sync([] {}); }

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
  for (const auto& op : log()) {
    if (op.op == "eval" && op.label == label) out.push_back(op.arg);
  }
  return out;
}

void FakeShell::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeShell::set_state(std::string_view label, const WindowState& state) {
  std::lock_guard lock(mutex_);
  if (WindowState* w = find(label)) *w = state;
}

bool FakeShell::raise(std::string_view label, WindowEvent event) {
  bool prevented = false;
  run_sync([&] {
    if (window_handler_) prevented = window_handler_(label, event);
  });
  return prevented;
}

void FakeShell::raise(RunEvent event) {
  run_sync([&] {
    if (run_handler_) run_handler_(event);
  });
}

Reply FakeShell::invoke(Invocation invocation) {
  auto reply = std::make_shared<std::promise<Reply>>();
  auto future = reply->get_future();
  auto answered = std::make_shared<std::once_flag>();
  run_sync([&] {
    if (!command_handler_) {
      reply->set_value(Reply::error("no command handler"));
      return;
    }
    command_handler_(std::move(invocation), [reply, answered](Reply r) {
      std::call_once(*answered, [&] { reply->set_value(std::move(r)); });
    });
  });
  return future.get();
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace corvane::shell
