/*
 * Carries messages between the browser extension and the vault pages. Applying the link registers
 * the host manifests and then enables the server with a handler, which sorts each incoming message
 * into an alert, a page event, a refusal or nothing. The pages' answers travel back by the
 * connection number that was put into the page event.
 */
#include "app/link_control.h"

#include <cstdio>
#include <cstdlib>

#include "app/alerts.h"
#include "app/app_state.h"
#include "app/main_window.h"
#include "app/page_events.h"
#include "browser/browser_link.h"

namespace corvane {

namespace {

// The extension asks for an alert window: shown within the shared rate limit, whatever the setting,
// and never answered.
void guard_alert(App& app, AppState& state, const json::Value& message) {
  if (!state.link_rate.allow(rate_limit::Limiter::Clock::now())) return;
  // The task holds its own copies, since it may run after the handler and its message reference
  // are gone.
  app.runtime.spawn([app, message]() mutable { alerts::show_alert(app, message); });
}

// Hands the message to the pages in the main window, watching a request for its answer. A pairing
// request brings the window back first.
void to_pages(App& app, browser_link::Server& server, std::uint64_t connection, const std::string& origin,
              const json::Value& message) {
  const auto type = browser_link::type_of(message);
  if (type != "disconnected") {
    // Registered before the message is posted, so the page cannot answer before the server expects
    // it. A message without a text id is still handed on, only not watched.
    if (auto id = json::get_string(message, "id")) server.expect_reply(connection, *id);
  }
  const bool pair = type == "pair";
  json::Value detail = {{"connection", connection}, {"message", message}, {"origin", origin}};
  const bool posted = app.shell.post([app, pair, script = event_script(kBrowserLinkEvent, detail)]() mutable {
    if (pair) main_window::show(app, main_window::ShowMode::KeepSize);
    if (!eval_checked(app, std::move(script))) browser_link::log("app: couldn't hand a request to the vault window");
  });
  if (!posted) browser_link::log("app: the window thread isn't running");
}

}  // namespace

Status apply_browser_link(App& app, std::string_view build_ids) {
  AppState* state = &need_state(app);
  const auto ids = browser_link::allowed_ids(state->settings->policy().extensionIds, build_ids);
  // A failed registration returns here, before the server is given the new ids.
  if (auto registered = browser_link::register_host(ids); !registered) return registered;
  browser_link::Server& server = *state->browser_link;
  return server.enable(ids, browser_link_handler(app, server));
}

browser_link::Handler browser_link_handler(App app, browser_link::Server& server) {
  // The application is captured by value but the server by reference, so the server must outlive
  // this handler.
  return [app, &server](std::uint64_t connection, const std::string& origin, const json::Value& message) mutable {
    AppState* state = &need_state(app);
    const auto type = browser_link::type_of(message);
    if (type == "guard-alert") return guard_alert(app, *state, message);
    if (state->settings->get().browserIntegration) return to_pages(app, server, connection, origin, message);
    // A closed connection has nobody left to read a refusal; other messages get one that carries
    // their own id.
    if (type == "disconnected") return;
    (void)server.send(connection, browser_link::error_answer("browser_integration_off", browser_link::id_of(message)));
  };
}

Status browser_link_send(AppState& state, std::uint64_t connection, const json::Value& message) {
  if (state.settings->get().browserIntegration && message.is_object()) {
    return state.browser_link->send(connection, message);
  }
  browser_link::log("app: the vault pages tried to answer while Browser extension is off");
  return Failure{"browser_link_disabled"};
}

}  // namespace corvane
