// The desktop program: native-messaging host mode or the desktop application.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "app.h"
#include "browser_host.h"
#include "lib.h"
#include "main_window.h"
#include "platform/single_instance.h"
#include "runtime.h"
#include "shell/gtk/gtk_shell.h"

namespace corvane {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // 8 MiB

// ---- PLACEHOLDERS: the lead replaces these with the real modules -------------------------------

// PLACEHOLDER(context): replace with the `context` module's builder (identity, configuration,
// security policy, assets, capability map). Throws on failure.
struct Context {
  std::string identifier = "com.tarnwick.corvane";
};
Context build_context() { return Context{}; }

// PLACEHOLDER(native messaging host): the host is built with the browser integration. Until then
// host mode ends at once, without a window.
int run_browser_host(const std::string& origin) {
  (void)origin;
  std::fputs("corvane: the native-messaging host is not available in this build\n", stderr);
  return 1;
}

// PLACEHOLDER(capabilities): replace with `capabilities::admit`. Admits calls from pages of the
// application's own origin: the commands of the alert windows from "alert" and "toast", the remote
// bar's from "remote-bar", every other command and the shell's content-protection command from
// "main" only.
std::optional<std::string> placeholder_admit(const shell::Invocation& call) {
  const std::string origin = std::string(shell::kOrigin) + "/";
  if (!call.url.starts_with(origin)) return "not allowed";
  const std::string& c = call.command;
  std::string window = "main";
  if (c == "alert_dismiss" || c == "alert_open_main" || c == "signin_fill" || c == "signin_save") {
    window = call.window == "toast" ? "toast" : "alert";
  } else if (c == "remote_bar_action") {
    window = "remote-bar";
  } else if (c.starts_with("plugin:") && c != shell::kSetContentProtected) {
    return "not allowed";
  }
  if (call.window != window) return "not allowed";
  return std::nullopt;
}

// PLACEHOLDER(dispatcher): replace with `dispatcher::dispatch_command`.
void placeholder_dispatch(shell::Invocation call, shell::Responder reply) {
  if (const char* trace = std::getenv("CORVANE_SHELL_TRACE"); trace != nullptr && std::strcmp(trace, "1") == 0) {
    std::fprintf(stderr, "corvane-shell: dispatch %s\n", call.command.c_str());
  }
  reply(shell::Reply::error("not handled"));
}

// PLACEHOLDER(assets): replace with the asset module's serving function. Until the bundle exists
// this serves the files of the folder named by CORVANE_TEST_FIXTURE_DIR (a test-only variable: the
// end-to-end test points it at its fixture pages); without it every request answers 404.
shell::SchemeResponse placeholder_serve(const std::string& url) {
  shell::SchemeResponse missing{404, "text/plain", {}, "not found"};
  const char* root = std::getenv("CORVANE_TEST_FIXTURE_DIR");
  const std::string origin = std::string(shell::kOrigin) + "/";
  if (root == nullptr || root[0] != '/' || !url.starts_with(origin)) return missing;
  std::string path = url.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "index.html";
  // Plain names only: no dot files, no "..", no percent escapes.
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part[0] == '.' || part.find('%') != std::string::npos) return missing;
    start = end + 1;
  }
  const std::string file = std::string(root) + "/" + path;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return missing;
  struct stat st {};
  std::string body;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 16 * 1024 * 1024) {
    body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < body.size()) {
      const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
  } else {
    ::close(fd);
    return missing;
  }
  ::close(fd);
  std::string type = "application/octet-stream";
  if (path.ends_with(".html")) type = "text/html";
  if (path.ends_with(".js")) type = "text/javascript";
  if (path.ends_with(".css")) type = "text/css";
  if (path.ends_with(".json")) type = "application/json";
  return {200, type, {{"Access-Control-Allow-Origin", std::string(shell::kOrigin)}}, std::move(body)};
}

// PLACEHOLDER(set-up routine): replace with the set-up routine, which gets `hidden`. Creates the main
// window as the set-up routine will.
bool placeholder_setup(App& app, bool hidden) {
  shell::WindowSpec spec;
  spec.label = std::string(main_window::kLabel);
  spec.url = "/index.html";
  spec.title = "Corvane";
  spec.width = 1240;
  spec.height = 820;
  spec.min_width = 380;
  spec.min_height = 560;
  spec.visible = !(hidden && app.shell.tray_present());
  spec.content_protected = true;
  spec.devtools = false;
  spec.app_menu = true;
  return app.shell.create_window(spec);
}

// ---- End of placeholders ----------------------------------------------------------------------

// Builds the generated context on a thread with an 8 MiB stack and waits for it.
struct ContextJob {
  std::optional<Context> context;
  std::string failure;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "cv-context");
  try {
    job->context = build_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Ends the program when the context cannot be built, as start-up failures do.
Context build_context_on_large_stack() {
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

std::string working_folder() {
  std::vector<char> buffer(PATH_MAX);
  return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // 1. The start option.
  const bool hidden = hidden_requested(args);

  // 3. The generated context, on its own thread with a large stack.
  Context context = build_context_on_large_stack();
  (void)context;

  // 4. The application. The single-instance facility acts first: a second start hands over and ends.
  std::unique_ptr<platform::SingleInstance> instance;
  auto election = platform::SingleInstance::acquire(platform::SingleInstance::default_options(),
                                                    platform::Handover{args, working_folder()});
  switch (election.outcome) {
    case platform::SingleInstance::Outcome::HandedOver:
      return 0;
    case platform::SingleInstance::Outcome::Primary:
      instance = std::move(election.instance);
      break;
    case platform::SingleInstance::Outcome::Failed:
      std::fprintf(stderr, "corvane: starting without the single-instance lock: %s\n", election.error.c_str());
      break;
  }

  std::string error;
  auto shell = shell::GtkShell::create(&argc, &argv, error);
  if (!shell) {
    std::fprintf(stderr, "Corvane desktop failed to start: %s\n", error.c_str());
    return 101;
  }
  runtime::Runtime runtime;
  App app{*shell, runtime};

  // 2. The registrations, in order: single instance, opener with link interception, dialog, global
  // shortcuts, the command handler, the set-up routine, the menu handler.
  shell->attach_single_instance(std::move(instance));
  shell->on_second_instance([&app](std::vector<std::string>, std::string) { on_second_instance(app); });
  shell->set_intercept_links(true);
  // The dialog facility needs no registration; global shortcuts start with no chords.
  shell->on_shortcut([](std::string_view) {});  // PLACEHOLDER(shortcut handler)
  shell->on_admit(&placeholder_admit);
  shell->on_command(&placeholder_dispatch);
  shell->on_scheme_request(&placeholder_serve);
  shell->on_menu([](std::string_view) {});  // PLACEHOLDER(menu handler)
  // PLACEHOLDER(application state): the clipboard step runs once the application state exists.
  shell->on_run_event([&app](shell::RunEvent event) { on_run_event(app, event, nullptr); });

  // 5. The event loop; the set-up routine runs first inside it.
  const int status = shell->run([&app, hidden] { return placeholder_setup(app, hidden); });
  runtime.stop();
  return status;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  if (auto origin = corvane::browser_host_origin(args)) return corvane::run_browser_host(*origin);
  return corvane::run(argc, argv);
}
