#include "app/link_control.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
  app.runtime.spawn([app, message]() mutable { alerts::show_alert(app, message); });
}

// What waits for the vault pages: the extension's messages as page events, oldest first, handed to the
// main window a few at a time, each batch once the page has run the scripts before it, so that a
// flood piles up neither in the program nor in the page. Past the bound the oldest waiting message
// is dropped, and when the backlog has gone one line tells how many were. The "disconnected" notices
// of ended connections wait in a line of their own, with the same bound, and go to the page after the
// messages that wait: a connection's notice still follows its own messages, and the notices of a flood
// of connections do not hold up the messages of the connections that remain.
class PageFeed : public std::enable_shared_from_this<PageFeed> {
 public:
  // From any thread.
  void push(App& app, std::string script, bool pair, bool notice) {
    bool post = false;
    {
      std::lock_guard lock(mutex_);
      Line& line = notice ? notices_ : messages_;
      line.bytes += script.size();
      line.items.push_back({std::move(script), pair});
      while (line.items.size() > kPageBacklog || line.bytes > kPageBacklogBytes) {
        line.bytes -= line.items.front().script.size();
        line.items.pop_front();
        ++dropped_;
      }
      post = !posted_ && in_flight_ < kPageInFlight;
      posted_ = posted_ || post;
    }
    if (post && !app.shell.post([self = shared_from_this(), app]() mutable { self->pump(app); })) {
      browser_link::log("app: the window thread isn't running");
      std::lock_guard lock(mutex_);
      posted_ = false;
      messages_ = {};
      notices_ = {};
    }
  }

 private:
  struct Item {
    std::string script;
    bool pair;
  };
  struct Line {
    std::deque<Item> items;
    std::size_t bytes = 0;  // of their scripts
  };

  // Hands the oldest waiting messages, then notices, to the page, as many as may be in it at once. On
  // the UI thread.
  void pump(App& app) {
    std::vector<Item> batch;
    {
      std::lock_guard lock(mutex_);
      posted_ = false;
      while (in_flight_ < kPageInFlight) {
        Line& line = !messages_.items.empty() ? messages_ : notices_;
        if (line.items.empty()) break;
        line.bytes -= line.items.front().script.size();
        batch.push_back(std::move(line.items.front()));
        line.items.pop_front();
        ++in_flight_;
      }
    }
    for (auto& item : batch) {
      if (item.pair) main_window::show(app, main_window::ShowMode::KeepSize);
      const bool taken = app.shell.has_window(main_window::kLabel) &&
                         app.shell.evaluate_then(main_window::kLabel, std::move(item.script),
                                                 [self = shared_from_this(), app]() mutable { self->ran(app); });
      if (!taken) {
        browser_link::log("app: couldn't hand a request to the vault window");
        std::lock_guard lock(mutex_);
        --in_flight_;
      }
    }
    caught_up();
  }

  // The page has run one script. On the UI thread.
  void ran(App& app) {
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    pump(app);
  }

  // Once nothing waits any more after messages were dropped: one line with their number.
  void caught_up() {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      if (!messages_.items.empty() || !notices_.items.empty() || in_flight_ > 0 || dropped_ == 0) return;
      dropped = std::exchange(dropped_, 0);
    }
    browser_link::log("app: the vault pages fell behind: dropped " + std::to_string(dropped) +
                      " of the extensions' messages");
  }

  std::mutex mutex_;
  Line messages_;
  Line notices_;
  std::size_t in_flight_ = 0;  // handed to the page, not yet run
  bool posted_ = false;        // a pump is queued on the UI thread
  std::size_t dropped_ = 0;
};

// Hands the message to the pages in the main window, watching a request for its answer. A pairing
// request brings the window back first.
void to_pages(App& app, browser_link::Server& server, PageFeed& feed, std::uint64_t connection,
              const std::string& origin, const json::Value& message) {
  const auto type = browser_link::type_of(message);
  const bool notice = type == "disconnected";
  if (!notice) {
    if (auto id = json::get_string(message, "id")) server.expect_reply(connection, *id);
  }
  const json::Value detail = {{"connection", connection}, {"message", message}, {"origin", origin}};
  feed.push(app, event_script(kBrowserLinkEvent, detail), type == "pair", notice);
}

}  // namespace

Status apply_browser_link(App& app, std::string_view build_ids) {
  AppState* state = &need_state(app);
  const auto ids = browser_link::allowed_ids(state->settings->policy().extensionIds, build_ids);
  if (auto registered = browser_link::register_host(ids); !registered) return registered;
  browser_link::Server& server = *state->browser_link;
  return server.enable(ids, browser_link_handler(app, server));
}

browser_link::Handler browser_link_handler(App app, browser_link::Server& server) {
  return [app, &server, feed = std::make_shared<PageFeed>()](std::uint64_t connection, const std::string& origin,
                                                              const json::Value& message) mutable {
    AppState* state = &need_state(app);
    const auto type = browser_link::type_of(message);
    if (type == "guard-alert") return guard_alert(app, *state, message);
    if (state->settings->get().browserIntegration) return to_pages(app, server, *feed, connection, origin, message);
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
