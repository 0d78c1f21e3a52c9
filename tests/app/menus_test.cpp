/*
 * Exercises the menu bar, tray, global shortcuts and desktop report through a fake shell. The
 * fixture builds an application state on in-memory parts, then routes chosen items and pressed
 * chords into the menu handlers, whose effects are read back from the shell's log. Update checks
 * and auto-type leave through hooks that only count calls here. Shortcut switches pass from the
 * settings into registered chords and then into one active flag per chord, and the desktop report
 * reads the quick access flag.
 */
#include "app/menus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "settings/secure_store.h"
#include "platform/keychain.h"
#include "shield/clipboard.h"
#include "app/desktop_info.h"
#include "platform/clipboard.h"
#include "shell/fake/fake_shell.h"

namespace corvane {
namespace {

using shell::FakeShell;
using Op = FakeShell::Op;
using Ops = std::vector<Op>;
using Chords = std::set<std::string>;

const std::string kQuickEvent = "window.dispatchEvent(new Event('corvane:open-quick-access'));";

class Menus : public ::testing::Test {
 protected:
  void SetUp() override { start(managed::Policy{}); }

  // Builds the whole state for a given policy. The order matters: parts are filled in while s
  // still owns the state, and the registry takes it over near the end.
  void start(managed::Policy policy) {
    char tmpl[] = "/tmp/cv-menus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto s = std::make_unique<AppState>();
    s->settings = settings::SettingsStore::load(std::nullopt, std::move(policy));
    s->keychain = std::make_unique<platform::MemoryKeychain>();
    // The cast is valid because the line above created exactly this type. The raw pointer lets a
    // test make the keychain fail or read it after ownership has moved on.
    keychain = static_cast<platform::MemoryKeychain*>(s->keychain.get());
    s->secure = std::make_unique<secure_store::SecureStore>(dir / "session.json", *s->keychain);
    s->unlock_dir = dir / "unlock";
    // The empty callback drops whatever it is handed, so no work given to it runs during these
    // tests.
    s->clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
    // Lets a settings patch re-register the shortcuts by itself; without this step only the
    // hotkeys() helper would apply them.
    s->change_steps.set(settings::Step::Hotkeys, menus::hotkeys_step(app));
    // Must come before the move below, after which s is null.
    state = s.get();
    registry.put(std::move(s));
    // The handlers capture the fixture and read app and hooks when they are called, so each chosen
    // item reaches this test's own counters.
    fake.on_menu([this](std::string_view id) { menus::on_menu(app, id, hooks); });
    fake.on_shortcut([this](std::string_view chord) { menus::on_shortcut(app, chord, hooks); });
    shell::WindowSpec spec;
    spec.label = "main";
    spec.width = 1240;
    spec.height = 820;
    fake.run_sync([&] { fake.create_window(spec); });
    // Drops what the set-up logged, so the first ops() in a test starts from nothing.
    fake.clear_log();
  }

  void TearDown() override { std::filesystem::remove_all(dir); }

  Ops ops() {
    fake.drain();
    auto log = fake.log();
    fake.clear_log();
    return log;
  }

  // Sets the personal switches and applies the shortcuts on the UI thread.
  void hotkeys(bool quick, bool autotype, bool panic) {
    settings::Settings s = state->settings->personal();
    s.hotkeyEnabled = quick;
    s.autoType = autotype;
    s.panicHotkey = panic;
    // A failed assertion here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(state->settings->set(s).ok());
    fake.run_sync([&] { apply_hotkeys(app); });
  }
  // Uses the same order as the arguments of hotkeys(), so the two can be compared position by
  // position.
  std::vector<bool> flags() const {
    return {state->quick_hotkey_active.load(), state->autotype_hotkey_active.load(),
            state->panic_hotkey_active.load()};
  }

  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  platform::RecordingClipboard clip;
  // Neither this pointer nor state owns anything: the registry owns the state, and the state owns
  // the keychain.
  platform::MemoryKeychain* keychain = nullptr;
  AppState* state = nullptr;
  std::filesystem::path dir;
  int update_checks = 0;
  int auto_types = 0;
  // Stand in for the real update check and auto-type, so a test can tell how often each was
  // requested.
  menus::Hooks hooks{[this](App&) { ++update_checks; }, [this](App&) { ++auto_types; }};
};

TEST_F(Menus, TheMenuBarAndTheTrayMenuAsTheShellGetsThem) {
  ASSERT_TRUE(menus::build_app_menu(app));
  const auto menu = fake.app_menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].title, "Corvane");
  std::vector<std::string> rows;
  // Flattens each item to role, id, label and accelerator, so one comparison covers text and
  // order. The role is printed as its enum number, so reordering the enum changes the expected
  // rows.
  for (const auto& item : menu[0].items) {
    rows.push_back(std::to_string(static_cast<int>(item.role)) + "|" + item.id + "|" + item.label + "|" +
                   item.accelerator);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "0|palette|Quick access|CmdOrCtrl+K", "0|add|Add a login|CmdOrCtrl+Shift+N", "1|||",
                      "0|compact|Compact window|", "0|full|Full window|", "0|hide|Lock and hide|",
                      "0|lock|Lock vault|CmdOrCtrl+L", "1|||", "0|updates|Check for updates\xe2\x80\xa6|",
                      "0|extension|Get the browser extension|", "1|||", "2|||"}));
  using Role = shell::MenuItem::Role;
  EXPECT_EQ(menu[1].title, "Edit");
  std::vector<Role> edit;
  for (const auto& item : menu[1].items) edit.push_back(item.role);
  EXPECT_EQ(edit, (std::vector<Role>{Role::Undo, Role::Redo, Role::Separator, Role::Cut, Role::Copy, Role::Paste,
                                     Role::SelectAll}));

  // The buffer holds four bytes for each pixel: 32 x 32 x 4 = 4096.
  const shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 255)};
  EXPECT_TRUE(menus::build_tray(app, icon));
  EXPECT_EQ(ops().back(), (Op{"tray", "", "Corvane"}));
  std::vector<std::string> tray;
  for (const auto& item : fake.tray_items()) tray.push_back(item.id + "|" + item.label);
  EXPECT_EQ(tray, (std::vector<std::string>{"quick|Quick access", "presentation|Presentation mode (hide passwords)",
                                            "panic|Panic lock (wipe clipboard and hide)", "full|Open Corvane",
                                            "lock|Lock vault", "quit|Quit Corvane"}));
  // With nothing to host a tray icon, building it reports false, so a caller must not assume that
  // a tray is there.
  fake.set_tray_host(false);
  EXPECT_FALSE(menus::build_tray(app, icon));
}

TEST_F(Menus, EachItemDoesItsOwnThing) {
  // Builds the script expected for a page event, so event("add-login") gives a dispatch of
  // 'corvane:add-login'.
  auto event = [](const char* name) { return std::string("window.dispatchEvent(new Event('corvane:") + name + "'));"; };
  const Op unminimize{"unminimize", "main", ""}, show{"show", "main", ""}, focus{"focus", "main", ""};
  const Op compact{"size", "main", "480x820"}, full{"size", "main", "1240x820"};
  // Pairs an id with the full list of operations it causes. In the quick access row the page event
  // comes last, once the window is up. Ids are matched exactly: a capital letter, a trailing space
  // or an empty id does nothing.
  struct Case {
    const char* id;
    Ops expected;
  } cases[] = {
      {"palette", {unminimize, show, focus, {"eval", "main", kQuickEvent}}},
      {"add", {unminimize, show, focus, {"eval", "main", event("add-login")}}},
      {"compact", {unminimize, compact, show, focus}},
      {"full", {unminimize, full, show, focus}},
      {"quick", {unminimize, compact, show, focus, {"keep_above", "main", "on"}, {"eval", "main", kQuickEvent}}},
      {"presentation", {{"eval", "main", event("presentation-toggle")}}},
      {"extension", {{"open", "", "https://corvane.example/download"}}},
      {"Lock", {}},
      {"palette ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    fake.choose_menu(c.id);
    EXPECT_EQ(ops(), c.expected) << "item '" << c.id << "'";
  }
  fake.set_opener_works(false);
  fake.choose_menu("extension");  // a failure to open is ignored
  // Still zero after every earlier choice, so none of those ids reaches the update hook.
  EXPECT_EQ(update_checks, 0);
  fake.choose_menu("updates");
  EXPECT_EQ(update_checks, 1);
}

// Reads the window's resulting size instead of the log, which shows that the requests took effect
// and that compact size does not stick.
TEST_F(Menus, OpenCorvaneFromCompactSizeReturnsToFullSize) {
  fake.choose_menu("compact");
  EXPECT_EQ(fake.window_state("main")->width, 480);
  fake.choose_menu("full");
  EXPECT_EQ(fake.window_state("main")->width, 1240);
  EXPECT_EQ(fake.window_state("main")->height, 820);
}

TEST_F(Menus, WithoutTheMainWindowTheItemsDoNothingButTheirNativeSteps) {
  fake.run_sync([&] { fake.close("main"); });
  fake.clear_log();
  // These ids act through the main window. With it closed they must neither fail nor log anything,
  // and none of them creates the window again.
  for (const char* id : {"palette", "add", "compact", "full", "quick", "presentation", "hide", "lock"}) {
    fake.choose_menu(id);
  }
  EXPECT_TRUE(ops().empty());
}

// The rows build on each other: each starts with the chords of the row before, so the exact sets
// show that old chords are removed as well as new ones added. The last row goes from all three
// back to none.
TEST_F(Menus, ApplyHotkeysFollowsTheThreeSwitches) {
  struct Case {
    bool quick, autotype, panic;
    Chords registered;
  } cases[] = {
      {false, false, false, {}},
      {true, false, false, {"Ctrl+Shift+Space"}},
      {false, true, false, {"Ctrl+Alt+A"}},
      {false, false, true, {"Ctrl+Alt+Shift+L"}},
      {true, true, true, {"Ctrl+Shift+Space", "Ctrl+Alt+A", "Ctrl+Alt+Shift+L"}},
      {false, false, false, {}},
  };
  for (const auto& c : cases) {
    hotkeys(c.quick, c.autotype, c.panic);
    EXPECT_EQ(fake.shortcuts(), c.registered);
    EXPECT_EQ(flags(), (std::vector<bool>{c.quick, c.autotype, c.panic}));
  }
  // Unregistered in the order quick access, auto-type, panic; registered panic, quick, auto-type.
  hotkeys(true, true, true);
  fake.clear_log();
  // Repeats the same switches on purpose. Nothing has changed, yet all three chords are released
  // and registered again, so applying is a full reset and not a comparison with the previous
  // state.
  hotkeys(true, true, true);
  EXPECT_EQ(ops(), (Ops{{"unregister", "", "Ctrl+Shift+Space"},
                        {"unregister", "", "Ctrl+Alt+A"},
                        {"unregister", "", "Ctrl+Alt+Shift+L"},
                        {"register", "", "Ctrl+Alt+Shift+L"},
                        {"register", "", "Ctrl+Shift+Space"},
                        {"register", "", "Ctrl+Alt+A"}}));
}

// One chord is already taken. Registration goes on with the others, and the flags record what was
// really obtained: false, true, true.
TEST_F(Menus, ARefusedChordLeavesOnlyItsOwnFlagFalse) {
  fake.set_shortcut_taken("Ctrl+Shift+Space");
  hotkeys(true, true, true);
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(fake.shortcuts(), (Chords{"Ctrl+Alt+A", "Ctrl+Alt+Shift+L"}));
  // The setting is on but the chord was refused, so the report follows the flag and not the
  // setting.
  EXPECT_FALSE(desktop_info(app, "1.18.6").hotkeyActive);
}

TEST_F(Menus, ASettingsChangeReRegistersThroughTheChangeStep) {
  hotkeys(true, true, true);
  // The patch names only the key that changes; the other two switches keep their values, so their
  // chords stay registered. No explicit apply is needed, because the step added in start() runs.
  auto patched = settings::desktop_settings_patch(*state->settings, state->change_steps,
                                                  json::Value{{"hotkeyEnabled", false}});
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(fake.shortcuts(), (Chords{"Ctrl+Alt+A", "Ctrl+Alt+Shift+L"}));
  EXPECT_FALSE(state->quick_hotkey_active);
  // Changes two switches at once: from auto-type and panic, the set becomes quick access and
  // auto-type.
  patched = settings::desktop_settings_patch(*state->settings, state->change_steps,
                                             json::Value{{"hotkeyEnabled", true}, {"panicHotkey", false}});
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(fake.shortcuts(), (Chords{"Ctrl+Shift+Space", "Ctrl+Alt+A"}));
}

TEST_F(Menus, ShortcutsRunTheirActionsOnceAndOnlyForTheWholeChord) {
  hotkeys(true, true, true);
  fake.clear_log();
  fake.press_shortcut("Ctrl+Alt+Shift+Space");  // quick access with an extra modifier
  // The case of the key counts too: "a" is not the registered "A".
  fake.press_shortcut("Ctrl+Alt+a");
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(auto_types, 0);

  fake.press_shortcut("Ctrl+Shift+Space");
  auto log = ops();
  ASSERT_FALSE(log.empty());
  // The chord does the same as the tray's quick access item: compact size after unminimize, and
  // the page event at the end.
  EXPECT_EQ(log[1], (Op{"size", "main", "480x820"}));
  EXPECT_EQ(log.back(), (Op{"eval", "main", kQuickEvent}));
  EXPECT_TRUE(state->quick_mode);

  fake.press_shortcut("Ctrl+Alt+A");
  EXPECT_EQ(auto_types, 1);
  EXPECT_TRUE(ops().empty()) << "the hook alone acts on the auto-type chord";

  fake.press_shortcut("Ctrl+Alt+Shift+L");
  // The panic event goes out before the lock event. The earlier quick access script is not in this
  // list, because the ops() calls above emptied the record.
  EXPECT_EQ(fake.scripts("main"), (std::vector<std::string>{"window.dispatchEvent(new Event('corvane:panic'));",
                                                            "window.dispatchEvent(new Event('corvane:lock'));"}));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

// --- desktop_info ------------------------------------------------------------------------------------

TEST_F(Menus, DesktopInfoTellsTheTruthAboutThisComputer) {
  hotkeys(true, true, true);
  const DesktopInfo info = desktop_info(app, "1.18.6");
  // Comparing the compact text also fixes the order of the fields and requires absent values to be
  // written as null.
  EXPECT_EQ(json::compact(info.to_json()),
            R"({"version":"1.18.6","os":"linux","biometric":null,"secureStorage":true,"hotkey":"Ctrl+Shift+Space",)"
            R"("hotkeyActive":true,"updater":true,"contentProtection":false,"managed":false,"organizationName":null})");
  // The first call loaded the secure store, which created its key.
  EXPECT_EQ(keychain->get(secure_store::kKeychainService, secure_store::kKeychainAccount).outcome,
            platform::Keychain::Outcome::Found);
}

TEST_F(Menus, DesktopInfoFollowsPolicyShortcutAndKeychain) {
  // Must come before desktop_info, whose first call loads the secure store; that load then fails
  // and secure storage is reported as unavailable.
  keychain->set_failing(true);
  hotkeys(false, true, true);
  const DesktopInfo info = desktop_info(app, "2.0.0-beta.1+7");
  EXPECT_EQ(info.version, "2.0.0-beta.1+7");
  EXPECT_FALSE(info.secureStorage);
  EXPECT_FALSE(info.hotkeyActive);
  // The chord is reported even while its switch is off; hotkeyActive alone tells whether it works.
  EXPECT_EQ(info.hotkey, "Ctrl+Shift+Space");
}

// Builds its own state instead of using the fixture, because it needs a managed policy and a
// secure store without a file.
TEST(DesktopInfoPolicy, ManagedUpdatesAndOrganisation) {
  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  platform::MemoryKeychain keychain;
  auto s = std::make_unique<AppState>();
  managed::Policy policy;
  policy.managed = true;
  policy.disableUpdates = true;
  policy.disableBiometric = true;
  policy.organizationName = "Example Org";
  s->settings = settings::SettingsStore::load(std::nullopt, policy);
  // With no path, secure storage is reported as false although the keychain itself works.
  s->secure = std::make_unique<secure_store::SecureStore>(std::nullopt, keychain);
  registry.put(std::move(s));
  // The updater is off because of the policy, and hotkeyActive is false because no shortcuts were
  // ever applied in this test.
  EXPECT_EQ(json::compact(desktop_info(app, "1.18.6").to_json()),
            R"({"version":"1.18.6","os":"linux","biometric":null,"secureStorage":false,"hotkey":"Ctrl+Shift+Space",)"
            R"("hotkeyActive":false,"updater":false,"contentProtection":false,"managed":true,)"
            R"("organizationName":"Example Org"})");
}

}  // namespace
}  // namespace corvane
