// A small program on the GTK shell for its end-to-end test: one window with a test page, the
// application menu, a tray icon and a global shortcut; it prints what its hooks receive as
// "PROBE <event> ..." lines on standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib-unix.h>
#include <glib.h>

#include "shell/gtk/gtk_shell.h"

using namespace corvane::shell;

namespace {

// A link that covers the page (a click anywhere opens it in a new window) and a blob download.
constexpr const char* kPage = R"(<!doctype html><html><body style="margin:0">
<a href="https://example.org/x" target="_blank" style="display:block;width:100vw;height:100vh">external</a>
<script>
const a = document.createElement('a');
a.href = URL.createObjectURL(new Blob(['{"a":1}'], {type: 'application/json'}));
a.download = 'x:y.json';
document.body.appendChild(a);
a.click();
</script></body></html>)";

// Flushed after each line, so that a test waiting for a PROBE line sees it while the program still
// runs.
void say(const std::string& line) {
  std::fprintf(stderr, "PROBE %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto shell = GtkShell::create(&argc, &argv, error);
  if (!shell) {
    say("failed " + error);
    return 101;
  }
  const char* downloads = std::getenv("PROBE_DOWNLOADS");
  Shell* s = shell.get();
  // The requested path is ignored: /index.html and any other path get the same HTML with status
  // 200.
  s->on_scheme_request([](const std::string&) { return SchemeResponse{200, "text/html", {}, kPage}; });
  s->on_navigation([](std::string_view, const std::string& url) {
    say("navigation " + url);
    // The slash after the host belongs to the check: the probe's own /index.html answers true,
    // while the page's external link, or a host that merely begins with "localhost", answers
    // false.
    return url.starts_with("corvane://localhost/");
  });
  s->on_new_window([](std::string_view label, const std::string& url) { say("new-window " + std::string(label) + " " + url); });
  s->on_download_start([downloads](const DownloadStart& d) -> std::optional<std::string> {
    say("download-start " + d.window + " " + d.url.substr(0, 25) + " " + d.suggested_name);
    // Without PROBE_DOWNLOADS the hook names no path; with it, folder and suggested name are
    // joined as they come.
    if (downloads == nullptr) return std::nullopt;
    return std::string(downloads) + "/" + d.suggested_name;
  });
  s->on_download_end([](const DownloadEnd& d) {
    say("download-end " + d.window + " " + (d.ok ? "ok " : "failed ") + d.path.value_or("-"));
  });
  s->on_shortcut([](std::string_view chord) { say("shortcut " + std::string(chord)); });
  s->on_run_event([](RunEvent e) {
    say(e == RunEvent::ExitRequested ? "run-event exit-requested" : e == RunEvent::Exit ? "run-event exit" : "run-event other");
  });
  s->on_menu([s](std::string_view id) {
    say("menu " + std::string(id));
    if (id != "palette") return;
    s->message_dialog({"Update", "Update now?", "Update now", "Later"},
                      [](bool accepted) { say(std::string("dialog ") + (accepted ? "accepted" : "refused")); });
    // Fires once, half a second after message_dialog has returned. The lambda captures nothing, as
    // GLib takes a plain C callback, so the shell travels as the data pointer.
    g_timeout_add(500, [](gpointer p) -> gboolean {
      static_cast<Shell*>(p)->request_attention("main", Attention::Critical);
      say("attention");
      return G_SOURCE_REMOVE;
    }, s);
  });
  // SIGUSR1: an attention request on the main window, whatever window has the focus then.
  g_unix_signal_add(SIGUSR1, [](gpointer p) -> gboolean {
    // GLib calls this from the main loop and not inside the signal handler, so GTK calls and
    // printing are allowed here.
    static_cast<Shell*>(p)->request_attention("main", Attention::Critical);
    say("attention-signal");
    return G_SOURCE_CONTINUE;
  }, s);
  // The hooks are all set before run, so that events of the first page load already find theirs.
  // Returning false gives up the start, and "ready" is then never printed.
  return shell->run([s] {
    const bool menu = s->set_app_menu(
        {{"Corvane",
          {{MenuItem::Role::Item, "palette", "Quick access", "CmdOrCtrl+K"},
           {MenuItem::Role::Separator, "", "", ""},
           {MenuItem::Role::Quit, "", "", ""}}},
         {"Edit", {{MenuItem::Role::Undo, "", "", ""}, {MenuItem::Role::Copy, "", "", ""}}}});
    const bool bad_menu = s->set_app_menu({{"X", {{MenuItem::Role::Item, "x", "X", "CmdOrCtrl+Hyper+K"}}}});
    say(std::string("app-menu ") + (menu ? "1" : "0") + " bad-accelerator " + (bad_menu ? "1" : "0"));
    WindowSpec spec;
    spec.label = "main";
    spec.url = "/index.html";
    spec.title = "Probe";
    spec.app_menu = true;
    spec.width = 640;
    spec.height = 480;
    if (!s->create_window(spec)) return false;
    // 32 x 32 pixels of 4 bytes each: 4096 bytes, all with the value 200.
    const Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
    say(std::string("tray ") + (s->create_tray(icon, "Corvane", {{"quick", "Quick access"}, {"quit", "Quit Corvane"}}) ? "1" : "0"));
    say(std::string("register ") + (s->register_shortcut("Ctrl+Alt+K") ? "1" : "0"));
    // The same chord again, so that the output shows how the shell answers for one it has just
    // been asked to register.
    say(std::string("register-again ") + (s->register_shortcut("Ctrl+Alt+K") ? "1" : "0"));
    say("ready");
    return true;
  });
}
