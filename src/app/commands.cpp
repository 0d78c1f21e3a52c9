#include "app/commands.h"

#include <stdexcept>

#include "app/alerts.h"
#include "app/app_state.h"
#include "settings/biometric.h"
#include "cli/cli_control.h"
#include "host/context.h"
#include "app/desktop_info.h"
#include "app/lock.h"
#include "app/setup.h"
#include "app/updates.h"
#include "app/main_window.h"
#include "settings/managed.h"
#include "settings/secure_store.h"
#include "settings/settings.h"
#include "ssh/ssh_control.h"

namespace corvane {

namespace {

using dispatcher::Call;
using dispatcher::Mode;
using dispatcher::args;
using dispatcher::boolean;
using dispatcher::text;
using dispatcher::u64;
using shell::Reply;

// The application state of a call. Commands run only after the set-up routine registered it; a call
// that arrives before is answered with the command's failure word.
AppState& state(const Call& call) {
  AppState* s = call.app.state();
  if (s == nullptr) throw std::runtime_error("no application state");
  return *s;
}

// Moves a text argument that holds a secret into a wiping buffer and wipes the original.
secret::String take_secret(std::string& text) {
  secret::String out(text);
  secret::wipe(text);
  return out;
}

biometric::Context biometric_context(const Call& call, App& app) {
  AppState& s = state(call);
  return {app, s.settings->policy(), s.unlock_dir, s.biometric_prompt, *s.keychain};
}

void register_window_commands(dispatcher::Table& t) {
  t.add("quick_end", Mode::Sync, args(), [](const Call& c) {
    App app = c.app;
    main_window::end_quick(app, false);
  });
  t.add("quick_hide", Mode::Sync, args(), [](const Call& c) {
    App app = c.app;
    main_window::end_quick(app, true);
  });
  t.add("auto_type_present", Mode::Sync, args(), [](const Call& c) {
    App app = c.app;
    main_window::quick_access_window(app);
  });
  t.add("alert_dismiss", Mode::Sync, args(), [](const Call& c) {
    App app = c.app;
    alerts::alert_dismiss(app, c.window);
  });
  t.add("alert_open_main", Mode::Sync, args(), [](const Call& c) {
    App app = c.app;
    alerts::alert_open_main(app, c.window);
  });
}

void register_settings_commands(dispatcher::Table& t) {
  using settings::OrgBaseline;
  using settings::Settings;
  t.add("desktop_settings_get", Mode::Sync, args(),
        [](const Call& c) { return settings::desktop_settings_get(*state(c).settings); });
  t.add("desktop_settings_set", Mode::Sync,
        args(dispatcher::record<Settings>("settings", "a settings record", settings::settings_from_value)),
        [](const Call& c, Settings s) {
          AppState& st = state(c);
          return settings::desktop_settings_set(*st.settings, st.change_steps, s);
        });
  t.add("desktop_settings_patch", Mode::Sync, args(dispatcher::any("patch")), [](const Call& c, json::Value patch) {
    AppState& st = state(c);
    return settings::desktop_settings_patch(*st.settings, st.change_steps, patch);
  });
  t.add("desktop_org_baseline_set", Mode::Sync,
        args(dispatcher::optional(
            dispatcher::record<OrgBaseline>("baseline", "an organisation baseline", settings::baseline_from_value))),
        [](const Call& c, std::optional<OrgBaseline> baseline) {
          AppState& st = state(c);
          return settings::desktop_org_baseline_set(*st.settings, st.change_steps, std::move(baseline));
        });
  t.add("desktop_policy", Mode::Sync, args(),
        [](const Call& c) { return managed::desktop_policy(state(c).settings->policy()); });

  t.add("secure_get", Mode::Task, args(text("key")),
        [](const Call& c, std::string key) { return secure_store::secure_get(*state(c).secure, key); });
  t.add("secure_set", Mode::Task, args(text("key"), text("value")), [](const Call& c, std::string key, std::string value) {
    auto answer = secure_store::secure_set(*state(c).secure, key, value);
    secret::wipe(value);
    return answer;
  });
  t.add("secure_remove", Mode::Task, args(text("key")),
        [](const Call& c, std::string key) { return secure_store::secure_remove(*state(c).secure, key); });

  t.add("biometric_enrolled", Mode::Blocking, args(text("account"), text("fingerprint")),
        [](const Call& c, std::string account, std::string fingerprint) {
          App app = c.app;
          return biometric::biometric_enrolled(biometric_context(c, app), std::move(account), std::move(fingerprint));
        });
  t.add("biometric_enroll", Mode::Blocking, args(text("account"), text("secret"), text("fingerprint")),
        [](const Call& c, std::string account, std::string secret_text, std::string fingerprint) {
          App app = c.app;
          return biometric::biometric_enroll(biometric_context(c, app), std::move(account), take_secret(secret_text),
                                             std::move(fingerprint));
        });
  t.add("biometric_unlock", Mode::Blocking, args(text("account"), text("fingerprint")),
        [](const Call& c, std::string account, std::string fingerprint) {
          App app = c.app;
          return biometric::biometric_unlock(biometric_context(c, app), std::move(account), std::move(fingerprint));
        });
  t.add("biometric_remove", Mode::Blocking, args(text("account")), [](const Call& c, std::string account) {
    App app = c.app;
    return biometric::biometric_remove(biometric_context(c, app), std::move(account));
  });
}

void register_ssh_commands(dispatcher::Table& t) {
  t.add("ssh_agent_load", Mode::Sync,
        args(dispatcher::record<std::vector<ssh_agent::KeyInput>>("keys", "a list of SSH keys", ssh_agent::read_key_inputs)),
        [](const Call& c, std::vector<ssh_agent::KeyInput> keys) {
          AppState& st = state(c);
          return ssh_control::ssh_agent_load(*st.agent, *st.settings, std::move(keys));
        });
  t.add("ssh_agent_status", Mode::Sync, args(),
        [](const Call& c) { return ssh_control::ssh_agent_status(*state(c).agent, *state(c).settings); });
  t.add("ssh_agent_reply", Mode::Sync, args(text("id"), boolean("allow"), u64("rememberMinutes")),
        [](const Call& c, std::string id, bool allow, std::uint64_t minutes) { state(c).agent->reply(id, allow, minutes); });
  t.add("ssh_agent_forget", Mode::Sync, args(), [](const Call& c) { state(c).agent->remove_all(); });
  t.add("ssh_key_generate", Mode::Task, args(text("seed"), text("comment")),
        [](const Call&, std::string seed, std::string comment) {
          return ssh_control::ssh_key_generate(take_secret(seed), comment);
        });
  t.add("ssh_key_inspect", Mode::Task, args(text("privateKey")),
        [](const Call&, std::string key) { return ssh_control::ssh_key_inspect(take_secret(key)); });
}

void register_shell_commands(dispatcher::Table& t) {
  t.add("shield_panic", Mode::Sync, args(), [](const Call& c) {
    App app = c.app;
    shield_panic(app);
  });
  t.add("lock_screen", Mode::Blocking, args(), [](const Call& c) {
    App app = c.app;
    return lock_screen(app);
  });
  t.add("desktop_info", Mode::Blocking, args(), [](const Call& c) {
    App app = c.app;
    return desktop_info(app, context::kVersion).to_json();
  });
  t.add("update_check", Mode::Blocking, args(),
        [](const Call& c) { return updates::update_check(c.app, setup::update_hooks(c.app)); });
}

void register_cli_commands(dispatcher::Table& t) {
  t.add("cli_reply", Mode::Sync, args(text("id"), dispatcher::any("answer")),
        [](const Call& c, std::string id, json::Value answer) { return cli_reply(*state(c).cli, id, std::move(answer)); });
  t.add("cli_info", Mode::Sync, args(),
        [](const Call& c) { return cli_info(*state(c).cli, state(c).settings->get().commandLine); });
  t.add("cli_install_path", Mode::Task, args(), [](const Call&) { return Reply::error(cli_install_path()); });
}

}  // namespace

void register_commands(dispatcher::Table& table) {
  register_window_commands(table);
  register_settings_commands(table);
  register_ssh_commands(table);
  register_cli_commands(table);
  register_shell_commands(table);
}

}  // namespace corvane
