#include "app/setup.h"

#include <sys/stat.h>

#include "base/log.h"
#include "platform/file_modes.h"
#include "app/alerts.h"
#include "settings/autostart.h"
#include "host/context.h"
#include "app/lock.h"
#include "app/menus.h"
#include "app/cli_control.h"
#include "app/main_window.h"
#include "app/link_control.h"
#include "shield/clipboard.h"
#include "platform/keychain.h"
#include "platform/x11_input.h"
#include "remote/session.h"
#include "settings/data_files.h"
#include "settings/secure_store.h"
#include "scan/fullscan.h"
#include "app/scan_control.h"
#include "app/ssh_control.h"
#include "app/watchers.h"
#include "base/files.h"

namespace corvane::setup {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> join(const std::optional<fs::path>& folder, std::string_view name) {
  if (!folder) return std::nullopt;
  return *folder / name;
}

shell::WindowSpec main_window_spec(bool visible) {
  shell::WindowSpec spec;
  spec.label = std::string(main_window::kLabel);
  spec.url = "/index.html";
  spec.title = "Corvane";
  spec.width = main_window::kFullWidth;
  spec.height = main_window::kHeight;
  spec.min_width = main_window::kMinWidth;
  spec.min_height = main_window::kMinHeight;
  spec.visible = visible;
  spec.content_protected = true;
  spec.devtools = false;
  spec.app_menu = true;
  return spec;
}

bool anything_at(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The values of autoStart and browserIntegration that the autostart and browser-link services use:
// the first start switches autostart on, and these must see that.
struct StartSwitches {
  bool auto_start;
  bool browser_integration;
};

// Writes the marker once and, the first time, switches autostart on in the personal settings.
// Answers the switches to use from here on, and whether the toast is due.
StartSwitches background_protection(AppState& state, const std::optional<fs::path>& data_dir,
                                     const settings::Settings& snapshot, bool& toast_due) {
  StartSwitches switches{snapshot.autoStart, snapshot.browserIntegration};
  toast_due = false;
  if (!data_dir) return switches;
  const fs::path marker = *data_dir / kBackgroundMarker;
  if (anything_at(marker)) return switches;
  if (files::write_private(marker, "1")) return switches;
  settings::Settings personal = state.settings->personal();
  if (personal.autoStart) return switches;
  personal.autoStart = true;
  if (auto stored = state.settings->set(personal)) {
    switches = {stored->autoStart, stored->browserIntegration};
  }
  toast_due = switches.auto_start;
  return switches;
}

// The application state with every member, its stores opened from the data folder. On macOS the
// configuration and the data live in one folder, and so they do here.
std::unique_ptr<AppState> open_state(App& app, const std::optional<fs::path>& data_dir, managed::Policy policy,
                                     const Services& services) {
  auto state = std::make_unique<AppState>();
  state->extension_build_ids = services.extension_build_ids;
  state->settings = settings::SettingsStore::load(join(data_dir, "settings.json"), std::move(policy));
  state->keychain = services.make_keychain();
  state->secure = std::make_unique<secure_store::SecureStore>(join(data_dir, "session.json"), *state->keychain);
  state->unlock_dir = join(data_dir, "unlock");
  state->agent = ssh_agent::Agent::create(app.runtime, join(data_dir, "ssh-agent-keys.json"));
  state->cli = std::make_shared<cli_server::CliServer>(app.runtime);
  state->browser_link = std::make_shared<browser_link::Server>(app.runtime);
  state->clipboard = clipboard::SecretClipboard::create(platform::system_clipboard(), clipboard::runtime_timers(app.runtime));
  state->autotype_input = platform::x11_input();
  state->remote = std::make_unique<remote::Remote>(state->autotype_input);
  state->unattended_path = join(data_dir, "remote-unattended");
  state->results = std::make_unique<scan_control::ShownFindings>();
  state->scan = fullscan::Job::load(join(data_dir, fullscan::kFileName));
  return state;
}

// What a settings change runs for the subsystems that follow a setting.
void connect_change_steps(App& app, AppState& s, const Services& services) {
  s.change_steps.set(settings::Step::SshAgent, [app, apply = services.apply_ssh_agent](const settings::Settings& after) mutable {
    return apply(app, after.sshAgent);
  });
  s.change_steps.set(settings::Step::Hotkeys, [app, apply = services.apply_hotkeys](const settings::Settings& after) mutable {
    apply(app, after);
    return success();
  });
  s.change_steps.set(settings::Step::CommandLine,
                     [app, apply = services.apply_command_line](const settings::Settings& after) mutable {
                       return apply(app, after.commandLine);
                     });
  s.change_steps.set(settings::Step::BrowserLink,
                     [app, apply = services.apply_browser_link](const settings::Settings& after) mutable {
                       return apply(app, after);
                     });
}

// The services that run beside the windows: the lock guard, shortcuts, watchers, the socket servers
// that their settings switch on, background protection, autostart, the browser link and the update
// check. A server that fails to start now waits for the next change of its setting.
void start_services(App& app, AppState& s, service::Owner& owner, const std::optional<fs::path>& data_dir,
                    bool updates_disabled, const Services& services) {
  services.start_guard(app, owner);
  // One snapshot of the effective settings for everything below.
  const settings::Settings snapshot = s.settings->get();
  services.apply_hotkeys(app, snapshot);
  services.start_watchers(app, owner);
  services.schedule_system_check(app, owner);
  if (snapshot.sshAgent) (void)services.apply_ssh_agent(app, true);
  if (snapshot.commandLine) (void)services.apply_command_line(app, true);

  bool toast_due = false;
  const StartSwitches switches = background_protection(s, data_dir, snapshot, toast_due);
  if (toast_due) {
    services.later(app, kBackgroundToastDelay, [app, show = services.show_toast]() mutable { show(app, background_toast()); });
  }
  // The LaunchAgent follows autoStart; the browser link starts whatever the setting says.
  (void)services.set_autostart(switches.auto_start);
  settings::Settings link_settings = snapshot;
  link_settings.browserIntegration = switches.browser_integration;
  (void)services.apply_browser_link(app, link_settings);

  if (!updates_disabled) {
    services.later(app, kStartupUpdateDelay, [app, check = services.check_for_update]() mutable { check(app); });
  }
}

}  // namespace

nlohmann::json background_toast() {
  return {
      {"title", "Corvane now starts with your computer"},
      {"detail",
       "Shield, download checks and sign-in help keep working in the background (tray icon). Turn it off in This "
       "computer \u203a Settings \u203a Start with my computer."},
      {"level", "info"},
      {"site", ""},
  };
}

bool run(App& app, StateRegistry& registry, service::Owner& owner, bool hidden, const Services& services) {
  std::optional<fs::path> data_dir;
  if (auto dir = app.shell.data_dir()) data_dir = fs::path(*dir);
  // Writes that a crash cut short left their temporary files; nothing of ours writes there yet. A data
  // folder that an earlier version left open to others is closed.
  if (data_dir) {
    if (!platform::make_folder_private(*data_dir)) log::warning("setup", "the data folder stays open to others");
    data_files::remove_stale_temp_files(*data_dir);
    data_files::remove_stale_temp_files(*data_dir / "unlock");
  }

  managed::Policy policy = services.load_policy();
  const bool updates_disabled = policy.disableUpdates;
  // Registered before any thread that reaches the state starts.
  registry.put(open_state(app, data_dir, std::move(policy), services));
  AppState& s = *registry.get();
  // The keyring's connection opens while the main window's page loads, so that the page's first
  // use of the secure store, which fetches its key, does not wait for it. Nothing is read here.
  if (services.connect_keychain) (void)app.runtime.pool().submit(services.connect_keychain);
  connect_change_steps(app, s, services);

  if (!services.build_menus(app)) return false;
  s.tray_present.store(services.create_tray(app));
  // A hidden start stays hidden only when the tray icon can bring the window back.
  if (!app.shell.create_window(main_window_spec(!(hidden && s.tray_present.load())))) return false;
  services.attach_window_handlers(app);

  start_services(app, s, owner, data_dir, updates_disabled, services);
  return true;
}

updates::Hooks update_hooks(App app) {
  updates::Hooks hooks;
  hooks.current = std::string(context::kVersion);
  hooks.lock = [app]() mutable { lock(app); };
  hooks.show_toast = [app](json::Value toast) mutable { alerts::show_toast(app, toast); };
  return hooks;
}

Services default_services(std::optional<shell::Icon> icon) {
  Services s;
  s.load_policy = [] { return managed::platform::load(); };
  s.make_keychain = [] { return std::make_unique<platform::SecretServiceKeychain>(); };
  s.connect_keychain = [] { platform::SecretServiceKeychain::connect(); };
  s.build_menus = [](App& app) { return menus::build_app_menu(app); };
  s.create_tray = [icon](App& app) { return icon && menus::build_tray(app, *icon); };
  s.attach_window_handlers = [](App&) {};  // the shell calls the handlers installed at start by label
  s.start_guard = [](App& app, service::Owner& owner) { start_lock_guard(app, owner.starter()); };
  s.apply_hotkeys = [](App& app, const settings::Settings&) { apply_hotkeys(app); };
  s.start_watchers = [](App& app, service::Owner& owner) { watchers::start_all(app, owner.starter()); };
  s.schedule_system_check = [](App& app, service::Owner& owner) { scan_control::schedule_system_check(app, owner); };
  s.apply_ssh_agent = [](App& app, bool on) { return ssh_control::apply_ssh_agent(app, *app.state()->agent, on); };
  s.apply_command_line = [](App& app, bool on) { return apply_command_line(app, *app.state()->cli, on); };
  s.set_autostart = [](bool enabled) { return autostart::platform::set(enabled); };
  s.apply_browser_link = [](App& app, const settings::Settings&) { return apply_browser_link(app); };
  s.later = [](App& app, std::chrono::seconds delay, std::function<void()> fn) {
    app.runtime.after(delay, std::move(fn));
  };
  s.show_toast = [](App& app, const nlohmann::json& toast) { alerts::show_toast(app, toast); };
  s.check_for_update = [](App& app) { updates::check(app, false, update_hooks(app), nullptr); };
  return s;
}

}  // namespace corvane::setup
