/*
 * Runs an update check as a chain of stages over one shared Flow: manifest, dialog, download,
 * install. Each stage first sets `on_drop` to the word that holds if the chain ends there, then
 * passes the pointer on to the next callback; the first answer wins. check() starts the chain and
 * returns at once. update_check blocks on a promise until the word comes, while menu_check turns
 * the word into a toast. Those two look at the managed policy; check() does not.
 */
#include "app/updates.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "app/app_state.h"
#include "base/runtime.h"

namespace corvane::updates {

namespace {

using self_update::Release;

// One check on its way. Its stages follow one another (fetch, dialog, download, install), each
// started by the one before, so the flow is never touched by two threads at once. Whoever lets go
// of it last answers the word of the stage it was in, when nobody answered before: a job or task
// that the runtime dropped, or a stage that threw, still ends the check exactly once.
struct Flow {
  Flow(App a, bool asked, Hooks h, std::function<void(std::string)> d)
      : app(a), user_asked(asked), hooks(std::move(h)), done(std::move(d)) {}
  ~Flow() { answer(on_drop); }
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  void answer(std::string_view word) {
    // exchange returns the earlier value, so only the first caller sees false and goes on. The
    // catch below matters for the destructor, where an escaping exception would end the program.
    if (answered.exchange(true)) return;
    try {
      if (done) done(std::string(word));
    } catch (...) {
      log::failed("updates", "the update check's continuation");
    }
  }

  App app;
  const bool user_asked;
  const Hooks hooks;
  std::function<void(std::string)> done;
  // A view, not a copy: store only words whose text lasts for the whole run, such as the constants
  // of this namespace.
  std::string_view on_drop = kUnavailable;
  std::atomic<bool> answered{false};
};
using FlowPtr = std::shared_ptr<Flow>;

// Runs one stage's body; an exception answers the stage's word.
template <class F>
void guarded(const FlowPtr& flow, F&& body) {
  try {
    body();
  } catch (...) {
    log::failed("updates", "an update check stage");
    // `on_drop` is read when the exception arrives, so the word is that of the stage reached. A
    // throw in fetch_installer, called from the dialog's task, answers "failed" and not
    // "declined".
    flow->answer(flow->on_drop);
  }
}

void install(const FlowPtr& flow, const std::filesystem::path& installer) {
  flow->on_drop = kFailed;
  if (!flow->hooks.lock) {
    flow->answer(kFailed);
    return;
  }
  // Locked before the launch, so the installer does not open beside an unlocked vault.
  flow->hooks.lock();
  if (!self_update::launch(flow->app.shell, installer).ok()) {
    flow->answer(kFailed);  // the vault stays locked
    return;
  }
  // The installer is open from here on. If the runtime drops the timer below, the destructor
  // answers "installing" and not "failed".
  flow->on_drop = kInstalling;
  runtime::pool_sleep(flow->app.runtime, kExitPause, [flow] {
    guarded(flow, [&] {
      // The exit is asked for before the word goes out, so whoever hears "installing" knows the
      // request was made.
      flow->app.shell.exit(0);
      flow->answer(kInstalling);
    });
  });
}

void fetch_installer(const FlowPtr& flow, Release release) {
  flow->on_drop = kFailed;
  auto result = std::make_shared<std::optional<Result<std::filesystem::path>>>();
  auto shared = std::make_shared<const Release>(std::move(release));
  flow->app.runtime.spawn_blocking_then(
      [flow, shared, result] { result->emplace(self_update::download(flow->hooks.site, *shared)); },
      [flow, result] {
        guarded(flow, [&] {
          // Two layers: an empty slot means the job stored no result, a filled one that is not ok
          // means the download failed. Both must be ruled out before value() is read.
          if (!*result || !(*result)->ok()) {
            flow->answer(kFailed);
            return;
          }
          install(flow, (*result)->value());
        });
      });
}

void ask(const FlowPtr& flow, Release release) {
  // A dialog that goes away without an answer counts as a refusal, with the same words as the
  // refusal below.
  flow->on_drop = flow->user_asked ? kDeclined : kNone;
  // Built in a statement of its own because it reads `release`, which the capture in the next
  // statement moves away.
  shell::DialogSpec spec = dialog(release, flow->hooks.site);
  flow->app.shell.message_dialog(std::move(spec), [flow, release = std::move(release)](bool accepted) mutable {
    // On the UI thread: the rest goes back to a task.
    flow->app.runtime.spawn([flow, release = std::move(release), accepted]() mutable {
      guarded(flow, [&] {
        if (!accepted) {
          flow->answer(flow->user_asked ? kDeclined : kNone);
          return;
        }
        fetch_installer(flow, std::move(release));
      });
    });
  });
}

void fetch_manifest(const FlowPtr& flow) {
  flow->on_drop = kUnavailable;
  auto result = std::make_shared<std::optional<Result<Release>>>();
  flow->app.runtime.spawn_blocking_then(
      [flow, result] { result->emplace(self_update::check(flow->hooks.site, flow->hooks.current)); },
      [flow, result] {
        guarded(flow, [&] {
          if (!*result || !(*result)->ok()) {
            flow->answer(kUnavailable);
            return;
          }
          if (!(*result)->value().newer) {
            flow->answer(kNone);
            return;
          }
          // Moves the release out of the slot, so `result` must not be read after this.
          ask(flow, std::move(**result).value());
        });
      });
}

json::Value toast(std::string_view level, std::string_view title, std::string detail) {
  return json::Value{{"level", level}, {"site", ""}, {"title", title}, {"detail", std::move(detail)}};
}

bool policy_disables_updates(const AppState& state) {
  // Without settings there is no policy to read, and updates count as allowed.
  return state.settings != nullptr && state.settings->policy().disableUpdates;
}

}  // namespace

shell::DialogSpec dialog(const Release& release, const self_update::Site& site) {
  shell::DialogSpec spec;
  spec.title = "Update Corvane";
  spec.message = "Corvane " + release.version + " is available (you have " + release.current +
                 "). Corvane downloads it from " + site.domain() +
                 ", checks it, locks your vault and opens the installer.";
  spec.accept = "Update now";
  spec.cancel = "Later";
  return spec;
}

json::Value managed_toast() {
  return toast("info", "Updates are managed by your organization",
               "Your IT team installs new versions of Corvane on this computer.");
}

json::Value up_to_date_toast(std::string_view current) {
  return toast("info", "Corvane is up to date", "You have the latest version (" + std::string(current) + ").");
}

json::Value failure_toast(const self_update::Site& site) {
  return toast("suspicious", "Couldn't check for updates",
               "Corvane couldn't reach " + site.domain() +
                   " or install the update. The Download page has the latest installers.");
}

void check(App app, bool user_asked, Hooks hooks, std::function<void(std::string)> done) {
  auto flow = std::make_shared<Flow>(app, user_asked, std::move(hooks), std::move(done));
  // If the runtime drops this task unrun, the last pointer goes with it and the destructor answers
  // the initial "unavailable".
  app.runtime.spawn([flow] { guarded(flow, [&] { fetch_manifest(flow); }); });
}

std::string update_check(App app, Hooks hooks) {
  const AppState* state = &need_state(app);
  if (policy_disables_updates(*state)) return std::string(kManaged);
  // Shared because `done` is a std::function, which needs a copyable callable, and a promise can
  // only be moved. A second set_value would throw; Flow::answer lets just one through.
  auto reply = std::make_shared<std::promise<std::string>>();
  std::future<std::string> word = reply->get_future();
  check(app, true, std::move(hooks), [reply](std::string w) { reply->set_value(std::move(w)); });
  // A dropped check does not leave this waiting, since letting go of the flow answers too.
  return word.get();
}

void menu_check(App app, Hooks hooks) {
  const AppState* state = &need_state(app);
  if (policy_disables_updates(*state)) {
    app.runtime.spawn([hooks = std::move(hooks)] {
      try {
        if (hooks.show_toast) hooks.show_toast(managed_toast());
      } catch (...) {
        log::failed("updates", "showing the managed-updates toast");
      }
    });
    return;
  }
  // check() takes a copy of the hooks for its flow; this shared one serves the callback, which may
  // run after menu_check has returned.
  auto shared = std::make_shared<const Hooks>(std::move(hooks));
  check(app, true, *shared, [app, shared](std::string word) {
    try {
      if (word == kNone) {
        if (shared->show_toast) shared->show_toast(up_to_date_toast(shared->current));
      } else if (word != kDeclined && word != kInstalling) {
        if (shared->show_toast) shared->show_toast(failure_toast(shared->site));
        app.shell.open_url(shared->site.origin + std::string(self_update::kDownloadPagePath));
      }
    } catch (...) {
      log::failed("updates", "telling the outcome of a check from the menu");
    }
  });
}

}  // namespace corvane::updates
