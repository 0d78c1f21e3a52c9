/*
 * Binds each command name to its argument list, mode and a short body, and hands the whole table
 * out as one span. A body gets its arguments as typed values, takes what it needs from the call,
 * passes that to a subsystem function and turns the outcome into the answer. The bodies keep
 * nothing between calls: what commands share, such as the settings, the scan results and the
 * clipboard owner, lives in the application state reached through the call. Small helpers ahead of
 * the table cover the steps that several bodies repeat, namely finding that state, wrapping
 * secrets and building the biometric context.
 */
#include "app/commands.h"

#include <stdexcept>
#include <vector>

#include "app/alerts.h"
#include "app/app_state.h"
#include "app/autotype_control.h"
#include "settings/biometric.h"
#include "app/cli_control.h"
#include "host/context.h"
#include "app/desktop_info.h"
#include "app/lock.h"
#include "app/setup.h"
#include "app/updates.h"
#include "app/main_window.h"
#include "app/link_control.h"
#include "app/protect_control.h"
#include "app/remote_control.h"
#include "browser/downloads.h"
#include "browser/loopback.h"
#include "scan/sprawl.h"
#include "scan/fullscan.h"
#include "app/scan_control.h"
#include "settings/managed.h"
#include "settings/secure_store.h"
#include "settings/settings.h"
#include "shield/clipboard.h"
#include "shield/shield.h"
#include "shield/presentation.h"
#include "app/shield_control.h"
#include "app/site_control.h"
#include "app/ssh_control.h"
#include "ssh/ssh_agent.h"
#include "watch/endpoint.h"
#include "watch/extensions.h"
#include "watch/sticky.h"
#include "watch/wifi.h"
#include "watch/network.h"

namespace corvane::commands {

namespace {

using dispatcher::Call;
using dispatcher::Command;
using dispatcher::Mode;
using dispatcher::args;
using dispatcher::boolean;
using dispatcher::command;
using dispatcher::kAlertWindows;
using dispatcher::kRemoteBarWindow;
using dispatcher::text;
using dispatcher::u64;
using settings::OrgBaseline;
using settings::Settings;
using shell::Reply;

// The application state of a call. Commands run only after the set-up routine registered it; a call
// that arrives before is answered with the command's failure word.
AppState& state(const Call& call) { return need_state(call.app); }

// Moves a text argument that holds a secret into a wiping buffer and wipes the original.
secret::String take_secret(std::string& text) {
  // The copy has to come before the wipe, because `text` is the only source of the secret. The
  // caller's string is no longer usable as the secret afterwards, so a body may pass each secret
  // argument through here once and must use the returned buffer from then on.
  secret::String out(text);
  secret::wipe(text);
  return out;
}

// The clipboard owner of a call's application state.
clipboard::SecretClipboard& clipboard_owner(const Call& call) {
  // The owner is a pointer that can be empty even when the state itself exists, so it is tested
  // apart from the state. Throwing here lets the clipboard bodies use the reference without a test
  // of their own. The reference points into the application state and passes no ownership to the
  // caller.
  AppState& s = state(call);
  if (!s.clipboard) throw std::runtime_error("no clipboard owner");
  return *s.clipboard;
}

// Collects what the four biometric commands share, so that they all work from the same policy,
// unlock folder, prompt and keychain. The context is built anew for each call. The keychain is
// dereferenced without a test and must therefore be in place before any of these commands runs.
biometric::Context biometric_context(const Call& call, App& app) {
  AppState& s = state(call);
  shell::Shell& shell = app.shell;
  // The callback may be called away from the UI thread, since the biometric commands use
  // Mode::Blocking, so the window work is posted there. It captures the shell by reference and not
  // the `app` parameter; that shell must outlive both the callback and anything it has posted.
  auto refocus = [&shell] {
    shell.run_on_ui([&shell] {
      // The window is looked up inside the posted function, not when the post is made, because it
      // may have gone in between. With no main window the refocus does nothing.
      if (shell.has_window(main_window::kLabel)) shell.focus(main_window::kLabel);
    });
  };
  return {app.runtime, std::move(refocus), s.settings->policy(), s.unlock_dir, s.biometric_prompt, *s.keychain};
}

}  // namespace

// The table is a function-local static, so it is built once, on the first call, and C++ makes that
// construction happen once even if several threads arrive together. A new command is added as a
// row here, with a body whose parameters follow the call in the same order as the entries in
// `args`.
std::span<const Command> rows() {
  static const std::vector<Command> table = {
      // --- Windows -------------------------------------------------------------------------------------
      command("quick_end", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        // `quick_end` and `quick_hide` share one function and differ only in this flag: false
        // here, true for `quick_hide`. A change to the function therefore affects both commands.
        main_window::end_quick(app, false);
      }),
      command("quick_hide", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        main_window::end_quick(app, true);
      }),
      command("auto_type_present", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        main_window::quick_access_window(app);
      }),
      // The alert and toast page; each command checks the window that calls it.
      command("alert_dismiss", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        // The label of the calling window goes along because the alert page can run in more than
        // one window, and the function needs to know which of them is asking. The `called_from`
        // list below limits the row to those windows.
        alerts::alert_dismiss(app, c.window);
      }).called_from(kAlertWindows),
      command("alert_open_main", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        alerts::alert_open_main(app, c.window);
      }).called_from(kAlertWindows),

      // --- Settings, secure storage and biometric unlock -----------------------------------------------
      command("desktop_settings_get", Mode::Sync, args(),
              [](const Call& c) { return settings::desktop_settings_get(*state(c).settings); }),
      command("desktop_settings_set", Mode::Sync,
              args(dispatcher::record<Settings>("settings", "a settings record", settings::settings_from_value)),
              [](const Call& c, Settings s) {
                // The argument is already a complete Settings record when the body runs, converted
                // by `settings_from_value`. The store and the change steps are passed together
                // here and in the patch and baseline rows, so all three ways of changing settings
                // go through the same steps.
                AppState& st = state(c);
                return settings::desktop_settings_set(*st.settings, st.change_steps, s);
              }),
      command("desktop_settings_patch", Mode::Sync, args(dispatcher::any("patch")), [](const Call& c, json::Value patch) {
        // Unlike the full record above, the patch arrives as raw JSON, so judging its keys and
        // values is left to `desktop_settings_patch`. The row itself accepts a value of any shape.
        AppState& st = state(c);
        return settings::desktop_settings_patch(*st.settings, st.change_steps, patch);
      }),
      command("desktop_org_baseline_set", Mode::Sync,
              args(dispatcher::optional(dispatcher::record<OrgBaseline>("baseline", "an organisation baseline",
                                                                        settings::baseline_from_value))),
              [](const Call& c, std::optional<OrgBaseline> baseline) {
                // The optional wrapper lets the page leave the baseline out. That case reaches the
                // settings code as an empty optional, distinct from a baseline record that was
                // given.
                AppState& st = state(c);
                return settings::desktop_org_baseline_set(*st.settings, st.change_steps, std::move(baseline));
              }),
      command("desktop_policy", Mode::Sync, args(),
              [](const Call& c) { return managed::desktop_policy(state(c).settings->policy()); }),

      command("secure_get", Mode::Task, args(text("key")),
              [](const Call& c, std::string key) { return secure_store::secure_get(*state(c).secure, key); }),
      command("secure_set", Mode::Task, args(text("key"), text("value")),
              [](const Call& c, std::string key, std::string value) {
                // The answer is held in a local so that the wipe can stand between the store call
                // and the return. Wiping first would store a blanked value. `secure_set` must be
                // done with `value` when it returns, because the buffer is cleared right after.
                auto answer = secure_store::secure_set(*state(c).secure, key, value);
                secret::wipe(value);
                return answer;
              }),
      command("secure_remove", Mode::Task, args(text("key")),
              [](const Call& c, std::string key) { return secure_store::secure_remove(*state(c).secure, key); }),

      command("biometric_enrolled", Mode::Blocking, args(text("account"), text("fingerprint")),
              [](const Call& c, std::string account, std::string fingerprint) {
                // `biometric_context` takes a modifiable App while the call is const, so each
                // biometric body makes a local copy to pass. The refocus callback does not refer
                // to this local.
                App app = c.app;
                return biometric::biometric_enrolled(biometric_context(c, app), std::move(account),
                                                     std::move(fingerprint));
              }),
      command("biometric_enroll", Mode::Blocking, args(text("account"), text("secret"), text("fingerprint")),
              [](const Call& c, std::string account, std::string secret_text, std::string fingerprint) {
                App app = c.app;
                // Only the secret goes through `take_secret`; the account and the fingerprint are
                // moved as plain strings. Any further secret argument added to this command needs
                // the same wrapping.
                return biometric::biometric_enroll(biometric_context(c, app), std::move(account),
                                                   take_secret(secret_text), std::move(fingerprint));
              }),
      command("biometric_unlock", Mode::Blocking, args(text("account"), text("fingerprint")),
              [](const Call& c, std::string account, std::string fingerprint) {
                App app = c.app;
                return biometric::biometric_unlock(biometric_context(c, app), std::move(account),
                                                   std::move(fingerprint));
              }),
      command("biometric_remove", Mode::Blocking, args(text("account")), [](const Call& c, std::string account) {
        App app = c.app;
        return biometric::biometric_remove(biometric_context(c, app), std::move(account));
      }),

      // --- SSH agent -----------------------------------------------------------------------------------
      command("ssh_agent_load", Mode::Sync,
              args(dispatcher::record<std::vector<ssh_agent::KeyInput>>("keys", "a list of SSH keys", ssh_agent::read_key_inputs)),
              [](const Call& c, std::vector<ssh_agent::KeyInput> keys) {
                // The keys are already parsed by `read_key_inputs`. They are moved on, not copied,
                // so the body makes no second list of them, and `keys` must not be used after this
                // call. The settings go along because loading depends on more than the agent
                // alone.
                AppState& st = state(c);
                return ssh_control::ssh_agent_load(*st.agent, *st.settings, std::move(keys));
              }),
      command("ssh_agent_status", Mode::Sync, args(),
              [](const Call& c) { return ssh_control::ssh_agent_status(*state(c).agent, *state(c).settings); }),
      command("ssh_agent_reply", Mode::Sync, args(text("id"), boolean("allow"), u64("rememberMinutes")),
              [](const Call& c, std::string id, bool allow, std::uint64_t minutes) {
                // The three values are passed on without being compared: `minutes` arrives even
                // when `allow` is false, for example false with 10. Any rule that links them has
                // to be kept in `ssh_agent_reply`.
                return ssh_control::ssh_agent_reply(*state(c).agent, id, allow, minutes);
              }),
      command("ssh_agent_forget", Mode::Sync, args(), [](const Call& c) { state(c).agent->remove_all(); }),
      command("ssh_key_generate", Mode::Task, args(text("seed"), text("comment")),
              [](const Call&, std::string seed, std::string comment) {
                // The seed is wrapped as a secret, the comment is not. Neither this row nor
                // `ssh_key_inspect` reads the application state, so both work on their arguments
                // alone and leave the loaded agent keys untouched by the row itself.
                return ssh_control::ssh_key_generate(take_secret(seed), comment);
              }),
      command("ssh_key_inspect", Mode::Task, args(text("privateKey")),
              [](const Call&, std::string key) { return ssh_control::ssh_key_inspect(take_secret(key)); }),

      // --- Command-line tool ---------------------------------------------------------------------------
      command("cli_reply", Mode::Sync, args(text("id"), dispatcher::any("answer")),
              [](const Call& c, std::string id, json::Value answer) { return cli_reply(*state(c).cli, id, std::move(answer)); }),
      command("cli_info", Mode::Sync, args(),
              [](const Call& c) { return cli_info(*state(c).cli, state(c).settings->get().commandLine); }),
      command("cli_install_path", Mode::Task, args(), [](const Call&) { return Reply::error(cli_install_path()); }),

      // --- Shell, lock and updates ---------------------------------------------------------------------
      command("shield_panic", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        shield_panic(app);
      }),
      // A desktop that cannot lock its screen is the one failure the page tells apart.
      command("lock_screen", Mode::Blocking, args(), [](const Call& c) {
        App app = c.app;
        return lock_screen(app);
      }).failing_with("unsupported"),
      command("desktop_info", Mode::Blocking, args(), [](const Call& c) {
        App app = c.app;
        return desktop_info(app, context::kVersion).to_json();
      }),
      command("update_check", Mode::Blocking, args(),
              [](const Call& c) { return updates::update_check(c.app, setup::update_hooks(c.app)); }),

      // --- Auto-type, browser, clipboard, downloads, checks, scans, remote support, sign-in ------------
      // A row without a body is admitted like the others; a call is answered as one that nobody
      // handles: "command <name> not found".
      // Auto-type.
      command("auto_type_info", Mode::Blocking, args(), [](const Call& c) {
        App app = c.app;
        return autotype_control::auto_type_info(app);
      }),
      command("auto_type_perform", Mode::Blocking,
              args(text("token"), dispatcher::record<std::vector<autotype::Step>>("steps", "a list of auto-type steps",
                                                                                 &autotype::read_steps)),
              [](const Call& c, std::string token, std::vector<autotype::Step> steps) {
                App app = c.app;
                // The typist is made for this one call and passed as an argument, which keeps the
                // means of typing apart from the handling of the token and the steps.
                const Status typed = autotype_control::auto_type_perform(app, token, steps, autotype_control::typist(app));
                // A Status is turned into a Reply by hand: success answers null, and a failure
                // sends the status's own error text, so the page can tell the reasons apart. The
                // other rows that receive a Status answer in the same way.
                return typed ? Reply::success(nullptr) : Reply::error(typed.error());
              }),
      // The browser.
      command("browser_close_site", Mode::Blocking,
              args(text("host"), dispatcher::optional(text("by")), dispatcher::optional(text("reason"))),
              [](const Call& c, std::string host, std::optional<std::string> by, std::optional<std::string> reason) {
                App app = c.app;
                // Bundles what closing a site needs from outside. Both callbacks hold their own
                // copy of `app`, so they do not depend on this body's local. The blocking setting
                // is read when its callback runs, not when the bundle is built, so it reflects the
                // setting at that moment. The result of opening an address is dropped on purpose
                // and cannot change the answer.
                const site_control::CloseSite reach{
                    browser_watch::desktop(), &browser_watch::lists(),
                    [app] { return need_state(app).settings->get().blockDangerousSites; },
                    [app](const std::string& url) { (void)app.shell.open_url(url); }};
                return site_control::close_site(reach, host, std::move(by), std::move(reason));
              }),
      command("browser_link_send", Mode::Sync, args(u64("connection"), dispatcher::any("message")),
              [](const Call& c, std::uint64_t connection, json::Value message) {
                const Status sent = browser_link_send(state(c), connection, message);
                return sent ? Reply::success(nullptr) : Reply::error(sent.error());
              }),
      command("browser_site_blocks", Mode::Sync,
              args(dispatcher::record<std::vector<browser_watch::SiteBlock>>("blocks", "a list of site blocks",
                                                                             &browser_watch::read_site_blocks),
                   dispatcher::optional(boolean("active")), dispatcher::optional(dispatcher::text_list("allowOnly"))),
              [](const Call&, std::vector<browser_watch::SiteBlock> blocks, std::optional<bool> active,
                 std::optional<std::vector<std::string>> allow_only) {
                // Works on the same `browser_watch::lists()` that `browser_close_site` is given,
                // so the two commands share these lists. The optionals keep "not given" apart from
                // a given value: a missing `active` is not false, and a missing `allowOnly` is not
                // an empty list.
                return site_control::site_blocks(browser_watch::lists(), blocks, active, allow_only);
              }),
      // The clipboard and the shield.
      command("clipboard_clear", Mode::Sync, args(),
              [](const Call& c) { shield_control::clipboard_clear(clipboard_owner(c)); }),
      command("clipboard_copy", Mode::Task, args(text("text"), u64("clearSeconds")),
              [](const Call& c, std::string secret_text, std::uint64_t seconds) {
                AppState& st = state(c);
                App app = c.app;
                // The settings and the sharing flag are read at the time of the call, so a copy
                // follows the state of that moment and not of an earlier one. The text is wrapped
                // here, before `clipboard_copy` sees it, and `secret_text` is wiped by that.
                return shield_control::clipboard_copy(app, clipboard_owner(c), st.settings->get(), st.sharing.load(),
                                                      take_secret(secret_text), seconds);
              }),
      command("shield_check_link", Mode::Sync, args(text("url")), [](const Call&, std::string url) {
        const std::optional<shield::LinkReport> report = shield::check_link(url);
        // No report is a normal outcome and answers null, not a failure. The null is written as
        // json::Ordered so that both branches of the conditional have the same type.
        return report ? shield::to_json(*report) : json::Ordered(nullptr);
      }),
      // The text may be a secret the user copied: it is wiped once classified.
      command("shield_classify", Mode::Sync, args(text("text")), [](const Call&, std::string text) {
        // The wrapped secret is a temporary that lives until the end of this statement, which is
        // just long enough for `classify` to read through the view. A finding must therefore own
        // whatever it carries; one that kept the view would point at released memory on the next
        // line.
        const std::optional<shield::Finding> finding = shield::classify(take_secret(text).view());
        return finding ? shield::to_json(*finding) : json::Ordered(nullptr);
      }),
      command("shield_clear_clipboard", Mode::Sync, args(dispatcher::optional(text("digest"))),
              [](const Call& c, std::optional<std::string> digest) {
                // The digest is optional here and required in `shield_take_clipboard`. Its absence
                // is passed on as an empty optional, so the function can tell a request without a
                // digest from one with a digest that does not match.
                return shield_control::shield_clear_clipboard(clipboard_owner(c), digest);
              }),
      command("shield_status", Mode::Sync, args(), [](const Call& c) {
        AppState& st = state(c);
        // The two flags are loaded one after the other, so they need not describe the same instant
        // if another thread changes one in between. That is enough for a status report, but no
        // decision should rely on them as a pair.
        return shield_control::shield_status(*st.settings, st.panic_hotkey_active.load(), st.sharing.load());
      }),
      command("shield_take_clipboard", Mode::Sync, args(text("digest")), [](const Call& c, std::string digest) {
        return shield_control::shield_take_clipboard(clipboard_owner(c), digest);
      }),
      command("guard_alert", Mode::Task, args(dispatcher::any("alert")), [](const Call& c, json::Value alert) {
        App app = c.app;
        return shield_control::guard_alert(app, alert);
      }),
      // Downloads.
      // The downloads folder is looked up at each call: the user may have moved it meanwhile.
      command("download_quarantine", Mode::Task, args(text("path")), [](const Call& c, std::string path) {
        (void)state(c);
        // The state lookup above discards its result on purpose: nothing else in this body touches
        // the state, and the lookup makes a call that comes before set-up fail instead of handling
        // the file. `scan_start` and `scan_status` do the same.
        return protect_control::download_quarantine(downloads::folder(), path);
      }),
      command("downloads_recent", Mode::Blocking, args(u64("sinceMs")), [](const Call& c, std::uint64_t since) {
        return protect_control::downloads_recent(state(c).settings->get(), downloads::folder(), since);
      }),
      command("reveal_path", Mode::Task, args(text("path")), [](const Call& c, std::string path) {
        AppState& st = state(c);
        shell::Shell& shell = c.app.shell;
        // Gathers the places that matter for revealing a path: the scan results, the downloads
        // folder and the allowed roots, the last two fetched again for each call. `results` is a
        // non-owning pointer and the callback refers to the shell, so the bundle is meant to be
        // used within this call and not kept.
        const protect_control::RevealPlace place{st.results.get(), downloads::folder(), sprawl::allowed_roots(),
                                                 [&shell](const std::string& p) { return shell.reveal(p); }};
        const Status shown = protect_control::reveal_path(place, path);
        return shown ? Reply::success(nullptr) : Reply::error(shown.error());
      }),
      // The checks of this computer.
      command("endpoint_browsers", Mode::Blocking, args(), [](const Call& c) {
        // This check needs the state for the policy's extension ids and the build ids. The rows
        // from here to `wifi_status` take nothing from the call, so their answers do not depend on
        // settings or policy handed over by the row.
        AppState& st = state(c);
        return protect_control::endpoint_browsers(st.settings->policy().extensionIds, st.extension_build_ids);
      }),
      command("endpoint_extensions", Mode::Blocking, args(),
              [](const Call&) { return extensions::to_json(extensions::all()); }),
      command("endpoint_inventory", Mode::Blocking, args(),
              [](const Call&) { return endpoint::to_json(endpoint::programs()); }),
      command("endpoint_posture", Mode::Blocking, args(), [](const Call&) { return endpoint::posture().to_json(); }),
      command("network_snapshot", Mode::Blocking, args(), [](const Call&) { return network::snapshot().to_json(); }),
      command("presentation_check", Mode::Blocking, args(),
              [](const Call&) { return presentation::check().to_json(); }),
      command("sticky_scan", Mode::Blocking, args(), [](const Call&) { return sticky::scan().to_json(); }),
      command("wifi_status", Mode::Blocking, args(), [](const Call&) { return wifi::check().to_json(); }),
      // Scans for secrets lying around.
      command("scan_cancel", Mode::Task, args(), [](const Call& c) { state(c).scan->cancel(); }),
      command("scan_report", Mode::Task, args(),
              [](const Call& c) { return fullscan::to_json(state(c).scan->stored()); }),
      command("scan_start", Mode::Task, args(text("mode")), [](const Call& c, std::string mode) {
        (void)state(c);
        return scan_control::scan_start(c.app, mode);
      }),
      command("scan_status", Mode::Task, args(), [](const Call& c) {
        (void)state(c);
        return scan_control::scan_status(c.app);
      }),
      command("sprawl_extract", Mode::Task, args(text("path"), u64("line"), text("rule")),
              [](const Call& c, std::string path, std::uint64_t line, std::string rule) {
                // The request names a place by path, line and rule instead of sending the text
                // found there. It goes to the same results object as the other sprawl commands and
                // `reveal_path`, so these commands must agree on what that object holds.
                return scan_control::sprawl_extract(*state(c).results, path, line, rule);
              }),
      command("sprawl_read_export", Mode::Task, args(text("path")),
              [](const Call& c, std::string path) {
                return scan_control::sprawl_read_export(*state(c).results, path);
              }),
      command("sprawl_scan", Mode::Blocking, args(dispatcher::optional(dispatcher::text_list("roots"))),
              [](const Call& c, std::optional<std::vector<std::string>> roots) {
                // Missing roots are passed on as an empty optional and not as an empty list, so
                // the scan can tell "no choice made" from "nothing chosen".
                return scan_control::sprawl_scan(*state(c).results, std::move(roots));
              }),
      command("sprawl_trash", Mode::Task, args(text("path")), [](const Call& c, std::string path) {
        const Status moved = scan_control::sprawl_trash(*state(c).results, path);
        return moved ? Reply::success(nullptr) : Reply::error(moved.error());
      }),
      // Remote support; its bar has a window of its own.
      command("remote_attention", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        remote_control::attention(app);
      }),
      command("remote_bar_action", Mode::Task, args(text("action")), [](const Call& c, std::string action) {
        App app = c.app;
        // The calling window is passed although `called_from` already limits this row to the bar's
        // window. The other remote commands that act on a session also pass their window, but have
        // no such limit in their row, so `remote_control` is where the caller can be told apart.
        return remote_control::bar_action(app, c.window, action);
      }).called_from(kRemoteBarWindow),
      command("remote_begin", Mode::Task,
              args(dispatcher::record<remote::RemoteBegin>("session", "a remote session", remote::read_begin)),
              [](const Call& c, remote::RemoteBegin session) {
                App app = c.app;
                return remote_control::begin(app, c.window, session);
              }),
      command("remote_clipboard_poll", Mode::Blocking, args(), [](const Call& c) {
        App app = c.app;
        return remote_control::clipboard_poll(app, c.window);
      }),
      command("remote_end", Mode::Task, args(), [](const Call& c) {
        App app = c.app;
        return remote_control::end(app, c.window);
      }),
      command("remote_input", Mode::Blocking,
              args(dispatcher::record<std::vector<remote::Event>>("events", "a list of remote events",
                                                                  remote::events_from_value)),
              [](const Call& c, std::vector<remote::Event> events) {
                App app = c.app;
                // The events arrive as one parsed list and are handed on in a single call, which
                // keeps the order the page gave them. Splitting the list over several calls could
                // let input from another call come between.
                return remote_control::input(app, c.window, events);
              }),
      command("remote_readiness", Mode::Task, args(), [](const Call& c) {
        App app = c.app;
        return remote_control::readiness(app).to_json();
      }),
      command("remote_screens", Mode::Task, args(), [](const Call& c) {
        App app = c.app;
        return remote::to_json(remote_control::screens(app));
      }),
      command("remote_set_unattended", Mode::Sync, args(boolean("on")), [](const Call& c, bool on) {
        App app = c.app;
        return remote_control::set_unattended(app, c.window, on);
      }),
      command("remote_update", Mode::Task,
              args(dispatcher::record<remote::RemoteUpdate>("session", "a remote session update",
                                                            remote::read_update)),
              [](const Call& c, remote::RemoteUpdate session) {
                App app = c.app;
                return remote_control::update(app, c.window, session);
              }),
      // Signing in to sites: listening from the main window, the answers from an alert or a toast.
      command("sign_in_listen", Mode::Sync, args(text("stateToken")), [](const Call& c, std::string token) {
        // The token is moved into the listener, so it is not available here afterwards. The
        // handoff is made for each call from the call's own App and goes to the listener together
        // with the token.
        return state(c).loopback->listen(std::move(token), protect_control::handoff(c.app));
      }),
      command("signin_fill", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        const Status filled = autotype_control::signin_fill(app, c.window);
        return filled ? Reply::success(nullptr) : Reply::error(filled.error());
      }).called_from(kAlertWindows),
      command("signin_save", Mode::Sync, args(), [](const Call& c) {
        App app = c.app;
        const Status saved = autotype_control::signin_save(app, c.window);
        return saved ? Reply::success(nullptr) : Reply::error(saved.error());
      }).called_from(kAlertWindows),
  };
  // The span only views the static table. It stays valid after the return because the table is
  // const and is never resized, so callers may keep the span without copying the rows.
  return table;
}

}  // namespace corvane::commands
