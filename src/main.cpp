// The desktop program: native-messaging host mode or the desktop application.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "host/app.h"
#include "app/app_state.h"
#include "host/assets.h"
#include "host/capabilities.h"
#include "app/commands.h"
#include "host/context.h"
#include "host/dispatcher.h"
#include "base/service.h"
#include "app/setup.h"
#include "app/autotype_control.h"
#include "app/menus.h"
#include "app/updates.h"
#include "browser/browser_host.h"
#include "app/startup.h"
#include "app/lock.h"
#include "app/main_window.h"
#include "platform/file_modes.h"
#include "platform/glib_log.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "base/runtime.h"
#include "shell/gtk/gtk_shell.h"

#ifdef CORVANE_TEST_EXTENSION_IDS
#include "app/link_control.h"
#endif

#ifdef CORVANE_TEST_BUNDLE
namespace corvane::assets::testing {
const Bundle& e2e_fixture();
}
// The test build's own commands (tests/e2e/fixture_commands.cpp).
namespace corvane::e2e {
bool is_test_command(const shell::Invocation& call);
void run_test_command(App app, shell::Invocation call, shell::Responder respond);
}  // namespace corvane::e2e
#endif

namespace corvane {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // 8 MiB

// The pages served under the application's own origin. A test build of the program serves a fixture
// bundle instead (see CMakeLists.txt); the production program has no way to serve anything else.
const assets::Bundle& bundle() {
#ifdef CORVANE_TEST_BUNDLE
  return CORVANE_TEST_BUNDLE();
#else
  return assets::embedded();
#endif
}

// Builds the generated context on a thread with an 8 MiB stack and waits for it.
struct ContextJob {
  std::optional<context::Context> context;
  std::string failure;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "cv-context");
  try {
    job->context = run::inner(bundle(), commands::rows());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Ends the program when the context cannot be built, as start-up failures do.
context::Context build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0;
  created = created && pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
            pthread_create(&thread, &attr, &context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "corvane: the generated application context failed during creation: %s\n",
                 job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

// CORVANE_SHELL_TRACE=1 makes the shell and the dispatcher name each call on standard error.
bool shell_trace() {
  const char* trace = std::getenv("CORVANE_SHELL_TRACE");
  return trace != nullptr && std::strcmp(trace, "1") == 0;
}

#ifdef CORVANE_TEST_BUNDLE
// The test build's trace also names how each command was answered: "ok", or the error when it is a
// bare code, never a value (an answer may carry a secret, an error a path or a message).
bool is_code(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

shell::Responder traced_answer(std::string command, shell::Responder respond) {
  return shell::Responder([command = std::move(command), respond = std::move(respond)](shell::Reply reply) {
    const std::string outcome = reply.ok ? "ok" : is_code(reply.value) ? "error:" + reply.value.get<std::string>() : "error";
    std::fprintf(stderr, "corvane-shell: answer %s %s\n", command.c_str(), outcome.c_str());
    respond(std::move(reply));
  });
}
#endif

std::string working_folder() {
  std::vector<char> buffer(PATH_MAX);
  return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}

// Elects this process as the user's one instance. A second start hands its arguments over and is
// done; when the election itself fails the program runs anyway, rather than not at all. False when
// this process has handed over and must end.
bool elect_instance(const std::vector<std::string>& args, std::unique_ptr<platform::SingleInstance>& instance) {
  auto election = platform::SingleInstance::acquire(platform::SingleInstance::default_options(),
                                                    platform::Handover{args, working_folder()});
  switch (election.outcome) {
    case platform::SingleInstance::Outcome::HandedOver:
      return false;
    case platform::SingleInstance::Outcome::Primary:
      instance = std::move(election.instance);
      break;
    case platform::SingleInstance::Outcome::Failed:
      std::fprintf(stderr, "corvane: starting without the single-instance lock: %s\n", election.error.c_str());
      break;
  }
  return true;
}

// The shell's handlers, all installed before the event loop runs so that nothing the loop delivers
// can find a facility without its handler. The dialog facility needs none; global shortcuts start
// with no chords (the set-up routine registers them).
void connect_shell(shell::GtkShell& shell, App& app, std::unique_ptr<platform::SingleInstance> instance,
                   const capabilities::Authority& permissions, const dispatcher::Table& commands,
                   const menus::Hooks& menu_hooks) {
  shell.attach_single_instance(std::move(instance));
  shell.on_second_instance([&app](std::vector<std::string>, std::string) { on_second_instance(app); });
  shell.set_intercept_links(true);
  shell.on_shortcut([&app, &menu_hooks](std::string_view chord) { menus::on_shortcut(app, chord, menu_hooks); });
  shell.on_admit([&permissions](const shell::Invocation& call) {
#ifdef CORVANE_TEST_BUNDLE
    if (e2e::is_test_command(call)) return std::optional<std::string>();
#endif
    return capabilities::admit(permissions, call);
  });
  shell.on_command([&app, &commands, trace = shell_trace()](shell::Invocation call, shell::Responder respond) {
    if (trace) std::fprintf(stderr, "corvane-shell: dispatch %s\n", call.command.c_str());
#ifdef CORVANE_TEST_BUNDLE
    if (e2e::is_test_command(call)) return e2e::run_test_command(app, std::move(call), std::move(respond));
    if (trace) respond = traced_answer(call.command, std::move(respond));
#endif
    commands.handler(app)(std::move(call), std::move(respond));
  });
  shell.on_scheme_request([](const std::string& url) {
    assets::Response r = assets::serve(bundle(), url);
    return shell::SchemeResponse{r.status, std::move(r.content_type), std::move(r.headers), std::move(r.body)};
  });
  shell.on_navigation([&app](std::string_view label, const std::string& url) {
    return main_window::allow_navigation(app, label, url);
  });
  shell.on_new_window([&app](std::string_view label, const std::string& url) {
    main_window::new_window_requested(app, label, url);
  });
  shell.on_download_start([&app](const shell::DownloadStart& d) { return main_window::download_starting(app, d); });
  shell.on_download_end([&app](const shell::DownloadEnd& d) { main_window::download_finished(app, d); });
  shell.on_menu([&app, &menu_hooks](std::string_view id) { menus::on_menu(app, id, menu_hooks); });
  shell.on_window_event([&app](std::string_view label, shell::WindowEvent event) {
    return main_window::on_window_event(app, label, event);
  });
  shell.on_run_event([&app](shell::RunEvent event) { on_run_event(app, event); });
  shell.on_terminate([&app] { quit(app); });
}

int run_desktop(int argc, char** argv) {
  platform::use_glib_log();
  const std::vector<std::string> args(argv, argv + argc);
  const bool hidden = hidden_requested(args);
  // Built before anything else starts: a context that cannot be built ends the program with 101.
  const context::Context context = build_context_on_large_stack();

  // Before the display is opened, so that a second start never shows anything.
  std::unique_ptr<platform::SingleInstance> instance;
  if (!elect_instance(args, instance)) return 0;

  std::string error;
  auto shell = shell::GtkShell::create(&argc, &argv, error);
  if (!shell) {
    std::fprintf(stderr, "Corvane desktop failed to start: %s\n", error.c_str());
    return 101;
  }
  runtime::Runtime runtime;
  StateRegistry registry;
  App app{*shell, runtime, &registry};

  const menus::Hooks menu_hooks{[](App& a) { updates::menu_check(a, setup::update_hooks(a)); },
                                [](App& a) { (void)autotype_control::begin_auto_type(a, browser_watch::desktop()); }};
  const dispatcher::Table commands(corvane::commands::rows());
  connect_shell(*shell, app, std::move(instance), *context.permissions, commands, menu_hooks);

  std::optional<shell::Icon> icon;
  if (context.default_window_icon) {
    icon = shell::Icon{context::Icon::kSize, context::Icon::kSize, context.default_window_icon->rgba};
  }
  // The set-up routine runs first inside the event loop, on the UI thread.
  setup::Services services = setup::default_services(icon);
#ifdef CORVANE_TEST_EXTENSION_IDS
  // The test build also trusts the end-to-end tests' own browser extension.
  services.apply_browser_link = [](App& a, const settings::Settings&) {
    return apply_browser_link(a, CORVANE_TEST_EXTENSION_IDS);
  };
  services.extension_build_ids = CORVANE_TEST_EXTENSION_IDS;
#endif
  // Every way out (the Quit items and their accelerator, the tray, SIGTERM, SIGINT, SIGHUP, the
  // last window gone) has ended the event loop through quit(app). Then the services stop, the last
  // started first, while the state, the shell and the runtime they read are all still there.
  service::Owner owner;
  const int status = shell->run([&app, &registry, &owner, &services, hidden] {
    return setup::run(app, registry, owner, hidden, services);
  });
  owner.stop();
  runtime.stop();
  return status;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts and before the web engine makes its folders.
  corvane::platform::make_created_files_private();
  const std::vector<std::string> args(argv, argv + argc);
  if (auto origin = corvane::browser_host_origin(args)) return corvane::run_browser_host(*origin);
  corvane::platform::raise_descriptor_limit();
  return corvane::run_desktop(argc, argv);
}
