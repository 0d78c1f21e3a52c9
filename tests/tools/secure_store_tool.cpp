// Drives the secure store commands through the program's command table, over the desktop keyring,
// for the end-to-end test of sealed storage:
//   secure_store_tool DATA_DIR (get KEY | set KEY VALUE | remove KEY | persistent)...
// The application state is made by the set-up routine over DATA_DIR (with the recording shell in
// place of windows); the steps run in order, and each prints one answer a line: the command's JSON
// answer, or "error:<code>".
#include <iostream>
#include <string>

#include "app/app_state.h"
#include "app/commands.h"
#include "base/json.h"
#include "app/setup.h"
#include "settings/secure_store.h"
#include "shell/fake/fake_shell.h"

using namespace corvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: secure_store_tool DATA_DIR STEP...\n";
    return 2;
  }
  shell::FakeShell fake;
  fake.set_folders(std::string(argv[1]), std::nullopt);
  runtime::Runtime rt(1);
  StateRegistry registry;
  App app{fake, rt, &registry};
  setup::Services services = setup::default_services();
  services.set_autostart = [](bool) { return success(); };       // not this tool's business
  services.later = [](App&, std::chrono::seconds, std::function<void()>) {};
  // No watcher reads this machine's clipboard, drives or programs here.
  services.start_watchers = [](App&, service::Owner&) {};
  // Stops the guard and the scheduler before the state goes.
  service::Owner owner;
  bool ready = false;
  fake.run_sync([&] { ready = setup::run(app, registry, owner, false, services); });
  if (!ready) {
    std::cerr << "set-up failed\n";
    return 2;
  }
  dispatcher::Table table(commands::rows());
  fake.on_command(table.handler(app));
  auto call = [&](const std::string& command, nlohmann::json args) {
    return fake.invoke({"main", "corvane://localhost/index.html", command, std::move(args)});
  };

  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    shell::Reply answer;
    if (step == "get" && i + 1 < argc) {
      answer = call("secure_get", {{"key", argv[++i]}});
    } else if (step == "set" && i + 2 < argc) {
      answer = call("secure_set", {{"key", argv[i + 1]}, {"value", argv[i + 2]}});
      i += 2;
    } else if (step == "remove" && i + 1 < argc) {
      answer = call("secure_remove", {{"key", argv[++i]}});
    } else if (step == "persistent") {
      answer = shell::Reply::success(app.state()->secure->is_persistent());
    } else {
      std::cerr << "bad step: " << step << "\n";
      return 2;
    }
    if (answer.ok) {
      std::cout << json::compact(answer.value) << "\n";
    } else {
      std::cout << "error:" << answer.value.get<std::string>() << "\n";
    }
  }
  return 0;
}
