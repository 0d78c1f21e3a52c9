// The application menu (the menu bar of the main window), the tray icon with its menu, the three
// global shortcuts, and the handlers that act on them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace corvane {

// Registers the global shortcuts that the effective settings switch on, after unregistering all
// three; each flag in the application state tells whether its chord is registered now. Needs the
// application state (its absence is a programming error). On the UI thread, where the shell's
// shortcut facility lives: at start-up and in the settings commands, which run there.
void apply_hotkeys(App& app);

namespace menus {

// Global chords (Command is Ctrl, Option is Alt on this desktop).
inline constexpr std::string_view kQuickChord = "Ctrl+Shift+Space";
inline constexpr std::string_view kAutoTypeChord = "Ctrl+Alt+A";
inline constexpr std::string_view kPanicChord = "Ctrl+Alt+Shift+L";
// How the quick-access chord is shown to the user.
inline constexpr std::string_view kQuickChordText = "Ctrl+Shift+Space";

// The two submenus of the application menu, "Corvane" and "Edit".
std::vector<shell::Submenu> app_menu();
// The six items of the tray menu.
std::vector<shell::TrayItem> tray_menu();
inline constexpr std::string_view kTrayTooltip = "Corvane";

// Sets the application menu; false when the shell refused it (the set-up routine then fails).
bool build_app_menu(App& app);
// Creates the tray icon with the tray menu; true when a tray host shows it.
bool build_tray(App& app, const shell::Icon& icon);

// What the handlers start in other subsystems; an empty hook does nothing.
struct Hooks {
  // The "Check for updates…" item: starts the updater's menu task on the runtime (the managed
  // toast when the policy disables updates, else the asked-for check with its toasts) and returns
  // at once.
  std::function<void(App&)> check_updates;
  // The auto-type chord: captures the window in front for auto-type and tells the page.
  std::function<void(App&)> begin_auto_type;
};

// The menu handler, for both menus, on the UI thread.
void on_menu(App& app, std::string_view id, const Hooks& hooks);

// The shortcut handler, on the UI thread; the shell calls it on key press only, with the chord as
// it was registered.
void on_shortcut(App& app, std::string_view chord, const Hooks& hooks);

// The product web site's download page.
std::string download_page();

// apply_hotkeys as the settings-change step for hotkeyEnabled, autoType and panicHotkey (run on the
// UI thread, as the settings commands are): it never fails.
settings::ChangeSteps::Hook hotkeys_step(App app);

}  // namespace menus
}  // namespace corvane
