// The command dispatcher: the one handler of admitted page calls. It recognises the command by its
// exact name, reads the command's JSON arguments strictly, runs the command quickly on the UI thread
// (Sync), as a task of the runtime (Task) or as a task whose work runs in the blocking pool
// (Blocking), and answers every call it takes over exactly once.
//
// Each subsystem registers the rows of its own commands:
//
//   table.add("ssh_agent_reply", Mode::Sync, args(text("id"), boolean("allow"), u64("rememberMinutes")),
//             [](const Call& call, std::string id, bool allow, std::uint64_t minutes) { ...; });
//
// A body returns nothing (answered null), a JSON value, or a shell::Reply (a value or a failure
// code). A body that throws is answered with the command's failure word ("unavailable" unless the
// command names another).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/app.h"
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

// --- Command names --------------------------------------------------------------------------------

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::string_view failure;  // the answer when the command's job fails as a whole
};

// The 75 application commands with their execution modes, in byte order of the name.
const std::vector<CommandSpec>& app_commands();

// The spec of an application command; none for any other name. The shell's own commands never
// reach the dispatcher: the shell performs them itself.
std::optional<CommandSpec> spec(std::string_view name);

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

// --- The table ------------------------------------------------------------------------------------

class Table {
 public:
  // The work of one call, its arguments already read.
  using Job = std::function<Reply()>;
  // Reads the arguments of a call: the job, or the refusal to answer.
  using Prepare = std::function<std::variant<Job, Reply>(const Call&, const json::Value& arguments)>;

  // Registers a command. Its name must be one of the application commands with that mode, and be
  // registered once; anything else is a programming error that ends the program.
  template <class... T, class Body>
  void add(std::string_view name, Mode mode, std::tuple<Param<T>...> params, Body body) {
    static_assert(std::is_invocable_v<Body&, const Call&, T...>, "body must take (const Call&, the parameters)");
    Prepare prepare = [params = std::move(params), body = std::make_shared<Body>(std::move(body))](
                          const Call& call, const json::Value& arguments) -> std::variant<Job, Reply> {
      auto read = read_args(call.command, arguments, params);
      if (auto* refusal = std::get_if<std::string>(&read)) return Reply::error(std::move(*refusal));
      // Held by pointer so that move-only values (wiping buffers) can travel in a copyable job.
      auto values = std::make_shared<std::tuple<T...>>(std::move(std::get<0>(read)));
      return Job([call, body, values]() mutable -> Reply {
        return std::apply(
            [&](auto&... v) -> Reply {
              using R = std::invoke_result_t<Body&, const Call&, T...>;
              if constexpr (std::is_void_v<R>) {
                (*body)(call, std::move(v)...);
                return Reply::success(nullptr);
              } else {
                return as_reply((*body)(call, std::move(v)...));
              }
            },
            *values);
      });
    };
    add_row(name, mode, std::move(prepare));
  }

  // The dispatcher proper, called on the UI thread with an admitted call. For a recognised name it
  // takes the call and its responder over and answers exactly once (before returning for Sync
  // commands); for any other name it leaves both untouched and answers false.
  bool dispatch(App app, shell::Invocation&& call, shell::Responder&& respond) const;

  // A handler for shell::Shell::on_command: dispatches, and answers a name that is not recognised
  // with the shell's not-found message. The table must outlive the shell's use of it.
  std::function<void(shell::Invocation, shell::Responder)> handler(App app) const;

  bool contains(std::string_view name) const { return rows_.find(name) != rows_.end(); }
  std::size_t size() const { return rows_.size(); }

 private:
  struct Row {
    Mode mode;
    std::string failure;
    Prepare prepare;
  };

  template <class T>
  struct is_result : std::false_type {};
  template <class T>
  struct is_result<Result<T>> : std::true_type {};

  // A body's answer as a reply: a Reply as it is, a Result as its value or its failure code, ordered
  // JSON (records) in its own key order, anything else as a JSON value.
  template <class R>
  static Reply as_reply(R&& result) {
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
  void add_row(std::string_view name, Mode mode, Prepare prepare);

  std::map<std::string, std::shared_ptr<const Row>, std::less<>> rows_;
};

}  // namespace corvane::dispatcher
