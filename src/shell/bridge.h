// The command bridge between pages and the program, without the web view: admission, the shell's own
// commands, the command handler, and exactly one reply per call. The GTK shell feeds it the calls
// that arrive from web views; the fake shell feeds it the calls of tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "shell/shell.h"

namespace corvane::shell {

class Bridge {
 public:
  using Admit = std::function<std::optional<std::string>(const Invocation&)>;
  using Handler = std::function<void(Invocation, Responder)>;
  // Sends a reply to the page. Called exactly once per call, on whatever thread answered.
  using Deliver = std::function<void(Reply)>;

  // Texts of the shell's own refusals and failures.
  static constexpr const char* kNotAdmitted = "not allowed";
  static constexpr const char* kUnavailable = Responder::kUnavailable;
  static constexpr const char* kNoHandler = "no command handler";
  static constexpr const char* kInvalidArgs = "invalid arguments";
  static constexpr const char* kNoWindow = "window not found";

  void set_admit(Admit admit) { admit_ = std::move(admit); }
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  // When false, a call with no admission check installed is refused (the real shell); when true it
  // is admitted (the recording fake, for tests that only install a command handler).
  void set_admit_without_check(bool on) { admit_without_check_ = on; }

  // Routes one call: admission, then the shell's own command or the command handler. `deliver`
  // runs exactly once: with the refusal, the answer, or the call's failure word ("unavailable" unless
  // the handler named another) when the admission check or the handler threw, or when the handler
  // dropped every copy of its responder without answering. `set_content_protected` performs the
  // shell's own window command. Runs on the UI thread.
  void call(Invocation invocation, Deliver deliver,
            const std::function<bool(const std::string& label, bool on)>& set_content_protected) {
    const Responder responder(std::move(deliver));
    responder.guard([&] { route(std::move(invocation), responder, set_content_protected); });
  }

 private:
  void route(Invocation invocation, const Responder& responder,
             const std::function<bool(const std::string& label, bool on)>& set_content_protected) {
    std::optional<std::string> refusal;
    if (admit_) {
      refusal = admit_(invocation);
    } else if (!admit_without_check_) {
      refusal = kNotAdmitted;
    }
    if (refusal) {
      responder(Reply::error(std::move(*refusal)));
      return;
    }

    if (invocation.command == kSetContentProtected) {
      auto label = json::get_string(invocation.args, "label");
      auto value = json::get_bool(invocation.args, "value");
      if (!label || !value) {
        responder(Reply::error(kInvalidArgs));
      } else if (!set_content_protected(*label, *value)) {
        responder(Reply::error(kNoWindow));
      } else {
        responder(Reply::success(nullptr));
      }
      return;
    }

    if (!handler_) {
      responder(Reply::error(kNoHandler));
      return;
    }
    handler_(std::move(invocation), responder);
  }

  Admit admit_;
  Handler handler_;
  bool admit_without_check_ = false;
};

}  // namespace corvane::shell
