// Commands that only the test build of the desktop program answers, so that the end-to-end tests can
// reach what no page of the product can ask for yet:
//
//   e2e_scenario               the value of CORVANE_E2E_SCENARIO ("shell" when unset): the fixture's
//                              start page picks the test page to go to from it
//   e2e_alert {kind, alert}    show_alert ("alert") or show_toast ("toast") with the alert object,
//                              called from a task of the runtime as the product's own callers do
//   e2e_eval {label, script}   evaluates the script in the window with that label
//   e2e_proceed {step}         waits (up to 120 s) until the test has written the file <step> in
//                              CORVANE_E2E_STEP_DIR, and answers its content: how a page waits for
//                              the test to act (copy with xclip, start a program) before it goes on
//   e2e_hide {label}           hides the window with that label, as the user would
//
// They are admitted from the main window's own pages only, like every other command of that window.
//
// CORVANE_E2E_TOOLS names a folder whose files "lsblk", "apt-config", "os-release", "mountinfo" and
// "nmcli", where present, take the place of the system's in the platform tool table (the endpoint
// posture, the Wi-Fi check); "osascript", where present, is the browser-tab script tool (site
// blocking), which the product does not have.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <thread>

#include "app/alerts.h"
#include "host/app.h"
#include "app/main_window.h"
#include "host/origins.h"
#include "shell/shell.h"
#include "base/url.h"
#include "platform/tools.h"

namespace corvane::e2e {

namespace {

// Points the tool table at the fake tools before the program starts its work.
[[maybe_unused]] const bool tools_redirected = [] {
  const char* folder = std::getenv("CORVANE_E2E_TOOLS");
  if (folder == nullptr || folder[0] == '\0') return false;
  platform::ToolTable table = platform::tools();
  const auto take = [folder](const char* name, std::string& path) {
    const std::filesystem::path fake = std::filesystem::path(folder) / name;
    if (std::filesystem::exists(fake)) path = fake.string();
  };
  take("lsblk", table.lsblk);
  take("apt-config", table.apt_config);
  take("os-release", table.os_release);
  take("mountinfo", table.mountinfo);
  take("nmcli", table.nmcli);
  take("osascript", table.osascript);
  platform::set_tools(std::move(table));
  return true;
}();

}  // namespace

bool is_test_command(const shell::Invocation& call) {
  if (!call.command.starts_with("e2e_") || call.window != main_window::kLabel) return false;
  const auto page = url::parse(call.url);
  return page && origins::is_app(*page);
}

void run_test_command(App app, shell::Invocation call, shell::Responder respond) {
  const auto text = [&call](const char* key) -> std::optional<std::string> {
    if (!call.args.is_object() || !call.args.contains(key) || !call.args[key].is_string()) return std::nullopt;
    return call.args[key].get<std::string>();
  };
  if (call.command == "e2e_scenario") {
    const char* scenario = std::getenv("CORVANE_E2E_SCENARIO");
    respond(shell::Reply::success(scenario != nullptr ? scenario : "shell"));
  } else if (call.command == "e2e_alert" && text("kind") && call.args.contains("alert")) {
    const bool toast = *text("kind") == "toast";
    app.runtime.spawn([app, toast, alert = call.args["alert"], respond = std::move(respond)]() mutable {
      if (toast) {
        alerts::show_toast(app, alert);
      } else {
        alerts::show_alert(app, alert);
      }
      respond(shell::Reply::success(nullptr));
    });
  } else if (call.command == "e2e_proceed" && text("step") &&
             text("step")->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos) {
    const char* dir = std::getenv("CORVANE_E2E_STEP_DIR");
    if (dir == nullptr) return respond(shell::Reply::error("e2e: CORVANE_E2E_STEP_DIR is not set"));
    const std::filesystem::path file = std::filesystem::path(dir) / *text("step");
    app.runtime.pool().submit([file, respond = std::move(respond)]() mutable {
      for (int i = 0; i < 1200; ++i) {
        if (std::filesystem::exists(file)) {
          std::ostringstream content;
          content << std::ifstream(file).rdbuf();
          return respond(shell::Reply::success(content.str()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      respond(shell::Reply::error("e2e: the test did not write " + file.string()));
    });
  } else if (call.command == "e2e_eval" && text("label") && text("script")) {
    respond(shell::Reply::success(app.shell.evaluate(*text("label"), *text("script"))));
  } else if (call.command == "e2e_hide" && text("label")) {
    app.shell.run_on_ui([app, label = *text("label")] { app.shell.hide(label); });
    respond(shell::Reply::success(nullptr));
  } else {
    respond(shell::Reply::error("e2e: unknown test command or arguments"));
  }
}

}  // namespace corvane::e2e
