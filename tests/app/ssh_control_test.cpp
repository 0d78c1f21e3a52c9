#include "app/ssh_control.h"

#include <sys/stat.h>

#include "base/base64.h"
#include "settings/settings.h"
#include "shell/fake/fake_shell.h"
#include "ssh/agent_fixture.h"

namespace corvane::ssh_control {
namespace {

using namespace ssh_agent::test;
using ssh_agent::KeyInput;
using ssh_agent::kIdentitiesAnswer;

TEST(Commands, GenerateAndInspect) {
  const std::string seed32 = base64::encode(std::string(32, '\x07'), base64::Form::Standard);
  const auto made = ssh_key_generate(secret::String(" \t" + seed32 + "\n"), "ci\x01 key");
  ASSERT_TRUE(made.ok()) << made.error();
  const auto key = sshkey::from_seed(std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                  7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
                                     "ci key");
  EXPECT_EQ((*made)["publicKey"], sshkey::public_line(key.public_key(), "ci key"));
  EXPECT_EQ((*made)["fingerprint"], sshkey::fingerprint(key.public_key()));
  EXPECT_EQ((*made)["privateKey"], std::string(sshkey::encode(key).view()));
  EXPECT_EQ(made->size(), 3u);
  EXPECT_EQ(json::compact(*ssh_key_generate(secret::String(seed32), "ci key")), json::compact(*made));
  // Unicode White_Space around the seed is trimmed too.
  EXPECT_TRUE(ssh_key_generate(secret::String("\u00a0" + seed32 + "\u3000"), "").ok());

  const std::string empty_comment = (*ssh_key_generate(secret::String(seed32), ""))["publicKey"];
  EXPECT_EQ(empty_comment, "ssh-ed25519 " + base64::encode(sshkey::public_blob(key.public_key()), base64::Form::Standard));
  EXPECT_EQ(std::count(empty_comment.begin(), empty_comment.end(), ' '), 1) << "no trailing blank";

  for (const std::string& bad : {base64::encode(std::string(31, 'x'), base64::Form::Standard),
                                base64::encode(std::string(33, 'x'), base64::Form::Standard),
                                base64::encode(std::string(32, 'x'), base64::Form::StandardNoPad), std::string(""),
                                seed32.substr(0, 20) + " " + seed32.substr(20)}) {
    EXPECT_EQ(ssh_key_generate(secret::String(bad), "c").error(), "invalid") << bad;
  }

  const auto inspected = ssh_key_inspect(secret::String((*made)["privateKey"].get<std::string>()));
  ASSERT_TRUE(inspected.ok());
  EXPECT_EQ(json::compact(*inspected),
            json::compact(json::Value{{"comment", "ci key"},
                                      {"fingerprint", (*made)["fingerprint"]},
                                      {"publicKey", (*made)["publicKey"]}}));
  EXPECT_EQ(ssh_key_inspect(secret::String("hello")).error(), "not_openssh");
  EXPECT_EQ(ssh_key_inspect(secret::String("-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----")).error(),
            "unsupported:rsa");
}

TEST(Commands, InspectOfAPassphraseKeyFailsEncrypted) {
  TempHome home;
  const fs::path file = home.path() / "k";
  const std::string command = "ssh-keygen -q -t ed25519 -N passw0rd -C c -f " + file.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ssh_key_inspect(secret::String(ReadFile(file))).error(), "encrypted");
}

TEST_F(AgentTest, LoadCommandFollowsTheEffectiveSettingAndStatusAddsIt) {
  Make();
  settings::SettingsStore store(home.path() / "data" / "settings.json", {});
  settings::Settings on = store.personal();
  on.sshAgent = true;
  ASSERT_TRUE(store.set(on).ok());
  const TestKey a = MakeKey(30);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  ASSERT_TRUE(ssh_agent_load(*agent, store, std::move(in)).ok());

  // The managed policy switching the agent off wins over the personal setting.
  managed::Policy policy;
  policy.sshAgent = false;
  settings::SettingsStore managed_off(home.path() / "data" / "settings.json", policy);
  ASSERT_TRUE(managed_off.personal().sshAgent);
  std::vector<KeyInput> other;
  other.push_back(Input("b", "B", MakeKey(31).text));
  EXPECT_EQ(ssh_agent_load(*agent, managed_off, std::move(other)).error(), "disabled");
  const json::Value status = ssh_agent_status(*agent, managed_off);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["endpoint"], nullptr);
  ASSERT_EQ(status["keys"].size(), 1u) << "the earlier keys stay";
  EXPECT_EQ(json::compact(status["keys"][0]),
            json::compact(json::Value{{"fingerprint", sshkey::fingerprint(a.key.public_key())},
                                      {"id", "a"},
                                      {"name", "A"},
                                      {"publicKey", sshkey::public_line(a.key.public_key(), "A")},
                                      {"unlocked", true}}));
  EXPECT_EQ(status.size(), 4u);
  EXPECT_EQ(ssh_agent_status(*agent, store)["enabled"], true);

  const auto emptied = ssh_agent_load(*agent, store, {});
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, json::Value::array());
  EXPECT_EQ(ReadFile(key_file), "[]");
  EXPECT_EQ(ssh_agent_status(*agent, store)["keys"].size(), 0u);
}

class ControlTest : public AgentTest {
 protected:
  void SetUp() override {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    fake.run_sync([&] { fake.create_window(spec); });
    Make();
  }
  shell::FakeShell fake;
  App app{fake, rt};
};

TEST_F(ControlTest, OnRaisesRequestsInTheShownMainWindowAndOffRemovesTheSocket) {
  ASSERT_TRUE(apply_ssh_agent(app, *agent, true).ok());
  const std::string path = home.socket("ssh-agent");
  ASSERT_TRUE(fs::is_socket(path));
  EXPECT_EQ(agent->status()["endpoint"], path);
  const TestKey a = MakeKey(32);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));

  // The request waits for the page: answer it once its event shows up in the main window.
  auto reply = std::async(std::launch::async, [&] { return RawClient(path).request(SignRequest(Blob(a.key.public_key()), "d")); });
  std::string script;
  ASSERT_TRUE(eventually([&] {
    fake.drain();
    const auto scripts = fake.scripts("main");
    if (!scripts.empty()) script = scripts.back();
    return !scripts.empty();
  }));
  const std::string prefix = "window.dispatchEvent(new CustomEvent('corvane:ssh-request',{detail:";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  const auto detail = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 4));
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["keyId"], "a");
  const auto ops = fake.log();
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const auto& op) { return op.op == "show" && op.label == "main"; }));
  EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const auto& op) { return op.op == "attention"; }));
  agent->reply((*detail)["id"].get<std::string>(), true, 0);
  EXPECT_EQ(reply.get(), SignResponse(a.key, "d"));

  ASSERT_TRUE(apply_ssh_agent(app, *agent, false).ok());
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  ASSERT_TRUE(apply_ssh_agent(app, *agent, false).ok()) << "stopping twice is fine";
}

TEST_F(ControlTest, SwitchingOffAndOnAtOnceAlwaysLeavesAWorkingSocket) {
  const std::string path = home.socket("ssh-agent");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(apply_ssh_agent(app, *agent, true).ok());
    ASSERT_TRUE(apply_ssh_agent(app, *agent, false).ok());
    ASSERT_TRUE(apply_ssh_agent(app, *agent, true).ok());
    // Give the stopped loop time to run its removal, then the socket must still answer.
    RawClient client(path);
    ASSERT_TRUE(client.connected()) << "round " << i;
    ASSERT_EQ(client.request(kIdentities), std::string(1, kIdentitiesAnswer) + U32(0)) << "round " << i;
    ASSERT_TRUE(apply_ssh_agent(app, *agent, false).ok());
  }
  ASSERT_TRUE(apply_ssh_agent(app, *agent, true).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_EQ(RawClient(path).request(kIdentities), std::string(1, kIdentitiesAnswer) + U32(0));
}

TEST_F(ControlTest, StartFailsWithTheEndpointsCodeAndTheFolderChecks) {
  {
    const char* saved = std::getenv("HOME");
    const std::string keep = saved;
    ::unsetenv("HOME");
    EXPECT_EQ(apply_ssh_agent(app, *agent, true).error(), "no_home");
    ::setenv("HOME", "relative/home", 1);
    EXPECT_EQ(apply_ssh_agent(app, *agent, true).error(), "no_home");
    ::setenv("HOME", keep.c_str(), 1);
  }
  EXPECT_EQ(agent->status()["running"], false);

  // $HOME/.corvane as a link to another folder is refused, and nothing is placed there.
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_directory_symlink(elsewhere, home.path() / ".corvane");
  EXPECT_EQ(apply_ssh_agent(app, *agent, true).error(), "endpoint_unavailable");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0755));
  fs::remove(home.path() / ".corvane");

  // An existing folder with mode 0755 becomes 0700, and a stale file at the path is replaced.
  fs::create_directory(home.path() / ".corvane");
  fs::permissions(home.path() / ".corvane", fs::perms(0755));
  std::ofstream(home.socket("ssh-agent")) << "stale";
  ASSERT_TRUE(apply_ssh_agent(app, *agent, true).ok());
  EXPECT_EQ(fs::status(home.path() / ".corvane").permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::is_socket(home.socket("ssh-agent")));
  struct stat st {};
  ASSERT_EQ(::stat(home.socket("ssh-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlTest, SettingsChangesStartAndStopTheAgentAndAFailedStartRollsBack) {
  settings::SettingsStore store(home.path() / "data" / "settings.json", {});
  settings::ChangeSteps steps;
  steps.set(settings::Step::SshAgent,
            [&](const settings::Settings& after) { return apply_ssh_agent(app, *agent, after.sshAgent); });
  const std::string path = home.socket("ssh-agent");

  ASSERT_TRUE(settings::save_settings_patch(store, steps, {{"sshAgent", true}}).ok());
  EXPECT_TRUE(fs::is_socket(path));
  ASSERT_TRUE(settings::save_settings_patch(store, steps, {{"sshAgent", false}}).ok());
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));

  const std::string keep = std::getenv("HOME");
  ::unsetenv("HOME");
  const auto refused = settings::save_settings_patch(store, steps, {{"sshAgent", true}});
  ::setenv("HOME", keep.c_str(), 1);
  EXPECT_EQ(refused.error(), "no_home");
  EXPECT_FALSE(store.get().sshAgent) << "the previous settings are back";
  EXPECT_EQ(agent->status()["running"], false);
}

}  // namespace
}  // namespace corvane::ssh_control
