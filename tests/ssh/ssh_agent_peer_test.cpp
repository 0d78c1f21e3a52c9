// The agent judged by OpenSSH's own tools: ssh-add, ssh-keygen -Y, and ssh logging in to an sshd of
// the test's own on 127.0.0.1. The agent runs in this process; a scripted page answers its requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/ipc_support.h"
#include "ssh/ssh_agent.h"

namespace corvane::ssh_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::ProcessResult;
using corvane::testing::run_process;
using corvane::testing::TempHome;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0600)) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class AgentPeers : public ::testing::Test {
 protected:
  enum class Page { Allow, Deny };

  void SetUp() override {
    for (const char* tool : {"/usr/bin/ssh-add", "/usr/bin/ssh-keygen", "/usr/bin/ssh"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    agent = Agent::create(rt, home.path() / "data" / std::string(kKeyFileName));
    auto started = agent->start([this](json::Value detail) {
      Page p;
      std::uint64_t minutes;
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        events.push_back(detail);
        p = page;
        minutes = remember;
        hook = on_event;
      }
      if (hook) hook();
      agent->reply(detail["id"].get<std::string>(), p == Page::Allow, minutes);
    });
    ASSERT_TRUE(started.ok()) << started.error();
    socket = started.value();

    // A key of ssh-keygen's own making, and one of ours.
    key = home.path() / "id_peer";
    ASSERT_EQ(Tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "its comment", "-f", key.string()}).status, 0);
    private_text = ReadFile(key);
    fs::remove(key);  // from here on, only the agent holds the private key
    public_line = Trimmed(ReadFile(key.string() + ".pub"));
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    second = std::string(sshkey::encode(sshkey::from_seed(seed, "")).view());
    Load();
  }

  void TearDown() override {
    if (agent) agent->stop();
  }

  void Load() {
    std::vector<KeyInput> in;
    in.push_back({"peer", "Peer key", secret::String(private_text)});
    in.push_back({"second", "Second key", secret::String(second)});
    const auto results = agent->load(std::move(in));
    ASSERT_EQ(results[0]["ok"], true);
    ASSERT_EQ(results[1]["ok"], true);
  }

  ProcessResult Tool(const std::vector<std::string>& argv) {
    return run_process(argv, {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + socket},
                       home.path());
  }

  void SetPage(Page p, std::uint64_t minutes = 0) {
    std::lock_guard lock(mutex);
    page = p;
    remember = minutes;
  }
  std::size_t EventCount() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  json::Value LastEvent() {
    std::lock_guard lock(mutex);
    return events.back();
  }

  // The public key's line as ssh-keygen wrote it, with the name the agent uses as its comment.
  std::string AgentLine() const { return public_line.substr(0, public_line.find(' ', 12)) + " Peer key"; }

  TempHome home;
  runtime::Runtime rt{2};
  std::shared_ptr<Agent> agent;
  std::string socket;
  fs::path key;
  std::string private_text, public_line, second;

  std::mutex mutex;
  std::vector<json::Value> events;
  Page page = Page::Allow;
  std::uint64_t remember = 0;
  std::function<void()> on_event;
};

TEST_F(AgentPeers, SshAddListsExactlyTheLoadedKeys) {
  const auto listed = Tool({"/usr/bin/ssh-add", "-L"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto status = agent->status();
  EXPECT_EQ(listed.out, AgentLine() + "\n" + status["keys"][1]["publicKey"].get<std::string>() + "\n");

  const auto fingerprints = Tool({"/usr/bin/ssh-add", "-l"});
  ASSERT_EQ(fingerprints.status, 0) << fingerprints.err;
  EXPECT_EQ(fingerprints.out, "256 " + status["keys"][0]["fingerprint"].get<std::string>() + " Peer key (ED25519)\n" +
                                  "256 " + status["keys"][1]["fingerprint"].get<std::string>() + " Second key (ED25519)\n");
  const auto theirs = Tool({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key.string() + ".pub"});
  EXPECT_NE(theirs.out.find(status["keys"][0]["fingerprint"].get<std::string>()), std::string::npos) << theirs.out;

  agent->forget_secrets();
  EXPECT_EQ(Tool({"/usr/bin/ssh-add", "-L"}).out, listed.out) << "a lock keeps the public keys";
  agent->load({});
  const auto none = Tool({"/usr/bin/ssh-add", "-l"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "The agent has no identities.\n");
  EXPECT_EQ(EventCount(), 0u);
}

TEST_F(AgentPeers, SshAddTestSignsAfterAllowAndIsRefusedAfterDeny) {
  const std::string pub = key.string() + ".pub";
  const auto allowed = Tool({"/usr/bin/ssh-add", "-T", pub});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  ASSERT_EQ(EventCount(), 1u);
  EXPECT_EQ(LastEvent()["client"], "ssh-add");
  EXPECT_EQ(LastEvent()["clientPath"], "/usr/bin/ssh-add");
  EXPECT_EQ(LastEvent()["keyName"], "Peer key");
  EXPECT_EQ(LastEvent()["locked"], false);

  SetPage(Page::Deny);
  const auto denied = Tool({"/usr/bin/ssh-add", "-T", pub});
  EXPECT_NE(denied.status, 0);
  EXPECT_NE(denied.err.find("agent refused operation"), std::string::npos) << denied.err;
  EXPECT_EQ(EventCount(), 2u);
}

TEST_F(AgentPeers, SshKeygenSignsThroughTheAgentWithOnlyThePublicKey) {
  const fs::path message = home.path() / "message.txt";
  WriteFile(message, "a file to sign\n");
  WriteFile(home.path() / "allowed", "me " + public_line + "\n");
  const std::vector<std::string> sign = {"/usr/bin/ssh-keygen", "-Y", "sign", "-f", key.string() + ".pub", "-n", "file",
                                         message.string()};
  const auto signed_result = Tool(sign);
  ASSERT_EQ(signed_result.status, 0) << signed_result.err;
  EXPECT_EQ(LastEvent()["client"], "ssh-keygen");

  const std::string verify = "/usr/bin/ssh-keygen -Y verify -f " + (home.path() / "allowed").string() +
                             " -I me -n file -s " + message.string() + ".sig < " + message.string();
  const auto verified = run_process({"/bin/sh", "-c", verify}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("Good \"file\" signature for me"), std::string::npos) << verified.out;

  fs::remove(message.string() + ".sig");
  SetPage(Page::Deny);
  const auto denied = Tool(sign);
  EXPECT_NE(denied.status, 0);
  EXPECT_NE(denied.err.find("agent refused operation"), std::string::npos) << denied.err;
  EXPECT_FALSE(fs::exists(message.string() + ".sig"));
}

TEST_F(AgentPeers, RememberedApprovalThenLockAsksAgain) {
  const std::string pub = key.string() + ".pub";
  SetPage(Page::Allow, 5);
  ASSERT_EQ(Tool({"/usr/bin/ssh-add", "-T", pub}).status, 0);
  SetPage(Page::Deny);
  const auto second_run = Tool({"/usr/bin/ssh-add", "-T", pub});
  EXPECT_EQ(second_run.status, 0) << second_run.err;
  EXPECT_EQ(EventCount(), 1u) << "the second signature needs no approval";

  // Another program asks for itself.
  const fs::path message = home.path() / "m";
  WriteFile(message, "m");
  EXPECT_NE(Tool({"/usr/bin/ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", message.string()}).status, 0);
  EXPECT_EQ(EventCount(), 2u);

  // After a lock the next signature asks again, for a locked key; the page loads it and allows.
  agent->forget_secrets();
  SetPage(Page::Allow);
  {
    std::lock_guard lock(mutex);  // the prompt reads it on another thread
    on_event = [this] { Load(); };
  }
  const auto after_lock = Tool({"/usr/bin/ssh-add", "-T", pub});
  EXPECT_EQ(after_lock.status, 0) << after_lock.err;
  ASSERT_EQ(EventCount(), 3u);
  EXPECT_EQ(LastEvent()["locked"], true);
}

TEST_F(AgentPeers, OperationsTheAgentDoesNotOfferAreRefusedAndTheAgentGoesOn) {
  const fs::path other = home.path() / "other";
  ASSERT_EQ(Tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()}).status, 0);
  const auto add = Tool({"/usr/bin/ssh-add", other.string()});
  EXPECT_NE(add.status, 0);
  EXPECT_NE(add.err.find("agent refused operation"), std::string::npos) << add.err;
  const auto remove = Tool({"/usr/bin/ssh-add", "-D"});
  EXPECT_NE(remove.status, 0);
  EXPECT_NE(remove.err.find("Failed to remove all identities."), std::string::npos) << remove.err;
  const auto listed = Tool({"/usr/bin/ssh-add", "-l"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2);
  EXPECT_EQ(EventCount(), 0u);
}

// --- ssh against a loopback sshd -------------------------------------------------------------------------

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST_F(AgentPeers, SshLogsInToALoopbackSshdAfterAllow) {
  const char* sshd = "/usr/sbin/sshd";
  if (!fs::exists(sshd)) GTEST_SKIP() << "sshd is not installed";
  const bool root = ::geteuid() == 0;
  if (root) fs::create_directories("/run/sshd");  // sshd's privilege-separation folder
  const std::string user = ::getpwuid(::geteuid())->pw_name;

  const fs::path dir = home.path() / "sshd";
  fs::create_directory(dir);
  ASSERT_EQ(Tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}).status, 0);
  WriteFile(dir / "authorized_keys", public_line + "\n");
  const int port = FreePort();
  std::string config = "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                       (dir / "host_key").string() + "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                       "\nPubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "UsePAM no\nStrictModes no\nPidFile " + (dir / "sshd.pid").string() + "\n";
  if (root) config += "PermitRootLogin prohibit-password\n";
  WriteFile(dir / "sshd_config", config);

  std::vector<std::string> argv = {sshd, "-f", (dir / "sshd_config").string(), "-D", "-e"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* env[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, sshd, &actions, nullptr, args.data(), env), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(eventually([&] { return Listening(port); })) << ReadFile(dir / "sshd.log");

  const std::vector<std::string> login = {
      "/usr/bin/ssh", "-F", "none", "-p", std::to_string(port), "-o", "IdentityAgent=" + socket, "-o",
      "IdentitiesOnly=yes", "-i", key.string() + ".pub", "-o", "StrictHostKeyChecking=no", "-o",
      "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey", "-o",
      "ConnectTimeout=20", user + "@127.0.0.1", "echo logged-in"};
  const auto in = Tool(login);
  EXPECT_EQ(in.status, 0) << in.err << "\n" << ReadFile(dir / "sshd.log");
  EXPECT_EQ(in.out, "logged-in\n");
  ASSERT_EQ(EventCount(), 1u);
  EXPECT_EQ(LastEvent()["client"], "ssh");
  EXPECT_EQ(LastEvent()["clientPath"], "/usr/bin/ssh");

  SetPage(Page::Deny);
  const auto out = Tool(login);
  EXPECT_EQ(out.status, 255);
  EXPECT_NE(out.err.find("Permission denied (publickey)"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace corvane::ssh_agent
