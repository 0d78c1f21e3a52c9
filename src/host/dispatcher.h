// The command dispatcher: the one handler of admitted page calls. It recognises the command by its
// exact name, reads the command's JSON arguments strictly, runs the command quickly on the UI thread
// (Sync), as a task of the runtime (Task) or as a task whose work runs in the blocking pool
// (Blocking), and answers every call it takes over exactly once.
//
// Every command is one row: its name, mode, failure word, the windows that may call it, and its body
// (the parameters and the function that does the work). The program's rows are in app/commands.cpp:
//
//   command("ssh_agent_reply", Mode::Sync, args(text("id"), boolean("allow"), u64("rememberMinutes")),
//           [](const Call& call, std::string id, bool allow, std::uint64_t minutes) { ...; }),
//   command("lock_screen", Mode::Blocking, args(), ...).failing_with("unsupported"),
//   command("wifi_status", Mode::Blocking),  // the program does not have its work yet
//
// A body returns nothing (answered null), a JSON value, or a shell::Reply (a value or a failure
// code). A body that throws is answered with the command's failure word.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/app.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/shell.h"

namespace corvane::dispatcher {

enum class Mode {
  Sync,      // answered on the UI thread before the handler returns
  Task,      // run as a task of the asynchronous runtime
  Blocking,  // a task that runs the command's work in the blocking pool
};

// What every command knows of its call besides its JSON arguments.
struct Call {
  App app;
  std::string command;
  std::string window;  // label of the calling window, from the shell, never from the page
};

using shell::Reply;

// --- Windows --------------------------------------------------------------------------------------

// The labels of the windows that may call a command. Rows point at one of these sets; the capability
// map grants each set to its windows.
using Windows = std::span<const std::string_view>;
inline constexpr std::string_view kMainWindow[] = {"main"};
inline constexpr std::string_view kAlertWindows[] = {"alert", "toast"};
inline constexpr std::string_view kRemoteBarWindow[] = {"remote-bar"};

// --- Arguments ------------------------------------------------------------------------------------

// Why an argument was refused, in the shell's words.
struct Complaint {
  std::string text;
};

// One JSON parameter: its key and the reader of its member (null when the member is missing).
template <class T>
struct Param {
  using type = T;
  std::string key;
  std::function<std::variant<T, Complaint>(const json::Value* member)> read;
};

namespace detail {
Complaint missing();
Complaint wrong_kind(std::string_view expected, const json::Value& found);
}  // namespace detail

Param<std::string> text(std::string key);
Param<bool> boolean(std::string key);
Param<std::uint64_t> u64(std::string key);
Param<std::size_t> unsigned_size(std::string key);
Param<json::Value> any(std::string key);  // any value, null included, but the member must be present
Param<std::vector<std::string>> text_list(std::string key);

// A parameter read by its owner's record reader; `what` names the record in complaints
// ("a settings record").
template <class T>
Param<T> record(std::string key, std::string what, std::function<std::optional<T>(const json::Value&)> reader) {
  return {std::move(key), [what = std::move(what), reader = std::move(reader)](
                              const json::Value* member) -> std::variant<T, Complaint> {
            if (member == nullptr) return detail::missing();
            if (std::optional<T> v = reader(*member)) return std::move(*v);
            return detail::wrong_kind(what, *member);
          }};
}

// Absent when the member is missing or null; otherwise read as the inner parameter.
template <class T>
Param<std::optional<T>> optional(Param<T> inner) {
  return {inner.key, [read = std::move(inner.read)](const json::Value* member) -> std::variant<std::optional<T>, Complaint> {
            if (member == nullptr || member->is_null()) return std::optional<T>{};
            auto v = read(member);
            if (auto* c = std::get_if<Complaint>(&v)) return std::move(*c);
            return std::optional<T>(std::move(std::get<T>(v)));
          }};
}

template <class... T>
std::tuple<Param<T>...> args(Param<T>... params) {
  return {std::move(params)...};
}

// The shell's message for an argument that was refused.
std::string argument_message(std::string_view command, std::string_view key, const Complaint& complaint);

// The shell's message for a command that no handler recognised.
std::string not_found_message(std::string_view command);

// Reads the parameters in order from the call's arguments; at the first refusal gives the shell's
// message and reads no further. Arguments that are not a JSON object (null counts as no members)
// are refused for every parameter.
template <class... T>
std::variant<std::tuple<T...>, std::string> read_args(std::string_view command, const json::Value& arguments,
                                                     const std::tuple<Param<T>...>& params) {
  std::tuple<std::optional<T>...> values;
  std::optional<std::string> refusal;
  const bool object = arguments.is_object() || arguments.is_null();
  auto read_one = [&](const auto& param, auto& slot) {
    if (refusal) return;
    if (!object) {
      refusal = argument_message(command, param.key, Complaint{"the arguments are not a JSON object"});
      return;
    }
    const json::Value* member = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find(param.key);
      if (it != arguments.end()) member = &*it;
    }
    auto v = param.read(member);
    if (auto* c = std::get_if<Complaint>(&v)) {
      refusal = argument_message(command, param.key, *c);
    } else {
      slot.emplace(std::move(std::get<0>(v)));
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_one(std::get<I>(params), std::get<I>(values)), ...);
  }(std::index_sequence_for<T...>{});
  if (refusal) return std::move(*refusal);
  return std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, values);
}

// --- Rows -----------------------------------------------------------------------------------------

// The work of one call, its arguments already read.
using Job = std::function<Reply()>;
// A command's body: reads the arguments of a call into its job, or refuses them with the shell's
// message.
using Body = std::function<std::variant<Job, Reply>(const Call&, const json::Value& arguments)>;

// The failure word of a command that names none of its own.
inline constexpr std::string_view kUnavailable = shell::Responder::kUnavailable;

// One command. The texts are constants of the program (string literals): rows are never built from
// what a page sends.
struct Command {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::string_view failure = kUnavailable;  // the answer when the command's job fails as a whole
  Windows windows = kMainWindow;
  Body body;  // empty while the program does not have the command's work: such a call is not found

  // The same row with another failure word, or callable from other windows.
  Command failing_with(std::string_view word) && {
    failure = word;
    return std::move(*this);
  }
  Command called_from(Windows labels) && {
    windows = labels;
    return std::move(*this);
  }
};

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// A body's answer as a reply: a Reply as it is, a Result as its value or its failure code, ordered
// JSON (records) in its own key order, anything else as a JSON value.
template <class R>
Reply as_reply(R&& result) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, Reply>) {
    return std::forward<R>(result);
  } else if constexpr (is_result<D>::value) {
    if (!result.ok()) return Reply::error(result.error());
    return as_reply(std::forward<R>(result).value());
  } else if constexpr (std::is_same_v<D, json::Ordered>) {
    return Reply::success(std::forward<R>(result));
  } else {
    return Reply::success(json::Value(std::forward<R>(result)));
  }
}

}  // namespace detail

// The body made of the parameters and the function that takes them after the call.
template <class... T, class F>
Body body(std::tuple<Param<T>...> params, F function) {
  static_assert(std::is_invocable_v<F&, const Call&, T...>, "body must take (const Call&, the parameters)");
  return [params = std::move(params), function = std::make_shared<F>(std::move(function))](
             const Call& call, const json::Value& arguments) -> std::variant<Job, Reply> {
    auto read = read_args(call.command, arguments, params);
    if (auto* refusal = std::get_if<std::string>(&read)) return Reply::error(std::move(*refusal));
    // Held by pointer so that move-only values (wiping buffers) can travel in a copyable job.
    auto values = std::make_shared<std::tuple<T...>>(std::move(std::get<0>(read)));
    return Job([call, function, values]() mutable -> Reply {
      return std::apply(
          [&](auto&... v) -> Reply {
            using R = std::invoke_result_t<F&, const Call&, T...>;
            if constexpr (std::is_void_v<R>) {
              (*function)(call, std::move(v)...);
              return Reply::success(nullptr);
            } else {
              return detail::as_reply((*function)(call, std::move(v)...));
            }
          },
          *values);
    });
  };
}

// A row called from the main window that answers "unavailable" when it fails as a whole.
template <class... T, class F>
Command command(std::string_view name, Mode mode, std::tuple<Param<T>...> params, F function) {
  return Command{name, mode, kUnavailable, kMainWindow, body(std::move(params), std::move(function))};
}
// The same without a body.
inline Command command(std::string_view name, Mode mode) {
  return Command{name, mode, kUnavailable, kMainWindow, Body()};
}

// --- The table ------------------------------------------------------------------------------------

class Table {
 public:
  Table() = default;
  // A table of these rows (see add).
  explicit Table(std::span<const Command> rows);

  // Takes a row. A name must come once; a second row of the same name is a programming error that
  // ends the program.
  void add(Command row);

  // The dispatcher proper, called on the UI thread with an admitted call. For a name whose row has a
  // body it takes the call and its responder over and answers exactly once (before returning for
  // Sync commands); for any other name it leaves both untouched and answers false.
  bool dispatch(App app, shell::Invocation&& call, shell::Responder&& respond) const;

  // A handler for shell::Shell::on_command: dispatches, and answers a name that is not taken over
  // with the shell's not-found message. The table must outlive the shell's use of it.
  std::function<void(shell::Invocation, shell::Responder)> handler(App app) const;

 private:
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> rows_;
};

}  // namespace corvane::dispatcher
