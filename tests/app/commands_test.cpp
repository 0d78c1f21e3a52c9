/*
 * Checks the table of commands that pages may call, first as a fixed list and then by calling
 * through it. The fixture installs the table as the fake shell's command handler, so a call passes
 * the window check, the argument reader and the command body as a page's call would. Tests that
 * need the application state run the real set-up with a few services replaced; the others leave it
 * out on purpose and see what commands answer without it. Tests that change the environment put
 * the paths in a temporary folder.
 */
#include "app/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "platform/clipboard.h"
#include "platform/keychain.h"
#include "app/setup.h"
#include "shell/fake/fake_shell.h"
#include "shield/clipboard.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using dispatcher::Command;
using dispatcher::Mode;
using shell::FakeShell;
using shell::Reply;

// The program's contract with its pages, written out once more on purpose: the pages are written
// against exactly these command names, each callable from these windows, with this mode and this
// failure word. Every other test reads the rows, so a row renamed, dropped, moved to another window
// or given another mode or failure word would pass them all; here it shows as the change of contract
// it is. A new command adds its line here along with its row.
TEST(CommandRows, AreTheCommandsThePagesMayCall) {
  // The defaults hold for most rows, so a line in the list states only what departs from them:
  // main window, failure word "unavailable".
  struct Expected {
    const char* name;
    Mode mode;
    std::vector<std::string_view> windows = {"main"};
    std::string_view failure = "unavailable";
  };
  using enum Mode;
  const std::vector<std::string_view> alerts = {"alert", "toast"};
  const std::vector<std::string_view> bar = {"remote-bar"};
  const Expected expected[] = {
      {"alert_dismiss", Sync, alerts},
      {"alert_open_main", Sync, alerts},
      {"auto_type_info", Blocking},
      {"auto_type_perform", Blocking},
      {"auto_type_present", Sync},
      {"biometric_enroll", Blocking},
      {"biometric_enrolled", Blocking},
      {"biometric_remove", Blocking},
      {"biometric_unlock", Blocking},
      {"browser_close_site", Blocking},
      {"browser_link_send", Sync},
      {"browser_site_blocks", Sync},
      {"cli_info", Sync},
      {"cli_install_path", Task},
      {"cli_reply", Sync},
      {"clipboard_clear", Sync},
      {"clipboard_copy", Task},
      {"desktop_info", Blocking},
      {"desktop_org_baseline_set", Sync},
      {"desktop_policy", Sync},
      {"desktop_settings_get", Sync},
      {"desktop_settings_patch", Sync},
      {"desktop_settings_set", Sync},
      {"download_quarantine", Task},
      {"downloads_recent", Blocking},
      {"endpoint_browsers", Blocking},
      {"endpoint_extensions", Blocking},
      {"endpoint_inventory", Blocking},
      {"endpoint_posture", Blocking},
      {"guard_alert", Task},
      {"lock_screen", Blocking, {"main"}, "unsupported"},
      {"network_snapshot", Blocking},
      {"presentation_check", Blocking},
      {"quick_end", Sync},
      {"quick_hide", Sync},
      {"remote_attention", Sync},
      {"remote_bar_action", Task, bar},
      {"remote_begin", Task},
      {"remote_clipboard_poll", Blocking},
      {"remote_end", Task},
      {"remote_input", Blocking},
      {"remote_readiness", Task},
      {"remote_screens", Task},
      {"remote_set_unattended", Sync},
      {"remote_update", Task},
      {"reveal_path", Task},
      {"scan_cancel", Task},
      {"scan_report", Task},
      {"scan_start", Task},
      {"scan_status", Task},
      {"secure_get", Task},
      {"secure_remove", Task},
      {"secure_set", Task},
      {"shield_check_link", Sync},
      {"shield_classify", Sync},
      {"shield_clear_clipboard", Sync},
      {"shield_panic", Sync},
      {"shield_status", Sync},
      {"shield_take_clipboard", Sync},
      {"sign_in_listen", Sync},
      {"signin_fill", Sync, alerts},
      {"signin_save", Sync, alerts},
      {"sprawl_extract", Task},
      {"sprawl_read_export", Task},
      {"sprawl_scan", Blocking},
      {"sprawl_trash", Task},
      {"ssh_agent_forget", Sync},
      {"ssh_agent_load", Sync},
      {"ssh_agent_reply", Sync},
      {"ssh_agent_status", Sync},
      {"ssh_key_generate", Task},
      {"ssh_key_inspect", Task},
      {"sticky_scan", Blocking},
      {"update_check", Blocking},
      {"wifi_status", Blocking},
  };
  // A second guard besides the list: removing a command from the table and from the list together
  // still fails here.
  ASSERT_EQ(std::size(expected), 75u);
  std::map<std::string_view, const Command*> rows;
  // The map keeps pointers to the rows, so rows() must hand out storage that outlives this loop.
  // emplace refuses a name already present, which exposes a duplicate row.
  for (const Command& row : commands::rows()) EXPECT_TRUE(rows.emplace(row.name, &row).second) << "twice: " << row.name;
  // Equal sizes, together with each expected name being found below, rule out rows that the list
  // does not know.
  EXPECT_EQ(rows.size(), std::size(expected));
  for (const Expected& e : expected) {
    auto it = rows.find(e.name);
    ASSERT_NE(it, rows.end()) << e.name;
    const Command& row = *it->second;
    EXPECT_EQ(row.mode, e.mode) << e.name;
    // The windows are compared in order, so listing "toast" before "alert" would fail too.
    EXPECT_EQ(std::vector<std::string_view>(row.windows.begin(), row.windows.end()), e.windows) << e.name;
    EXPECT_EQ(row.failure, e.failure) << e.name;
  }
}

class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cv-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    // From here on fake.invoke() is answered by the table, with or without an application state.
    fake.on_command(table.handler(app));
  }
  void TearDown() override { fs::remove_all(home); }

  // The program's state as the set-up routine makes it, over a temporary data folder and an
  // in-memory keychain.
  void set_up_state() {
    fake.set_folders(shell::data_dir_under(home.string()), std::nullopt);
    // Starts from the real services and replaces those that would touch the user's keychain, the
    // autostart entry, delayed jobs or this machine's devices.
    setup::Services services = setup::default_services();
    services.make_keychain = [] { return std::make_unique<platform::MemoryKeychain>(); };
    services.set_autostart = [](bool) { return success(); };
    services.later = [](App&, std::chrono::seconds, std::function<void()>) {};
    // No watcher reads this machine's clipboard, drives or programs here.
    services.start_watchers = [](App&, service::Owner&) {};
    // Set-up runs on the UI thread as in the program. The result is carried out of the lambda
    // because an assertion inside it would leave only the lambda.
    bool ok = false;
    fake.run_sync([&] { ok = setup::run(app, registry, owner, false, services); });
    ASSERT_TRUE(ok);
  }

  // Calls as a page would, by default from the main window and with an empty argument object.
  Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    return fake.invoke({std::move(window), "corvane://localhost/index.html", command, std::move(args)});
  }

  FakeShell fake;
  runtime::Runtime rt{2};
  StateRegistry registry;
  App app{fake, rt, &registry};
  // Stops the guard and the scheduler before the state goes.
  service::Owner owner;
  dispatcher::Table table{commands::rows()};
  fs::path home;
};

// set_up_state() is left out, so the registry is empty.
TEST_F(CommandTable, BeforeTheApplicationStateExistsCommandsAnswerTheirFailureWord) {
  for (const char* command : {"desktop_settings_get", "secure_get", "ssh_agent_status", "cli_info"}) {
    // The key is there for secure_get, so that it gets past its argument reader and fails on the
    // missing state instead.
    const Reply r = call(command, {{"key", "cv-x"}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value, "unavailable") << command;
  }
}

TEST_F(CommandTable, ACommandWhoseWorkTheProgramLacksIsNotFound) {
  std::size_t planned = 0;
  for (const Command& row : commands::rows()) {
    if (row.body) continue;
    // The expected count is 0, so the checks below come into play only when a row without a body
    // is added; they fix what a page would then be told.
    ++planned;
    for (std::string_view window : row.windows) {
      const Reply r = call(std::string(row.name), nlohmann::json::object(), std::string(window));
      EXPECT_FALSE(r.ok) << row.name;
      EXPECT_EQ(r.value, "command " + std::string(row.name) + " not found");
    }
  }
  EXPECT_EQ(planned, 0u) << "every command in the table has its work";
}

TEST_F(CommandTable, AutoTypeAndSignInArgumentsAndWindows) {
  // A step list that does not decode is the table's refusal, before any check of the command.
  const Reply bad = call("auto_type_perform", {{"token", "t"}, {"steps", {{{"type", "paste"}, {"value", "x"}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("steps"), std::string::npos) << bad.value;
  for (const char* name : {"signin_fill", "signin_save"}) {
    // Again without a state: the answer is "invalid", not "unavailable", so the calling window is
    // checked before the state is needed.
    const Reply r = call(name, nlohmann::json::object(), "alert");
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, "invalid") << name;
  }
}

TEST_F(CommandTable, SettingsAndSecureStoreThroughTheTable) {
  set_up_state();
  Reply r = call("desktop_settings_get");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.begin().key(), "lockOnBlur");  // records keep their declaration order
  // A patch names only what changes, and the reply carries the settings after the change.
  r = call("desktop_settings_patch", {{"patch", {{"lockOnBlur", true}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["lockOnBlur"], true);

  EXPECT_TRUE(call("secure_set", {{"key", "cv-a"}, {"value", "one"}}).ok);
  EXPECT_EQ(call("secure_get", {{"key", "cv-a"}}).value, "one");
  EXPECT_TRUE(call("secure_remove", {{"key", "cv-a"}}).ok);
  // A key that is not stored reads as null, which is a normal answer and not a failure.
  EXPECT_TRUE(call("secure_get", {{"key", "cv-a"}}).value.is_null());
  // The missing value is refused; it is not taken as an empty text or as a removal.
  const Reply refused = call("secure_set", {{"key", "cv-a"}});
  EXPECT_FALSE(refused.ok);
}

TEST_F(CommandTable, SwitchingTheServersFromSettingsStartsThemAndTheInfoSaysSo) {
  const char* old_home = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  // Runs after HOME has been redirected, so that the sockets land in the temporary folder and not
  // in the user's own.
  set_up_state();
  Reply r = call("desktop_settings_patch", {{"patch", {{"commandLine", true}, {"sshAgent", true}}}});
  ASSERT_TRUE(r.ok) << r.value;
  const Reply info = call("cli_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value["enabled"], true);
  // Checked without polling: both sockets must exist by the time the patch has been answered.
  EXPECT_TRUE(fs::exists(home / ".corvane" / "cli.sock"));
  EXPECT_TRUE(fs::exists(home / ".corvane" / "ssh-agent.sock"));
  EXPECT_EQ(call("ssh_agent_status").value["enabled"], true);

  r = call("desktop_settings_patch", {{"patch", {{"commandLine", false}, {"sshAgent", false}}}});
  ASSERT_TRUE(r.ok);
  // The accept loop removes its socket file as it stops.
  for (int i = 0; i < 200 && fs::exists(home / ".corvane" / "cli.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(home / ".corvane" / "cli.sock"));
  EXPECT_EQ(call("cli_install_path").value, "manual");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(CommandTable, EndpointChecksAnswerTheirRecordsThroughTheTable) {
  // The posture from the system's own tools and files, as the command answers it: the record in its
  // own key order.
  const Reply posture = call("endpoint_posture");
  ASSERT_TRUE(posture.ok) << posture.value;
  // The names are collected in the order they appear in the reply, since a comparison of single
  // members would not notice a changed order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : posture.value.items()) keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre("os", "osName", "osVersion", "osBuild", "diskEncrypted", "firewall",
                                         "antivirus", "autoUpdates", "gatekeeper"));
  EXPECT_EQ(posture.value["os"], "linux");
  EXPECT_FALSE(posture.value["osName"].get<std::string>().empty());

  // The programs of a data folder given in the environment.
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string kept = saved ? saved : "";
  fs::create_directories(home / "data" / "applications");
  // The stream is a temporary that closes at the end of the statement, so the entry is complete on
  // disk before the inventory reads it.
  std::ofstream(home / "data" / "applications" / "org.example.Tool.desktop")
      << "[Desktop Entry]\nType=Application\nName=Example Tool\n";
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const Reply inventory = call("endpoint_inventory");
  // Restored before the assertions, because a failed ASSERT leaves the test at once and would
  // carry the changed variable into later tests.
  saved ? ::setenv("XDG_DATA_HOME", kept.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(inventory.ok) << inventory.value;
  ASSERT_TRUE(inventory.value.is_array());
  // The entry states no version, so that is empty, and the publisher is the file's name without
  // ".desktop".
  const nlohmann::ordered_json tool = {{"name", "Example Tool"}, {"version", ""}, {"publisher", "org.example.Tool"}};
  // The list may hold other programs of this machine, so the entry is searched for instead of
  // comparing the whole list.
  EXPECT_NE(std::find(inventory.value.begin(), inventory.value.end(), tool), inventory.value.end()) << inventory.value;
}

TEST_F(CommandTable, EndpointExtensionsAnswersTheInventoryOfTheUsersBrowsers) {
  // Both variables decide where browser profiles are looked for. XDG_CONFIG_HOME is removed so
  // that the ".config" folder under the temporary HOME is used.
  const char* saved[] = {std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME")};
  const std::string kept[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const Reply none = call("endpoint_extensions");  // no browser at all: an empty list, not an error

  fs::create_directories(home / ".config/chromium/Default");
  // The smallest useful profile: one extension with a location, a name and a version. The rest of
  // the expected record shows the fallbacks, such as enabled, no permissions and a null "signed".
  std::ofstream(home / ".config/chromium/Default/Preferences")
      << R"({"extensions":{"settings":{"abcd":{"location":1,"manifest":{"name":"Example","version":"1"}}}}})";
  const Reply one = call("endpoint_extensions");
  saved[0] ? ::setenv("HOME", kept[0].c_str(), 1) : ::unsetenv("HOME");
  if (saved[1]) ::setenv("XDG_CONFIG_HOME", kept[1].c_str(), 1);

  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_EQ(none.value, nlohmann::json::array());
  ASSERT_TRUE(one.ok) << one.value;
  EXPECT_EQ(one.value.dump(),
            R"([{"browser":"chromium","profile":"Default","profileName":"Default profile","id":"abcd","name":"Example",)"
            R"("version":"1","enabled":true,"source":"other","permissions":[],"allSites":false,"signed":null,)"
            R"("defaultInstall":false}])");
}

TEST_F(CommandTable, WindowCommandsCheckTheCallingWindow) {
  set_up_state();
  shell::WindowSpec alert;
  alert.label = "alert";
  fake.run_sync([&] { fake.create_window(alert); });
  // The call succeeds from the main window but closes nothing; the label of the caller, not an
  // argument, chooses the window.
  EXPECT_TRUE(call("alert_dismiss", nlohmann::json::object(), "main").ok);
  fake.drain();
  EXPECT_TRUE(fake.has_window("alert"));
  EXPECT_TRUE(call("alert_dismiss", nlohmann::json::object(), "alert").ok);
  fake.drain();
  EXPECT_FALSE(fake.has_window("alert"));
}

TEST_F(CommandTable, ClipboardAndShieldRowsReachTheOwnerTheSettingsAndTheFlags) {
  set_up_state();
  AppState& st = *registry.get();
  platform::RecordingClipboard clip;
  // Replaces the clipboard made by set-up, so that the rows work on a recording one whose content
  // the test can read.
  st.clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});

  Reply r = call("clipboard_copy", {{"text", "s3cret"}, {"clearSeconds", 5}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  // The copied text carries the secret mark beside its content.
  EXPECT_TRUE(clip.content().marked_secret);
  // A negative time is refused before anything is copied.
  EXPECT_FALSE(call("clipboard_copy", {{"text", "s3cret"}, {"clearSeconds", -1}}).ok);
  // The first 16 hex digits of `printf %s s3cret | sha256sum`.
  r = call("shield_take_clipboard", {{"digest", "1ec1c26b50d5d3c5"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "s3cret");
  EXPECT_EQ(call("shield_take_clipboard", {{"digest", "1EC1C26B50D5D3C5"}}).value, "changed");
  call("clipboard_clear");
  EXPECT_EQ(clip.content().text, "");

  ASSERT_TRUE(call("desktop_settings_patch", {{"patch", {{"blockCopyWhileSharing", true}}}}).ok);
  // Blocking needs both the setting and a running share; the copy above went through while neither
  // was on.
  st.sharing = true;
  EXPECT_EQ(call("clipboard_copy", {{"text", "s3cret"}, {"clearSeconds", 5}}).value, "blocked_sharing");
  st.panic_hotkey_active = true;
  r = call("shield_status");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["sharing"], true);
  EXPECT_EQ(r.value["panicActive"], true);
  EXPECT_EQ(r.value["blockCopyWhileSharing"], true);

  clip.put_text("the user's text");
  // A digest that does not match means the clipboard holds something else by now, so it is left as
  // it is and the answer is false.
  EXPECT_EQ(call("shield_clear_clipboard", {{"digest", "0000000000000000"}}).value, false);
  EXPECT_EQ(clip.content().text, "the user's text");
  // A digest of the wrong type is refused outright and not treated as absent, which would clear
  // the clipboard as the next call does.
  EXPECT_FALSE(call("shield_clear_clipboard", {{"digest", 5}}).ok);
  // Without a digest there is no comparison: even the user's own text is cleared.
  EXPECT_EQ(call("shield_clear_clipboard").value, true);
  EXPECT_EQ(clip.content().text, "");

  // The inner braces make the array [1]. It passes the argument reader, and the command itself
  // refuses it because an alert must be an object.
  EXPECT_EQ(call("guard_alert", {{"alert", {1}}}).value, "invalid");
  const Reply missing = call("guard_alert");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value, "invalid");  // refused by the argument reader, in the shell's words
  EXPECT_TRUE(call("guard_alert", {{"alert", {{"toast", true}, {"title", "T"}}}}).ok);
}

}  // namespace
}  // namespace corvane
