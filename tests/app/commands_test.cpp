#include "app/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app_state.h"
#include "platform/keychain.h"
#include "app/setup.h"
#include "shell/fake/fake_shell.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using shell::FakeShell;
using shell::Reply;

class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    register_commands(table);
    fake.on_command(table.handler(app));
  }
  void TearDown() override { fs::remove_all(home); }

  // The program's state as the set-up routine makes it, over a temporary data folder and an
  // in-memory keychain.
  void set_up_state() {
    fake.set_folders(shell::data_dir_under(home.string()), std::nullopt);
    setup::Services services = setup::default_services();
    services.make_keychain = [] { return std::make_unique<platform::MemoryKeychain>(); };
    services.set_autostart = [](bool) { return success(); };
    services.later = [](App&, std::chrono::seconds, std::function<void()>) {};
    bool ok = false;
    fake.run_sync([&] { ok = setup::run(app, registry, false, services); });
    ASSERT_TRUE(ok);
  }

  Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    return fake.invoke({std::move(window), "corvane://localhost/index.html", command, std::move(args)});
  }

  FakeShell fake;
  runtime::Runtime rt{2};
  StateRegistry registry;
  App app{fake, rt, &registry};
  dispatcher::Table table;
  fs::path home;
};

TEST_F(CommandTable, BeforeTheApplicationStateExistsCommandsAnswerTheirFailureWord) {
  for (const char* command : {"desktop_settings_get", "secure_get", "ssh_agent_status", "cli_info"}) {
    const Reply r = call(command, {{"key", "cv-x"}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value, "unavailable") << command;
  }
}

TEST_F(CommandTable, SettingsAndSecureStoreThroughTheTable) {
  set_up_state();
  Reply r = call("desktop_settings_get");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.begin().key(), "lockOnBlur");  // records keep their declaration order
  r = call("desktop_settings_patch", {{"patch", {{"lockOnBlur", true}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["lockOnBlur"], true);

  EXPECT_TRUE(call("secure_set", {{"key", "cv-a"}, {"value", "one"}}).ok);
  EXPECT_EQ(call("secure_get", {{"key", "cv-a"}}).value, "one");
  EXPECT_TRUE(call("secure_remove", {{"key", "cv-a"}}).ok);
  EXPECT_TRUE(call("secure_get", {{"key", "cv-a"}}).value.is_null());
  const Reply refused = call("secure_set", {{"key", "cv-a"}});
  EXPECT_FALSE(refused.ok);
}

TEST_F(CommandTable, SwitchingTheServersFromSettingsStartsThemAndTheInfoSaysSo) {
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  set_up_state();
  Reply r = call("desktop_settings_patch", {{"patch", {{"commandLine", true}, {"sshAgent", true}}}});
  ASSERT_TRUE(r.ok) << r.value;
  const Reply info = call("cli_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value["enabled"], true);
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

TEST_F(CommandTable, WindowCommandsCheckTheCallingWindow) {
  set_up_state();
  shell::WindowSpec alert;
  alert.label = "alert";
  fake.run_sync([&] { fake.create_window(alert); });
  EXPECT_TRUE(call("alert_dismiss", nlohmann::json::object(), "main").ok);
  fake.drain();
  EXPECT_TRUE(fake.has_window("alert"));
  EXPECT_TRUE(call("alert_dismiss", nlohmann::json::object(), "alert").ok);
  fake.drain();
  EXPECT_FALSE(fake.has_window("alert"));
}

}  // namespace
}  // namespace corvane
