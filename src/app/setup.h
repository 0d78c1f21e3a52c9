// The set-up routine: run once on the UI thread when the event loop is ready. It opens the stores,
// registers the application state, builds the menus, the tray and the main window and starts the
// program's services in a fixed order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/app.h"
#include "app/app_state.h"
#include "base/service.h"
#include "browser/manifests.h"
#include "settings/managed.h"
#include "base/result.h"
#include "settings/settings.h"
#include "app/updates.h"

namespace corvane::setup {

inline constexpr std::string_view kBackgroundMarker = "background-protection-1.7";
inline constexpr auto kBackgroundToastDelay = std::chrono::seconds(8);
inline constexpr auto kStartupUpdateDelay = std::chrono::seconds(20);

// The background-protection toast (a value tree: its keys come out sorted).
nlohmann::json background_toast();

// The services the routine calls, in the order it calls them. Each has a default bound to the real
// module; tests replace them to record the order. A service the program does not have yet is an
// empty call.
struct Services {
  std::function<managed::Policy()> load_policy;
  std::function<std::unique_ptr<platform::Keychain>()> make_keychain;
  // Opens the keychain's connection ahead of its first use, on the blocking pool; reads nothing.
  std::function<void()> connect_keychain;
  // The application and tray menus (false ends the set-up routine), then the tray icon (answers
  // whether it is shown: without a tray the main window is shown even for a hidden start).
  std::function<bool(App&)> build_menus;
  std::function<bool(App&)> create_tray;
  // The main window's handlers (the shell calls them by label).
  std::function<void(App&)> attach_window_handlers;
  // The long-lived services, each started under the program's owner of services.
  std::function<void(App&, service::Owner&)> start_guard;
  std::function<void(App&, const settings::Settings&)> apply_hotkeys;
  std::function<void(App&, service::Owner&)> start_watchers;
  std::function<void(App&, service::Owner&)> schedule_system_check;
  std::function<Status(App&, bool)> apply_ssh_agent;
  std::function<Status(App&, bool)> apply_command_line;
  std::function<Status(bool)> set_autostart;
  std::function<Status(App&, const settings::Settings&)> apply_browser_link;
  // The extension ids fixed at build time that the checks of this computer also trust.
  std::string extension_build_ids{browser_link::kBuildIds};
  // Runs `fn` after `delay` on another thread (the toast 8 s and the update check 20 s later).
  std::function<void(App&, std::chrono::seconds delay, std::function<void()> fn)> later;
  std::function<void(App&, const nlohmann::json&)> show_toast;
  std::function<void(App&)> check_for_update;
};

// The services of the real program; `icon` is the application's default window icon (no tray
// without one).
Services default_services(std::optional<shell::Icon> icon = std::nullopt);

// The updater's hooks for this program: its version, the lock steps and the toast window.
updates::Hooks update_hooks(App app);

// The set-up routine. `registry` receives the application state; `owner` the services started, which
// its holder stops before the state goes. False when the menus or the main window could not be
// created, which ends the program.
bool run(App& app, StateRegistry& registry, service::Owner& owner, bool hidden, const Services& services);

}  // namespace corvane::setup
