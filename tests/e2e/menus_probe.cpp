// A small program on the GTK shell for the end-to-end test of the menus, the tray and the global
// shortcuts: it builds them with the program's own modules over an application state, and prints
// what happens as "PROBE <event> ..." lines on standard error. Its page reports every page event it
// receives through the command bridge ("PROBE page <event> clipboard=<text>").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_state.h"
#include "app/lock.h"
#include "app/menus.h"
#include "platform/clipboard.h"
#include "shield/clipboard.h"
#include "base/runtime.h"
#include "shell/gtk/gtk_shell.h"

using namespace corvane;

namespace {

constexpr const char* kPage = R"(<!doctype html><html><body><p>menus probe</p><script>
for (const name of ['corvane:lock', 'corvane:panic', 'corvane:open-quick-access', 'corvane:add-login',
                    'corvane:presentation-toggle']) {
  window.addEventListener(name, () => window.__CV_INVOKE__('report', {event: name}));
}
window.__CV_INVOKE__('report', {event: 'loaded'});
</script></body></html>)";

void say(const std::string& line) {
  std::fprintf(stderr, "PROBE %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto shell = shell::GtkShell::create(&argc, &argv, error);
  if (!shell) {
    say("failed " + error);
    return 101;
  }
  runtime::Runtime runtime;
  StateRegistry registry;
  App app{*shell, runtime, &registry};
  platform::RecordingClipboard clip;

  // The update hook also puts the program's secret back on the clipboard, so that a later lock road
  // shows whether it clears it.
  const menus::Hooks hooks{[](App& a) {
                             say("update-check");
                             (void)a.state()->clipboard->copy("s3cret", 300);
                           },
                           [](App&) { say("auto-type"); }};
  shell->on_menu([&app, &hooks](std::string_view id) { menus::on_menu(app, id, hooks); });
  shell->on_shortcut([&app, &hooks](std::string_view chord) { menus::on_shortcut(app, chord, hooks); });
  shell->on_scheme_request([](const std::string&) { return shell::SchemeResponse{200, "text/html", {}, kPage}; });
  shell->on_admit([](const shell::Invocation& call) -> std::optional<std::string> {
    if (call.window == "main" && call.command == "report") return std::nullopt;
    return "not allowed";
  });
  shell->on_command([&clip](shell::Invocation call, shell::Responder reply) {
    const auto& event = call.args.contains("event") ? call.args["event"] : nlohmann::json();
    say("page " + (event.is_string() ? event.get<std::string>() : std::string("?")) +
        " clipboard=" + clip.content().text);
    reply(shell::Reply::success(nullptr));
  });
  // As in the program: every request to end takes the quit road.
  shell->on_terminate([&app] { quit(app); });
  shell->on_run_event([&clip](shell::RunEvent e) {
    if (e == shell::RunEvent::Exit) say("exit clipboard=" + clip.content().text);
  });

  const int status = shell->run([&] {
    auto state = std::make_unique<AppState>();
    state->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
    state->clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
    AppState* s = state.get();
    registry.put(std::move(state));
    if (!menus::build_app_menu(app)) return false;
    const shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 180)};
    s->tray_present.store(menus::build_tray(app, icon));
    say(std::string("tray ") + (s->tray_present ? "1" : "0"));

    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "/index.html";
    spec.title = "Corvane";
    spec.width = 1240;
    spec.height = 820;
    spec.min_width = 380;
    spec.min_height = 560;
    spec.app_menu = true;
    if (!app.shell.create_window(spec)) return false;

    apply_hotkeys(app);
    say(std::string("hotkeys quick=") + (s->quick_hotkey_active ? "1" : "0") +
        " autotype=" + (s->autotype_hotkey_active ? "1" : "0") + " panic=" + (s->panic_hotkey_active ? "1" : "0"));
    // The program's secret on the clipboard, so the lock roads show what they clear.
    (void)s->clipboard->copy("s3cret", 300);
    say("ready");
    return true;
  });
  runtime.stop();
  return status;
}
