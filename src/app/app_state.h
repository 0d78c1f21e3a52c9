// The application state: created once by the set-up routine, reached through the application handle
// from any thread, alive until the process ends. It has no lock of its own: each member guards its
// parts, and the flags are atomics.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/app.h"
#include "base/rate_limit.h"
#include "remote/autotype.h"
#include "remote/signin_watch.h"
#include "settings/settings.h"

namespace corvane {

namespace platform {
class Keychain;
}
namespace secure_store {
class SecureStore;
}
namespace clipboard {
class SecretClipboard;
}
namespace ssh_agent {
class Agent;
}
namespace cli_server {
class CliServer;
}
namespace browser_link {
class Server;
}
namespace scan_control {
struct ShownFindings;
}
namespace fullscan {
class Job;
}
namespace remote {
class Remote;
}
namespace loopback {
class Loopback;
}

// Members are held through pointers to types declared above, so that a module needs to include only
// the headers of the members it uses.
struct AppState {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::unique_ptr<settings::SettingsStore> settings;
  // The keychain layer the secure store and the biometric commands use.
  std::unique_ptr<platform::Keychain> keychain;
  std::unique_ptr<secure_store::SecureStore> secure;
  // The clipboard owner, shared with its timed clears.
  std::shared_ptr<clipboard::SecretClipboard> clipboard;
  std::optional<std::filesystem::path> unlock_dir;
  autotype::AutoType autotype;
  // The keyboard auto-type types with (the remote session's sink on this desktop); none: typing
  // answers "accessibility_required".
  std::shared_ptr<platform::InputSink> autotype_input;
  // The sign-in field a corner notice offers to fill or save; nothing stores one yet.
  signin_watch::Pending signin;
  std::shared_ptr<ssh_agent::Agent> agent;
  std::shared_ptr<cli_server::CliServer> cli;
  rate_limit::Limiter link_rate{3, std::chrono::seconds(60)};
  // The extension link server. Declared after what its message handler reads, so that it is gone
  // (its connections ended) before those are.
  std::shared_ptr<browser_link::Server> browser_link;
  // The remote-support session, created inactive.
  std::unique_ptr<remote::Remote> remote;
  std::optional<std::filesystem::path> unattended_path;
  // The findings the user may act on, and the system check, shared with its scan thread.
  std::unique_ptr<scan_control::ShownFindings> results;
  std::shared_ptr<fullscan::Job> scan;
  // The extension ids fixed at build time (browser_link::kBuildIds; a test build adds its own).
  std::string extension_build_ids;
  // The browser sign-in listeners; destroying it stops and joins their threads.
  std::unique_ptr<loopback::Loopback> loopback;

  // What a settings change runs, per subsystem (hotkeys, SSH agent, command-line server, LaunchAgent,
  // browser link).
  settings::ChangeSteps change_steps;

  std::atomic<bool> quick_mode{false};
  std::atomic<bool> quick_hotkey_active{false};
  std::atomic<bool> tray_present{false};
  std::atomic<bool> autotype_hotkey_active{false};
  std::atomic<bool> biometric_prompt{false};
  std::atomic<bool> panic_hotkey_active{false};
  std::atomic<bool> sharing{false};
};

// The one rule for a missing state. The set-up routine registers the state before the shell delivers
// a page call, a menu item or a shortcut and before any service starts, and the state outlives them
// all; so code that needs it asks need_state, which throws NoState when it is missing, a fault of
// the program: the dispatcher answers the command's failure word, a service logs its failed pass, a
// shell handler logs the failure. Only the handlers the shell may call before the set-up routine ran
// (window and run events) look at app.state() themselves and do nothing without it.
struct NoState : std::logic_error {
  NoState() : std::logic_error("no application state") {}
};
AppState& need_state(const App& app);

// Where the application handle finds the state once the set-up routine has registered it.
class StateRegistry {
 public:
  AppState* get() const { return state_.load(std::memory_order_acquire); }
  // Registers the state once; it is never replaced.
  void put(std::unique_ptr<AppState> state) {
    owned_ = std::move(state);
    state_.store(owned_.get(), std::memory_order_release);
  }

 private:
  std::unique_ptr<AppState> owned_;
  std::atomic<AppState*> state_{nullptr};
};

}  // namespace corvane
