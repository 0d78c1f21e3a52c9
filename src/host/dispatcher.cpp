#include "host/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <limits>


namespace corvane::dispatcher {

namespace {

constexpr std::string_view kUnavailable = "unavailable";

const std::vector<CommandSpec> kAppCommands = {
    {"alert_dismiss", Mode::Sync, kUnavailable},
    {"alert_open_main", Mode::Sync, kUnavailable},
    {"auto_type_info", Mode::Blocking, kUnavailable},
    {"auto_type_perform", Mode::Blocking, kUnavailable},
    {"auto_type_present", Mode::Sync, kUnavailable},
    {"biometric_enroll", Mode::Blocking, kUnavailable},
    {"biometric_enrolled", Mode::Blocking, kUnavailable},
    {"biometric_remove", Mode::Blocking, kUnavailable},
    {"biometric_unlock", Mode::Blocking, kUnavailable},
    {"browser_close_site", Mode::Blocking, kUnavailable},
    {"browser_link_send", Mode::Sync, kUnavailable},
    {"browser_site_blocks", Mode::Sync, kUnavailable},
    {"cli_info", Mode::Sync, kUnavailable},
    {"cli_install_path", Mode::Task, kUnavailable},
    {"cli_reply", Mode::Sync, kUnavailable},
    {"clipboard_clear", Mode::Sync, kUnavailable},
    {"clipboard_copy", Mode::Task, kUnavailable},
    {"desktop_info", Mode::Blocking, kUnavailable},
    {"desktop_org_baseline_set", Mode::Sync, kUnavailable},
    {"desktop_policy", Mode::Sync, kUnavailable},
    {"desktop_settings_get", Mode::Sync, kUnavailable},
    {"desktop_settings_patch", Mode::Sync, kUnavailable},
    {"desktop_settings_set", Mode::Sync, kUnavailable},
    {"download_quarantine", Mode::Task, kUnavailable},
    {"downloads_recent", Mode::Blocking, kUnavailable},
    {"endpoint_browsers", Mode::Blocking, kUnavailable},
    {"endpoint_extensions", Mode::Blocking, kUnavailable},
    {"endpoint_inventory", Mode::Blocking, kUnavailable},
    {"endpoint_posture", Mode::Blocking, kUnavailable},
    {"guard_alert", Mode::Task, kUnavailable},
    {"lock_screen", Mode::Blocking, "unsupported"},
    {"network_snapshot", Mode::Blocking, kUnavailable},
    {"presentation_check", Mode::Blocking, kUnavailable},
    {"quick_end", Mode::Sync, kUnavailable},
    {"quick_hide", Mode::Sync, kUnavailable},
    {"remote_attention", Mode::Sync, kUnavailable},
    {"remote_bar_action", Mode::Task, kUnavailable},
    {"remote_begin", Mode::Task, kUnavailable},
    {"remote_clipboard_poll", Mode::Blocking, kUnavailable},
    {"remote_end", Mode::Task, kUnavailable},
    {"remote_input", Mode::Blocking, kUnavailable},
    {"remote_readiness", Mode::Task, kUnavailable},
    {"remote_screens", Mode::Task, kUnavailable},
    {"remote_set_unattended", Mode::Sync, kUnavailable},
    {"remote_update", Mode::Task, kUnavailable},
    {"reveal_path", Mode::Task, kUnavailable},
    {"scan_cancel", Mode::Task, kUnavailable},
    {"scan_report", Mode::Task, kUnavailable},
    {"scan_start", Mode::Task, kUnavailable},
    {"scan_status", Mode::Task, kUnavailable},
    {"secure_get", Mode::Task, kUnavailable},
    {"secure_remove", Mode::Task, kUnavailable},
    {"secure_set", Mode::Task, kUnavailable},
    {"shield_check_link", Mode::Sync, kUnavailable},
    {"shield_classify", Mode::Sync, kUnavailable},
    {"shield_clear_clipboard", Mode::Sync, kUnavailable},
    {"shield_panic", Mode::Sync, kUnavailable},
    {"shield_status", Mode::Sync, kUnavailable},
    {"shield_take_clipboard", Mode::Sync, kUnavailable},
    {"sign_in_listen", Mode::Sync, kUnavailable},
    {"signin_fill", Mode::Sync, kUnavailable},
    {"signin_save", Mode::Sync, kUnavailable},
    {"sprawl_extract", Mode::Task, kUnavailable},
    {"sprawl_read_export", Mode::Task, kUnavailable},
    {"sprawl_scan", Mode::Blocking, kUnavailable},
    {"sprawl_trash", Mode::Task, kUnavailable},
    {"ssh_agent_forget", Mode::Sync, kUnavailable},
    {"ssh_agent_load", Mode::Sync, kUnavailable},
    {"ssh_agent_reply", Mode::Sync, kUnavailable},
    {"ssh_agent_status", Mode::Sync, kUnavailable},
    {"ssh_key_generate", Mode::Task, kUnavailable},
    {"ssh_key_inspect", Mode::Task, kUnavailable},
    {"sticky_scan", Mode::Blocking, kUnavailable},
    {"update_check", Mode::Blocking, kUnavailable},
    {"wifi_status", Mode::Blocking, kUnavailable},
};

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

const std::vector<CommandSpec>& app_commands() { return kAppCommands; }

std::optional<CommandSpec> spec(std::string_view name) {
  for (const CommandSpec& s : kAppCommands) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

namespace detail {

Complaint missing() { return {"missing required argument"}; }

Complaint wrong_kind(std::string_view expected, const json::Value& found) {
  std::string text = "expected ";
  text += expected;
  text += ", found ";
  text += kind_of(found);
  return {std::move(text)};
}

}  // namespace detail

Param<std::string> text(std::string key) {
  return {std::move(key), [](const json::Value* m) -> std::variant<std::string, Complaint> {
            if (m == nullptr) return detail::missing();
            if (!m->is_string()) return detail::wrong_kind("a string", *m);
            return m->get<std::string>();
          }};
}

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
              if (!item.is_string()) return detail::wrong_kind("an array of strings", *m);
              out.push_back(item.get<std::string>());
            }
            return out;
          }};
}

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

void Table::add_row(std::string_view name, Mode mode, Prepare prepare) {
  std::optional<CommandSpec> s = spec(name);
  if (!s) programming_error("unknown command " + std::string(name));
  if (s->mode != mode) programming_error("wrong execution mode for " + std::string(name));
  auto row = std::make_shared<const Row>(Row{mode, std::string(s->failure), std::move(prepare)});
  if (!rows_.emplace(std::string(name), std::move(row)).second) {
    programming_error("command registered twice: " + std::string(name));
  }
}

bool Table::dispatch(App app, shell::Invocation&& call, shell::Responder&& respond) const {
  auto found = rows_.find(call.command);
  if (found == rows_.end()) return false;
  std::shared_ptr<const Row> row = found->second;
  const shell::Responder answer = std::move(respond);
  answer.set_failure(row->failure);
  Call context{app, std::move(call.command), std::move(call.window)};

  if (row->mode == Mode::Sync) {
    answer.guard([&] {
      auto prepared = row->prepare(context, call.args);
      if (auto* refusal = std::get_if<Reply>(&prepared)) return answer(std::move(*refusal));
      answer(std::get<Job>(prepared)());
    });
    return true;
  }

  // Task and Blocking: the call moves into a task that nobody waits for; the handler returns at once.
  // Should the task be dropped unanswered (at shutdown), the last copy of the responder answers the
  // failure word.
  app.runtime.spawn([app, row, answer, context = std::move(context), arguments = std::move(call.args)] {
    answer.guard([&] {
      auto prepared = row->prepare(context, arguments);
      if (auto* refusal = std::get_if<Reply>(&prepared)) return answer(std::move(*refusal));
      Job job = std::move(std::get<Job>(prepared));
      if (row->mode == Mode::Task) return answer(job());
      // Blocking: the work runs in the pool; the task that awaits it answers.
      auto result = std::make_shared<std::optional<Reply>>();
      app.runtime.spawn_blocking_then([job = std::move(job), answer, result] { answer.guard([&] { *result = job(); }); },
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

std::function<void(shell::Invocation, shell::Responder)> Table::handler(App app) const {
  return [this, app](shell::Invocation call, shell::Responder respond) {
    if (dispatch(app, std::move(call), std::move(respond))) return;
    // Not taken over: both are still ours.
    respond(Reply::error(not_found_message(call.command)));
  };
}

}  // namespace corvane::dispatcher
