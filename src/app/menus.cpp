/*
 * Builds the application and tray menus, registers the global shortcuts, and turns a chosen item
 * or pressed chord into an action. Both menus share one handler that works by item id, and the
 * quick-access and panic actions are the same whether they come from the tray or from a chord.
 * Work that belongs to other subsystems is reached through hooks.
 */
#include "app/menus.h"

#include <cstdio>
#include <cstdlib>

#include "app/app_state.h"
#include "app/page_events.h"
#include "app/lock.h"
#include "app/main_window.h"
#include "app/self_update.h"

namespace corvane {

void apply_hotkeys(App& app) {
  AppState* state = &need_state(app);
  // A copy taken once, so all three decisions below rest on the same settings.
  const settings::Settings effective = state->settings->get();
  auto& shell = app.shell;
  // Unregistering a chord that is not registered fails; that is expected here.
  for (std::string_view chord : {menus::kQuickChord, menus::kAutoTypeChord, menus::kPanicChord}) {
    (void)shell.unregister_shortcut(chord);
  }
  // The setting is tested first, so a chord that is switched off is not registered at all. With
  // the setting on, the flag still becomes false when the shell refuses the chord. Having
  // unregistered all three above, a shortcut that was just switched off does not linger.
  state->panic_hotkey_active.store(effective.panicHotkey && shell.register_shortcut(menus::kPanicChord));
  state->quick_hotkey_active.store(effective.hotkeyEnabled && shell.register_shortcut(menus::kQuickChord));
  state->autotype_hotkey_active.store(effective.autoType && shell.register_shortcut(menus::kAutoTypeChord));
}

namespace menus {

using shell::MenuItem;
using Role = MenuItem::Role;

// The ids are the contract with on_menu, which compares them as text: a new or renamed id needs a
// matching branch there, or choosing the item does nothing. Separators and the editing roles carry
// no id.
std::vector<shell::Submenu> app_menu() {
  return {
      {"Corvane",
       {
           {Role::Item, "palette", "Quick access", "CmdOrCtrl+K"},
           {Role::Item, "add", "Add a login", "CmdOrCtrl+Shift+N"},
           {Role::Separator, "", "", ""},
           {Role::Item, "compact", "Compact window", ""},
           {Role::Item, "full", "Full window", ""},
           {Role::Item, "hide", "Lock and hide", ""},
           {Role::Item, "lock", "Lock vault", "CmdOrCtrl+L"},
           {Role::Separator, "", "", ""},
           {Role::Item, "updates", "Check for updates\u2026", ""},
           {Role::Item, "extension", "Get the browser extension", ""},
           {Role::Separator, "", "", ""},
           {Role::Quit, "", "", ""},
       }},
      {"Edit",
       {
           {Role::Undo, "", "", ""},
           {Role::Redo, "", "", ""},
           {Role::Separator, "", "", ""},
           {Role::Cut, "", "", ""},
           {Role::Copy, "", "", ""},
           {Role::Paste, "", "", ""},
           {Role::SelectAll, "", "", ""},
       }},
  };
}

// "full" and "lock" also occur in the application menu and run the same branches of on_menu, so a
// change to either affects both menus.
std::vector<shell::TrayItem> tray_menu() {
  return {
      {"quick", "Quick access"},
      {"presentation", "Presentation mode (hide passwords)"},
      {"panic", "Panic lock (wipe clipboard and hide)"},
      {"full", "Open Corvane"},
      {"lock", "Lock vault"},
      {"quit", "Quit Corvane"},
  };
}

bool build_app_menu(App& app) { return app.shell.set_app_menu(app_menu()); }

bool build_tray(App& app, const shell::Icon& icon) {
  return app.shell.create_tray(icon, std::string(kTrayTooltip), tray_menu());
}

std::string download_page() { return self_update::default_site().origin + std::string(self_update::kDownloadPagePath); }

namespace {

void page_event(App& app, std::string_view name) { eval_checked(app, event_script(name)); }

// The window is prepared before the page is told, so on the UI thread the event reaches a window
// that is already compact and in front.
void open_quick_access(App& app) {
  main_window::quick_access_window(app);
  page_event(app, events::kOpenQuickAccess);
}

}  // namespace

void on_menu(App& app, std::string_view id, const Hooks& hooks) {
  using main_window::ShowMode;
  if (id == "palette") {
    // Unlike "quick" from the tray, this raises the same page event without shrinking the window,
    // keeping it above others or turning quick mode on.
    main_window::show(app, ShowMode::KeepSize);
    page_event(app, events::kOpenQuickAccess);
  } else if (id == "add") {
    main_window::show(app, ShowMode::KeepSize);
    page_event(app, events::kAddLogin);
  } else if (id == "compact") {
    main_window::show(app, ShowMode::Compact);
  } else if (id == "full") {
    main_window::show(app, ShowMode::Full);
  } else if (id == "hide") {
    // The clipboard is left alone, so a password copied just before can still be pasted once the
    // window is hidden.
    lock_vault(app, false);
    app.shell.run_on_ui([app] {
      if (app.shell.has_window(main_window::kLabel)) app.shell.hide(main_window::kLabel);
    });
  } else if (id == "lock") {
    lock(app);
  } else if (id == "updates") {
    (void)need_state(app);
    if (hooks.check_updates) hooks.check_updates(app);
  } else if (id == "extension") {
    (void)app.shell.open_url(download_page());
  } else if (id == "quick") {
    open_quick_access(app);
  } else if (id == "presentation") {
    page_event(app, events::kPresentationToggle);
  } else if (id == "panic") {
    panic_lock(app);
  } else if (id == "quit") {
    quit(app);
  }
}

void on_shortcut(App& app, std::string_view chord, const Hooks& hooks) {
  // Matching is by exact text, which works because registration uses these same constants.
  if (chord == kQuickChord) {
    open_quick_access(app);
  } else if (chord == kAutoTypeChord) {
    if (hooks.begin_auto_type) hooks.begin_auto_type(app);
  } else if (chord == kPanicChord) {
    panic_lock(app);
  }
}

settings::ChangeSteps::Hook hotkeys_step(App app) {
  return [app](const settings::Settings&) mutable {
    // The settings passed to the step are ignored: apply_hotkeys reads them from the application
    // state, so the new values must be in force there before this step runs. A refused chord shows
    // only in its flag, not in the result.
    apply_hotkeys(app);
    return success();
  };
}

}  // namespace menus
}  // namespace corvane
