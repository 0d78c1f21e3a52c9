// A small program on the GTK shell for the updater's end-to-end test: it runs one update check
// against the site given on its command line, with the shell's real dialog, opener and exit, and
// prints what happens as "PROBE <event> ..." lines on standard error, each with the milliseconds
// since its start.
//
//   corvane_updates_probe ORIGIN asked|unasked|menu
//
// "asked" and "unasked" run a check with user_asked true or false; "menu" runs the menu item's task
// and ends 1 s after a toast, or after 6 s.
// The lock step prints "lock"; toasts print "toast <JSON>". A check that ends without installing
// ends the probe with status 10; an installing check ends it through the flow's own exit (0).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "base/runtime.h"
#include "shell/gtk/gtk_shell.h"
#include "app/updates.h"

using namespace corvane;

namespace {

const auto kStart = std::chrono::steady_clock::now();

void say(const std::string& line) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
  std::fprintf(stderr, "PROBE %lld %s\n", static_cast<long long>(ms), line.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto shell = shell::GtkShell::create(&argc, &argv, error);
  if (!shell || argc != 3) {
    say("failed " + (shell ? std::string("usage: ORIGIN asked|unasked|menu") : error));
    return 101;
  }
  const std::string origin = argv[1];
  const std::string mode = argv[2];

  runtime::Runtime runtime;
  StateRegistry registry;
  auto state = std::make_unique<AppState>();
  state->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
  registry.put(std::move(state));
  App app{*shell, runtime, &registry};

  updates::Hooks hooks;
  hooks.current = "1.18.6";
  hooks.site = {origin, "linux-x86_64"};
  hooks.lock = [] { say("lock"); };
  shell::Shell* s = shell.get();
  hooks.show_toast = [s, &runtime](json::Value toast) {
    say("toast " + json::compact(toast));
    // The menu road answers nobody: end a moment after its toast (and its opener call).
    runtime.after(std::chrono::seconds(1), [s] { s->exit(10); });
  };
  s->on_run_event([](shell::RunEvent e) {
    say(e == shell::RunEvent::ExitRequested ? "run-event exit-requested"
        : e == shell::RunEvent::Exit        ? "run-event exit"
                                            : "run-event other");
  });
  const int status = shell->run([&] {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "/index.html";
    spec.title = "Probe";
    if (!s->create_window(spec)) return false;
    say("ready");
    if (mode == "menu") {
      updates::menu_check(app, hooks);
      // A road that shows nothing ends here.
      runtime.after(std::chrono::seconds(6), [s] { s->exit(10); });
    } else {
      updates::check(app, mode == "asked", hooks, [s](std::string word) {
        say("result " + word);
        if (word != updates::kInstalling) s->exit(10);
      });
    }
    return true;
  });
  runtime.stop();
  return status;
}
