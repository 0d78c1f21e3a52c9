/*
 * Turns an admitted page call into a run of its command's body and a reply. `Table::dispatch`
 * finds the row by name, then has the body read the arguments, which yields either a refusal or a
 * job, and runs that job according to the row's mode. The parameter readers supply the strict type
 * checks the body applies, and their complaints become the message the page sees. Rows are shared
 * and constant once added, so a running task can hold its row without locking.
 */
#include "host/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <limits>


namespace corvane::dispatcher {

namespace {

// Ends the process at once, since the rows are constants of the program and a bad one cannot be
// put right at run time.
[[noreturn]] void programming_error(const std::string& what) {
  std::fprintf(stderr, "corvane: command table: %s\n", what.c_str());
  std::abort();
}

// The JSON kind of a value as complaints name it. Values themselves are never repeated: a misplaced
// argument may be a secret.
std::string_view kind_of(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::number_unsigned:
      return "a non-negative integer";
    case json::Value::value_t::number_integer:
      // The signed kind can hold non-negative numbers too, so the sign decides the wording.
      return v.get<std::int64_t>() < 0 ? "a negative integer" : "a non-negative integer";
    case json::Value::value_t::number_float:
      return "a number with a fraction or exponent";
    case json::Value::value_t::array:
      return "an array";
    case json::Value::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

}  // namespace

namespace detail {

// For an absent member only; a JSON null is present and goes through the type check instead.
Complaint missing() { return {"missing required argument"}; }

Complaint wrong_kind(std::string_view expected, const json::Value& found) {
  std::string text = "expected ";
  text += expected;
  text += ", found ";
  text += kind_of(found);
  return {std::move(text)};
}

}  // namespace detail

// The null pointer test must come first, as the reader dereferences m afterwards. A member holding
// JSON null yields "expected a string, found null".
Param<std::string> text(std::string key) {
  return {std::move(key), [](const json::Value* m) -> std::variant<std::string, Complaint> {
            if (m == nullptr) return detail::missing();
            if (!m->is_string()) return detail::wrong_kind("a string", *m);
            return m->get<std::string>();
          }};
}

// No conversion takes place: 1 and "true" are both refused.
Param<bool> boolean(std::string key) {
  return {std::move(key), [](const json::Value* m) -> std::variant<bool, Complaint> {
            if (m == nullptr) return detail::missing();
            if (!m->is_boolean()) return detail::wrong_kind("a boolean", *m);
            return m->get<bool>();
          }};
}

Param<std::uint64_t> u64(std::string key) {
  return {std::move(key), [](const json::Value* m) -> std::variant<std::uint64_t, Complaint> {
            if (m == nullptr) return detail::missing();
            if (auto v = json::as_u64(*m)) return *v;
            return detail::wrong_kind("an unsigned 64-bit integer", *m);
          }};
}

Param<std::size_t> unsigned_size(std::string key) {
  return {std::move(key), [](const json::Value* m) -> std::variant<std::size_t, Complaint> {
            if (m == nullptr) return detail::missing();
            auto v = json::as_u64(*m);
            // The bound matters where size_t is narrower than 64 bits: with 32 bits, 4294967296 is
            // refused instead of being cut to 0.
            if (v && *v <= std::numeric_limits<std::size_t>::max()) return static_cast<std::size_t>(*v);
            return detail::wrong_kind("an unsigned size", *m);
          }};
}

Param<json::Value> any(std::string key) {
  return {std::move(key), [](const json::Value* m) -> std::variant<json::Value, Complaint> {
            if (m == nullptr) return detail::missing();
            return *m;
          }};
}

Param<std::vector<std::string>> text_list(std::string key) {
  return {std::move(key), [](const json::Value* m) -> std::variant<std::vector<std::string>, Complaint> {
            if (m == nullptr) return detail::missing();
            if (!m->is_array()) return detail::wrong_kind("an array of strings", *m);
            std::vector<std::string> out;
            out.reserve(m->size());
            for (const json::Value& item : *m) {
              // One bad item refuses the whole list, and the complaint describes the array, not
              // the item: ["a", 1] gives "expected an array of strings, found an array".
              if (!item.is_string()) return detail::wrong_kind("an array of strings", *m);
              out.push_back(item.get<std::string>());
            }
            return out;
          }};
}

// A text for "allow" of ssh_agent_reply gives: invalid args for command ssh_agent_reply: key
// "allow": expected a boolean, found a string.
std::string argument_message(std::string_view command, std::string_view key, const Complaint& complaint) {
  std::string out = "invalid args for command ";
  out += command;
  out += ": key \"";
  out += key;
  out += "\": ";
  out += complaint.text;
  return out;
}

std::string not_found_message(std::string_view command) {
  std::string out = "command ";
  out += command;
  out += " not found";
  return out;
}

Table::Table(std::span<const Command> rows) {
  for (const Command& row : rows) add(row);
}

void Table::add(Command row) {
  std::string name(row.name);
  // emplace leaves an existing row in place and reports false, which is how a duplicate name is
  // noticed.
  if (!rows_.emplace(name, std::make_shared<const Command>(std::move(row))).second) {
    programming_error("command registered twice: " + name);
  }
}

bool Table::dispatch(App app, shell::Invocation&& call, shell::Responder&& respond) const {
  auto found = rows_.find(call.command);
  // Must stay ahead of the moves below: on false the caller still uses the call and the responder.
  // A row without a body counts as not found.
  if (found == rows_.end() || !found->second->body) return false;
  std::shared_ptr<const Command> row = found->second;
  // From here on the call is taken over, so every path has to return true.
  const shell::Responder answer = std::move(respond);
  // Set before any work starts, so that a failure at any later point is answered with this row's
  // own word.
  answer.set_failure(std::string(row->failure));
  Call context{app, std::move(call.command), std::move(call.window)};

  if (row->mode == Mode::Sync) {
    answer.guard([&] {
      auto prepared = row->body(context, call.args);
      // A refusal is already a complete reply, so the job is never created or run.
      if (auto* refusal = std::get_if<Reply>(&prepared)) return answer(std::move(*refusal));
      answer(std::get<Job>(prepared)());
    });
    return true;
  }

  // Task and Blocking: the call moves into a task that nobody waits for; the handler returns at once.
  // Should the task be dropped unanswered (at shutdown), the last copy of the responder answers the
  // failure word.
  app.runtime.spawn([app, row, answer, context = std::move(context), arguments = std::move(call.args)] {
    // Arguments are read inside the task, so even a refusal is answered from there and not from
    // the UI thread. Everything is captured by value because dispatch has returned by then.
    answer.guard([&] {
      auto prepared = row->body(context, arguments);
      if (auto* refusal = std::get_if<Reply>(&prepared)) return answer(std::move(*refusal));
      Job job = std::move(std::get<Job>(prepared));
      if (row->mode == Mode::Task) return answer(job());
      // Blocking: the work runs in the pool; the task that awaits it answers.
      auto result = std::make_shared<std::optional<Reply>>();
      // The two callbacks share `result`: the first fills it in the pool, the second reads it
      // afterwards. An empty optional is the only sign that no reply was produced.
      app.runtime.spawn_blocking_then(
          [job = std::move(job), answer, result] { answer.guard([&] { *result = job(); }); },
          [answer, result] {
            // No result: the job threw (and was answered) or never ran.
            if (*result) {
              answer(std::move(**result));
            } else {
              answer.fail();
            }
          });
    });
  });
  return true;
}

// The returned function holds a bare pointer to this table and its own copy of `app`.
std::function<void(shell::Invocation, shell::Responder)> Table::handler(App app) const {
  return [this, app](shell::Invocation call, shell::Responder respond) {
    // std::move only binds references here; dispatch moves from them after it has accepted the
    // name, so both remain usable when it answers false.
    if (dispatch(app, std::move(call), std::move(respond))) return;
    // Not taken over: both are still ours.
    respond(Reply::error(not_found_message(call.command)));
  };
}

}  // namespace corvane::dispatcher
