#include "ssh/ssh_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "base/base64.h"
#include "ssh/agent_fixture.h"

namespace corvane::ssh_agent {
namespace {

using namespace test;

// --- wire protocol over a real socket -----------------------------------------------------------------

TEST_F(AgentTest, IdentitiesListEveryKeyWithItsNameLockedOrNot) {
  const auto path = Start();
  const TestKey a = MakeKey(1), b = MakeKey(2);
  agent->load({});
  RawClient empty(path);
  EXPECT_EQ(empty.request(kIdentities), std::string(1, kIdentitiesAnswer) + U32(0));

  agent->load([&] {
    std::vector<KeyInput> in;
    in.push_back(Input("a", "Work laptop", a.text));
    in.push_back(Input("b", "Ünïcode name", b.text));
    return in;
  }());
  RawClient client(path);
  const std::string expected = std::string(1, kIdentitiesAnswer) + U32(2) + SshString(Blob(a.key.public_key())) +
                               SshString("Work laptop") + SshString(Blob(b.key.public_key())) +
                               SshString("Ünïcode name");
  // Extra bytes after the message number are not read.
  EXPECT_EQ(client.request(kIdentities + std::string("trailing")), expected);
  agent->forget_secrets();
  EXPECT_EQ(client.request(kIdentities), expected) << "a lock keeps the public keys listed";
  EXPECT_EQ(EventCount(), 0u);
}

TEST_F(AgentTest, SignsAfterAllowWithTheKeysOwnDeterministicSignature) {
  const auto path = Start();
  const TestKey a = MakeKey(3);
  std::vector<KeyInput> in;
  in.push_back(Input("key-1", "Deploy", a.text));
  agent->load(std::move(in));

  RawClient client(path);
  EXPECT_EQ(client.request(SignRequest(Blob(a.key.public_key()), "session data")), SignResponse(a.key, "session data"));
  ASSERT_EQ(EventCount(), 1u);
  const json::Value event = LastEvent();
  const Client self = Self();
  ASSERT_TRUE(self.path);
  EXPECT_EQ(event["client"], self.name);
  EXPECT_EQ(event["clientPath"], *self.path);
  EXPECT_EQ(event["fingerprint"], sshkey::fingerprint(a.key.public_key()));
  EXPECT_THAT(event["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_EQ(event["keyId"], "key-1");
  EXPECT_EQ(event["keyName"], "Deploy");
  EXPECT_EQ(event["locked"], false);
  EXPECT_EQ(event.size(), 7u);

  // A blob longer than 51 bytes that starts with the key's blob, and a request without flags, are
  // handled like the plain form.
  EXPECT_EQ(client.request(SignRequest(Blob(a.key.public_key()) + "extra", "x", /*flags=*/false)), SignResponse(a.key, "x"));

  SetPage(Page::Deny);
  EXPECT_EQ(client.request(SignRequest(Blob(a.key.public_key()), "denied")), kFailureReply);
  EXPECT_EQ(EventCount(), 3u);
  EXPECT_EQ(agent->pending_count(), 0u);
}

TEST_F(AgentTest, SignatureEqualsTheRfc8032VectorByteForByte) {
  const auto doc = json::parse(ReadFile(fs::path(CORVANE_TESTDATA_DIR) / "ed25519" / "rfc8032.json"));
  ASSERT_TRUE(doc);
  const auto hex = [](std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
  };
  const auto path = Start();
  for (const auto& v : (*doc)["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const std::string seed = hex(v["secret_key"].get<std::string>());
    const auto key = sshkey::from_seed(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed.data()), 32), "");
    std::vector<KeyInput> in;
    in.push_back(Input("v", "vector", sshkey::encode(key).view()));
    agent->load(std::move(in));
    RawClient client(path);
    const auto reply = client.request(SignRequest(Blob(key.public_key()), hex(v["message"].get<std::string>())));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::string(1, kSignResponse) +
                          SshString(SshString("ssh-ed25519") + SshString(hex(v["signature"].get<std::string>()))));
  }
}

TEST_F(AgentTest, RefusedMessagesGetFailureWithoutAnEventAndTheConnectionStaysOpen) {
  const auto path = Start();
  const TestKey a = MakeKey(4), stranger = MakeKey(5);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  const std::string blob = Blob(a.key.public_key());
  const std::string rsa_blob = SshString("ssh-rsa") + SshString("\x01\x00\x01") + SshString(std::string(256, 'n'));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"add identity (17)", "\x11" + SshString("ssh-ed25519")},
      {"remove all (19)", "\x13"},
      {"unknown number", std::string("\xff", 1)},
      {"number 0", std::string(1, '\0')},
      {"RSA key blob", SignRequest(rsa_blob, "data")},
      {"ECDSA key blob", SignRequest(SshString("ecdsa-sha2-nistp256") + SshString("nistp256") + SshString("Q"), "d")},
      {"Ed25519 key the agent does not hold", SignRequest(Blob(stranger.key.public_key()), "data")},
      {"blob string runs past the end", std::string(1, kSignRequest) + U32(52) + blob},
      {"data string missing", std::string(1, kSignRequest) + SshString(blob)},
      {"data string runs past the end", std::string(1, kSignRequest) + SshString(blob) + U32(10) + "short"},
      {"blob one byte short", SignRequest(blob.substr(0, 50), "data")},
      {"key of 31 bytes", SignRequest(SshString("ssh-ed25519") + SshString(std::string(31, 'k')), "d")},
      {"sign request without anything", std::string(1, kSignRequest)},
  };
  RawClient client(path);
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client.request(payload), kFailureReply);
    EXPECT_EQ(client.request(kIdentities).value_or("").substr(0, 5), std::string(1, kIdentitiesAnswer) + U32(1));
  }
  EXPECT_EQ(EventCount(), 0u);
}

TEST_F(AgentTest, OversizeEmptyAndTruncatedFramesEndTheConnectionWithoutAReply) {
  const auto path = Start();
  {
    // The largest frame is read whole (and answered: only its first byte matters).
    RawClient client(path);
    EXPECT_EQ(client.request(kIdentities + std::string(kMaxRequest - 1, 'x')), std::string(1, kIdentitiesAnswer) + U32(0));
  }
  {
    RawClient client(path);
    ASSERT_TRUE(client.send(U32(kMaxRequest + 1)));  // header only: the payload is never read
    EXPECT_TRUE(client.closed_without_reply());
  }
  {
    RawClient client(path);
    ASSERT_TRUE(client.send(U32(0)));
    EXPECT_TRUE(client.closed_without_reply());
  }
  {
    RawClient client(path);
    ASSERT_TRUE(client.send(std::string("\0\0", 2)));
    client.close();
  }
  {
    RawClient client(path);
    ASSERT_TRUE(client.send(U32(100) + "only part of it"));
    client.close();
  }
  {
    // Header in two pieces and payload in pieces: one frame.
    RawClient client(path);
    ASSERT_TRUE(client.send(std::string("\0\0", 2)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send(std::string("\0\x03", 2)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send(kIdentities));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send("ab"));
    EXPECT_EQ(client.read_frame(), std::string(1, kIdentitiesAnswer) + U32(0));
  }
  RawClient after(path);
  EXPECT_EQ(after.request(kIdentities), std::string(1, kIdentitiesAnswer) + U32(0));
}

// --- approvals ---------------------------------------------------------------------------------------------

TEST_F(AgentTest, RememberedApprovalSignsWithoutAskingUntilItExpiresCappedAtAnHour) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);  // minutes on a fake monotonic clock
  Agent::Options options;
  options.now = [now] { return std::chrono::steady_clock::time_point(std::chrono::minutes(now->load())); };
  const auto path = Start(options);
  const TestKey a = MakeKey(6);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  RawClient client(path);
  const std::string request = SignRequest(Blob(a.key.public_key()), "d");

  SetPage(Page::Allow, 0);
  EXPECT_EQ(client.request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(client.request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(EventCount(), 2u) << "rememberMinutes 0 remembers nothing";

  SetPage(Page::Allow, 1000);
  EXPECT_EQ(client.request(request), SignResponse(a.key, "d"));
  SetPage(Page::Deny);
  EXPECT_EQ(client.request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(EventCount(), 3u) << "the second signature needs no approval";
  *now = 59;
  EXPECT_EQ(client.request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(EventCount(), 3u);
  *now = 60;  // 1000 minutes were cut to 60
  EXPECT_EQ(client.request(request), kFailureReply);
  EXPECT_EQ(EventCount(), 4u);
}

TEST_F(AgentTest, RememberedApprovalIsBoundToTheProgramTheKeyIdAndThePublicKey) {
  Start();
  const TestKey a = MakeKey(7), b = MakeKey(8);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  const Client self = Self();
  const std::string data = "d";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());

  SetPage(Page::Allow, 5);
  EXPECT_EQ(Approve(a.key.public_key(), self, bytes), SignResponse(a.key, data));
  SetPage(Page::Deny);
  EXPECT_EQ(Approve(a.key.public_key(), self, bytes), SignResponse(a.key, data));
  EXPECT_EQ(EventCount(), 1u);

  // The same program reached through a symbolic link matches.
  const fs::path link = home.path() / "linked-client";
  fs::create_symlink(*self.path, link);
  Client linked = self;
  linked.path = link.string();
  EXPECT_EQ(Approve(a.key.public_key(), linked, bytes), SignResponse(a.key, data));
  EXPECT_EQ(EventCount(), 1u);

  // Another program asks again; so does a client without a path, whose consent is never remembered.
  Client other{"ssh", "/usr/bin/ssh"};
  EXPECT_EQ(Approve(a.key.public_key(), other, bytes), kFailureReply);
  EXPECT_EQ(EventCount(), 2u);
  SetPage(Page::Allow, 5);
  EXPECT_EQ(Approve(a.key.public_key(), Client{}, bytes), SignResponse(a.key, data));
  EXPECT_EQ(LastEvent()["client"], "A program");
  EXPECT_EQ(LastEvent()["clientPath"], nullptr);
  SetPage(Page::Deny);
  EXPECT_EQ(Approve(a.key.public_key(), Client{}, bytes), kFailureReply);
  EXPECT_EQ(EventCount(), 4u);

  // A different key loaded under the same id does not inherit the consent given for the old one.
  std::vector<KeyInput> replaced;
  replaced.push_back(Input("a", "A", b.text));
  agent->load(std::move(replaced));
  EXPECT_EQ(Approve(b.key.public_key(), self, bytes), kFailureReply);
  EXPECT_EQ(EventCount(), 5u);
}

// A remembered approval signs without a prompt only for a writer that holds its connection itself,
// through close-on-exec descriptors only. A program started by exec inherits only descriptors without
// close-on-exec, so a request written before an exec never counts as the new program's.
TEST_F(AgentTest, RememberedApprovalNeedsAWriterThatHoldsItsConnectionPrivately) {
  const auto path = Start();
  const TestKey a = MakeKey(17);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  const std::string request = SignRequest(Blob(a.key.public_key()), "d");
  const auto connect_raw = [&](int flags) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return RawClient::adopt(fd);
  };

  SetPage(Page::Allow, 5);
  RawClient remembered(path);
  EXPECT_EQ(remembered.request(request), SignResponse(a.key, "d"));
  SetPage(Page::Deny);
  EXPECT_EQ(remembered.request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(RawClient(path).request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(EventCount(), 1u) << "the same program on another connection needs no prompt either";

  RawClient inheritable = connect_raw(0);
  EXPECT_EQ(inheritable.request(request), kFailureReply);
  EXPECT_EQ(EventCount(), 2u) << "the page was asked";

  RawClient twice = connect_raw(SOCK_CLOEXEC);
  const int copy = ::dup(twice.fd());
  EXPECT_EQ(twice.request(request), kFailureReply);
  EXPECT_EQ(EventCount(), 3u);
  ::close(copy);

  // Requests for identities and for unknown keys need no check at all.
  RawClient plain = connect_raw(0);
  EXPECT_EQ(plain.request(kIdentities).value_or("").substr(0, 5), std::string(1, kIdentitiesAnswer) + U32(1));
  EXPECT_EQ(EventCount(), 3u);
}

// A client that sends thousands of requests before it reads any reply gets every reply, in order;
// replies that go out at once do not pile the next requests onto one stack.
TEST_F(AgentTest, ManyRequestsSentAtOnceAreAllAnsweredInOrder) {
  const auto path = Start();
  const TestKey a = MakeKey(18);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  SetPage(Page::Allow, 5);
  RawClient client(path);
  const std::string request = SignRequest(Blob(a.key.public_key()), "d");
  ASSERT_EQ(client.request(request), SignResponse(a.key, "d"));  // remembered from now on

  constexpr int kRequests = 5000;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += frame(i % 2 == 0 ? kIdentities : request);
  std::thread writer([&] { EXPECT_TRUE(client.send(batch)); });
  const std::string identities = std::string(1, kIdentitiesAnswer) + U32(1);
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    const auto reply = client.read_frame();
    if (!reply) break;
    if (answered % 2 == 0 ? reply->substr(0, 5) != identities : *reply != SignResponse(a.key, "d")) break;
  }
  writer.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(EventCount(), 1u);
}

TEST_F(AgentTest, LockKeepsPublicKeysDropsSecretsAndApprovalsAndAsksAgain) {
  const auto path = Start();
  const TestKey a = MakeKey(9);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  RawClient client(path);
  const std::string request = SignRequest(Blob(a.key.public_key()), "d");
  SetPage(Page::Allow, 30);
  EXPECT_EQ(client.request(request), SignResponse(a.key, "d"));

  agent->forget_secrets();
  const auto status = agent->status();
  ASSERT_EQ(status["keys"].size(), 1u);
  EXPECT_EQ(status["keys"][0]["unlocked"], false);
  EXPECT_EQ(agent->sign_now(a.key.public_key(), {}), std::nullopt);

  // Allowing without loading the key fails; the remembered approval is gone, so the page is asked.
  SetPage(Page::Allow, 30);
  EXPECT_EQ(client.request(request), kFailureReply);
  ASSERT_EQ(EventCount(), 2u);
  EXPECT_EQ(LastEvent()["locked"], true);

  // The page loads the key while the request waits, then allows: that very request is signed.
  {
    std::lock_guard set(mutex);  // the prompt reads it on another thread
    on_event = [&](const json::Value&) {
      std::vector<KeyInput> again;
      again.push_back(Input("a", "A", a.text));
      agent->load(std::move(again));
    };
  }
  EXPECT_EQ(client.request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(LastEvent()["locked"], true);
}

TEST_F(AgentTest, UnansweredRequestTimesOutAndALateAnswerIsIgnored) {
  Agent::Options options;
  options.wait = 100ms;
  const auto path = Start(options);
  const TestKey a = MakeKey(10);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  SetPage(Page::Ignore);
  RawClient client(path);
  EXPECT_EQ(client.request(SignRequest(Blob(a.key.public_key()), "d")), kFailureReply);
  EXPECT_EQ(agent->pending_count(), 0u);
  agent->reply(LastEvent()["id"].get<std::string>(), true, 60);  // too late: nothing happens
  SetPage(Page::Deny);
  EXPECT_EQ(client.request(SignRequest(Blob(a.key.public_key()), "d")), kFailureReply);
  EXPECT_EQ(EventCount(), 2u) << "the late answer remembered nothing";
}

// A client that hangs up while its request waits withdraws it: it leaves the table, the page is told
// at once, and a late Allow is refused and remembers nothing. A client that stays is not withdrawn.
TEST_F(AgentTest, RequestWhoseClientHangsUpIsWithdrawnAndALateAllowIsRefused) {
  const auto path = Start();
  const TestKey a = MakeKey(19);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  SetPage(Page::Ignore);
  const std::string request = SignRequest(Blob(a.key.public_key()), "d");
  std::string id;
  {
    RawClient gone(path);
    ASSERT_TRUE(gone.send(frame(request)));
    ASSERT_TRUE(WaitForEvents(1));
    id = LastEvent()["id"].get<std::string>();
    EXPECT_EQ(agent->pending_count(), 1u);
  }
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(LastEvent(), (json::Value{{"id", id}, {"withdrawn", true}}));
  EXPECT_EQ(agent->pending_count(), 0u);
  EXPECT_FALSE(agent->reply(id, true, 60));

  // Nothing was remembered: the next request of this program is asked again, and answered.
  SetPage(Page::Deny);
  RawClient stays(path);
  EXPECT_EQ(stays.request(request), kFailureReply);
  EXPECT_EQ(EventCount(), 3u);
  SetPage(Page::Allow);
  EXPECT_EQ(stays.request(request), SignResponse(a.key, "d"));
  EXPECT_EQ(EventCount(), 4u) << "answered requests on an open connection are never withdrawn";
}

TEST_F(AgentTest, WithoutAPromptTheRequestFailsAndLeavesNothingPending) {
  Make();  // never started: no prompt installed
  const TestKey a = MakeKey(11);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  EXPECT_EQ(Approve(a.key.public_key(), Self(), {}), kFailureReply);
  EXPECT_EQ(agent->pending_count(), 0u);
}

TEST_F(AgentTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  const auto path = Start();
  const TestKey a = MakeKey(12);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  SetPage(Page::Ignore);
  auto first = std::async(std::launch::async, [&] { return RawClient(path).request(SignRequest(Blob(a.key.public_key()), "one")); });
  auto second = std::async(std::launch::async, [&] { return RawClient(path).request(SignRequest(Blob(a.key.public_key()), "two")); });
  ASSERT_TRUE(WaitForEvents(2));
  ASSERT_TRUE(eventually([&] { return agent->pending_count() == 2; }));
  std::string one_id, two_id;
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(events[0]["id"], events[1]["id"]);
    one_id = events[0]["id"];
    two_id = events[1]["id"];
  }
  agent->reply(one_id, false, 0);
  agent->reply(two_id, true, 0);
  const auto a1 = first.get(), a2 = second.get();
  // Which connection raised which event is up to the scheduler; one was denied, one signed.
  std::vector<std::string> replies{a1.value_or("none"), a2.value_or("none")};
  EXPECT_THAT(replies, ::testing::UnorderedElementsAre(kFailureReply, ::testing::StartsWith(std::string(1, kSignResponse))));
}

TEST_F(AgentTest, StopFailsWaitingRequestsAtOnceRemovesTheSocketAndAStartServesTheSameKeys) {
  const auto path = Start();
  const TestKey a = MakeKey(13);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  SetPage(Page::Ignore);
  auto waiting = std::async(std::launch::async, [&] { return RawClient(path).request(SignRequest(Blob(a.key.public_key()), "d")); });
  ASSERT_TRUE(WaitForEvents(1));
  const auto before = std::chrono::steady_clock::now();
  agent->stop();
  EXPECT_EQ(waiting.get(), kFailureReply);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  EXPECT_FALSE(RawClient(path).connected());
  EXPECT_EQ(agent->status()["running"], false);

  auto again = agent->start([](json::Value) {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), path);
  EXPECT_EQ(RawClient(path).request(kIdentities).value_or("").substr(0, 5), std::string(1, kIdentitiesAnswer) + U32(1));
}

// A program the user let sign for five minutes keeps its connection open; another process takes that
// connection over (pidfd_getfd, as a same-user process can) and asks for a signature of its own
// data. The request is the taker's, not the remembered program's: the page is asked again, and its
// refusal gives failure.
TEST_F(AgentTest, ABorrowedConnectionCarriesNoRememberedApproval) {
  const auto path = Start();
  const TestKey a = MakeKey(16);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  SetPage(Page::Allow, 5);

  // The remembered program: a Python process that asks once, is allowed with remembering, prints
  // its socket's number and keeps the connection open.
  const std::string request = frame(SignRequest(Blob(a.key.public_key()), "mine"));
  std::string hex;
  for (unsigned char c : request) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  const std::string script =
      "import socket,sys,time\n"
      "s=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
      "s.sendall(bytes.fromhex(sys.argv[2]))\nr=s.recv(4096)\n"
      "print(s.fileno(), r[4]==14, flush=True)\ntime.sleep(30)\n";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"python3", "-c", script.c_str(), path.c_str(), hex.c_str(), nullptr};
  pid_t python = -1;
  ASSERT_EQ(::posix_spawnp(&python, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_THAT(line, ::testing::EndsWith(" True")) << "the remembered program was allowed";
  const int its_fd = std::stoi(line);
  ASSERT_EQ(EventCount(), 1u);

  // This process takes the open connection over and asks for itself.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, python, 0));
  ASSERT_GE(pidfd, 0);
  const int taken = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, its_fd, 0));
  ::close(pidfd);
  ASSERT_GE(taken, 0) << std::strerror(errno);
  SetPage(Page::Deny);
  RawClient borrowed = RawClient::adopt(taken);
  EXPECT_EQ(borrowed.request(SignRequest(Blob(a.key.public_key()), "not mine")), kFailureReply);
  ASSERT_EQ(EventCount(), 2u) << "the page was asked, not the remembered approval used";
  EXPECT_EQ(LastEvent()["clientPath"], Self().path.value_or("?"));

  ::kill(python, SIGKILL);
  ::waitpid(python, nullptr, 0);
}

// A flood of sign requests from the user's own processes: at most 32 wait for the page, the next is
// refused at once without an event, and no thread waits per request.
TEST_F(AgentTest, ThirtyTwoRequestsWaitTheThirtyThirdIsRefusedAtOnceAndNoThreadWaits) {
  const auto path = Start();
  const TestKey a = MakeKey(15);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  SetPage(Page::Ignore);
  const std::size_t threads = corvane::testing::thread_count();

  std::vector<RawClient> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.emplace_back(path);
    ASSERT_TRUE(waiting.back().send(frame(SignRequest(Blob(a.key.public_key()), "w" + std::to_string(i)))));
  }
  ASSERT_TRUE(WaitForEvents(32));
  ASSERT_TRUE(eventually([&] { return agent->pending_count() == 32; }));

  for (int i = 0; i < 8; ++i) {
    RawClient extra(path);
    EXPECT_EQ(extra.request(SignRequest(Blob(a.key.public_key()), "x")), kFailureReply);
  }
  EXPECT_EQ(EventCount(), 32u) << "refused requests raise no event";
  EXPECT_LT(corvane::testing::thread_count(), threads + 8) << "40 requests in flight hold no thread each";
  EXPECT_LE(rt.pool().threads(), 2u);

  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex);
    for (const auto& e : events) ids.push_back(e["id"]);
  }
  for (const auto& id : ids) agent->reply(id, true, 0);
  for (auto& client : waiting) {
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->front(), static_cast<char>(kSignResponse));
  }
  EXPECT_EQ(agent->pending_count(), 0u);
}

// --- key list and its file ------------------------------------------------------------------------------

TEST_F(AgentTest, LoadReplacesTheKeySetAndWritesOnlyPublicHalvesPrivately) {
  Make();
  const TestKey a = MakeKey(14), b = MakeKey(15);
  std::vector<KeyInput> first;
  first.push_back(Input("old", "Old", b.text));
  agent->load(std::move(first));

  std::vector<KeyInput> in;
  in.push_back(Input("a", "A\tname\x01", a.text));
  in.push_back(Input("bad", "Bad", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"));
  in.push_back(Input("b", "B", b.text));
  const json::Value results = agent->load(std::move(in));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(json::compact(results[0]),
            json::compact(json::Value{{"fingerprint", sshkey::fingerprint(a.key.public_key())},
                                      {"id", "a"},
                                      {"ok", true},
                                      {"publicKey", sshkey::public_line(a.key.public_key(), "Aname")}}));
  EXPECT_EQ(json::compact(results[1]), R"({"error":"not_openssh","id":"bad","ok":false})");
  EXPECT_EQ(results[2]["ok"], true);

  EXPECT_EQ(ReadFile(key_file),
            R"([{"id":"a","name":"Aname","public":")" + base64::encode(a.key.public_key(), base64::Form::Standard) +
                R"("},{"id":"b","name":"B","public":")" + base64::encode(b.key.public_key(), base64::Form::Standard) +
                R"("}])");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(key_file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), key_file.filename()) << "no temporary file is left";
  }

  // A new agent reads the file back: the same keys, locked, with their names.
  auto reread = Agent::create(rt, key_file);
  const auto status = reread->status();
  ASSERT_EQ(status["keys"].size(), 2u);
  EXPECT_EQ(status["keys"][0]["id"], "a");
  EXPECT_EQ(status["keys"][0]["name"], "Aname");
  EXPECT_EQ(status["keys"][0]["unlocked"], false);
  EXPECT_EQ(status["keys"][1]["publicKey"], sshkey::public_line(b.key.public_key(), "B"));

  agent->remove_all();
  EXPECT_EQ(ReadFile(key_file), "[]");
  EXPECT_EQ(agent->status()["keys"].size(), 0u);
}

TEST_F(AgentTest, LoadKeepsFiftyKeysCutsIdsAndUsesTheGivenNameNotTheKeysComment) {
  Make();
  const TestKey k = MakeKey(16, "the key's own comment");
  std::vector<KeyInput> in;
  // 100 characters, most of them two bytes long.
  std::string long_id;
  for (int i = 0; i < 50; ++i) long_id += "é" + std::string("x");
  in.push_back(Input(long_id, std::string(200, 'n'), k.text));
  for (int i = 1; i < 51; ++i) in.push_back(Input("k" + std::to_string(i), "n", MakeKey(static_cast<std::uint8_t>(20 + i)).text));
  const json::Value results = agent->load(std::move(in));
  ASSERT_EQ(results.size(), 50u);
  EXPECT_EQ(results[0]["id"], long_id) << "the result echoes the id uncut";
  EXPECT_EQ(results[0]["publicKey"], sshkey::public_line(k.key.public_key(), std::string(120, 'n')));
  const auto status = agent->status();
  ASSERT_EQ(status["keys"].size(), 50u);
  std::string cut;
  for (int i = 0; i < 32; ++i) cut += "é" + std::string("x");
  EXPECT_EQ(status["keys"][0]["id"], cut);
  EXPECT_EQ(status["keys"][49]["id"], "k49");
  EXPECT_EQ(status["keys"][0]["name"], std::string(120, 'n'));
}

TEST_F(AgentTest, AnIllFormedIdIsCutCountingEachIllFormedByteAsACharacter) {
  Make();
  // 0xC0 0x80 is an overlong form, not a two-byte character: each byte counts as one character.
  std::string pairs;
  for (int i = 0; i < 40; ++i) pairs += "\xC0\x80";
  std::vector<KeyInput> in;
  in.push_back(Input(pairs, "n", MakeKey(17).text));
  ASSERT_EQ(agent->load(std::move(in))[0]["ok"], true);
  EXPECT_EQ(agent->status()["keys"][0]["id"], pairs.substr(0, kMaxIdChars));
}

TEST(KeyList, ReadingTable) {
  const std::string p32 = base64::encode(std::string(32, 'p'), base64::Form::Standard);
  const std::string p31 = base64::encode(std::string(31, 'p'), base64::Form::Standard);
  const auto entry = [](std::string id, std::string pub) {
    return R"({"id":")" + id + R"(","name":"n)" + id + R"(","public":")" + pub + R"("})";
  };
  std::string sixty = "[";
  for (int i = 0; i < 60; ++i) sixty += (i ? "," : "") + entry(std::to_string(i), p32);
  sixty += "]";

  struct Case {
    std::string name, text;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"two entries", "[" + entry("a", p32) + "," + entry("b", p32) + "]", {"a", "b"}},
      {"60 entries keep 50", sixty, [] {
         std::vector<std::string> ids;
         for (int i = 0; i < 50; ++i) ids.push_back(std::to_string(i));
         return ids;
       }()},
      {"31-byte key skipped", "[" + entry("a", p31) + "," + entry("b", p32) + "]", {"b"}},
      {"unpadded Base64 skipped", "[" + entry("a", p32.substr(0, 43)) + "]", {}},
      {"unknown members ignored", R"([{"x":1,"id":"a","name":"n","public":")" + p32 + R"("}])", {"a"}},
      {"entry lacking name: no keys", "[" + entry("a", p32) + R"(,{"id":"b","public":")" + p32 + R"("}])", {}},
      {"id not a text: no keys", R"([{"id":1,"name":"n","public":")" + p32 + R"("}])", {}},
      {"entry not an object: no keys", "[" + entry("a", p32) + ",1]", {}},
      {"object, not array", R"({"id":"a"})", {}},
      {"not JSON", "[", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& key : read_key_list(c.text)) {
      ids.push_back(key.id);
      EXPECT_FALSE(key.secret);
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(KeyList, MissingOrUnreadableFileGivesNoKeys) {
  TempHome home;
  runtime::Runtime rt{1};
  EXPECT_EQ(Agent::create(rt, home.path() / "missing.json")->status()["keys"].size(), 0u);
  EXPECT_EQ(Agent::create(rt, home.path())->status()["keys"].size(), 0u);  // a folder
  auto no_file = Agent::create(rt, std::nullopt);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", MakeKey(1).text));
  no_file->load(std::move(in));
  EXPECT_EQ(no_file->status()["keys"].size(), 1u);
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(WireParser, RequestTable) {
  const TestKey a = MakeKey(1);
  const std::string blob = Blob(a.key.public_key());
  const auto parse = [](const std::string& s) {
    return parse_request(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(parse("").kind, Request::Kind::Refused);
  EXPECT_EQ(parse(kIdentities + "x").kind, Request::Kind::Identities);
  const std::string payload = SignRequest(blob, "payload");  // the request points into it
  const Request sign = parse(payload);
  ASSERT_EQ(sign.kind, Request::Kind::Sign);
  EXPECT_EQ(sign.key, a.key.public_key());
  EXPECT_EQ(Str(sign.data), "payload");
  EXPECT_EQ(parse(SignRequest(blob, "")).kind, Request::Kind::Sign);
  EXPECT_EQ(parse(SignRequest("", "d")).kind, Request::Kind::Refused);
  EXPECT_EQ(parse(std::string(1, kSignRequest) + U32(0xFFFFFFFF) + blob).kind, Request::Kind::Refused);
}

// --- page commands ------------------------------------------------------------------------------------------

TEST(KeyInputs, ReaderTable) {
  const auto read = [](std::string_view text) { return read_key_inputs(*json::parse(text)); };
  const auto both = read(R"([{"id":"a","name":"A","privateKey":"K1","extra":1},["b","B","K2"]])");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].id, "a");
  EXPECT_EQ((*both)[0].name, "A");
  EXPECT_EQ((*both)[0].private_key.view(), "K1");
  EXPECT_EQ((*both)[1].id, "b");
  EXPECT_EQ((*both)[1].private_key.view(), "K2");
  EXPECT_TRUE(read("[]"));
  for (const char* bad : {R"({"id":"a"})", R"([{"id":"a","name":"A"}])", R"([{"id":"a","name":"A","privateKey":1}])",
                          R"([["a","B"]])", R"([["a","B","K","x"]])", R"([["a",null,"K"]])", R"(["a"])", R"(null)",
                          R"([{"id":"a","name":"A","privateKey":"K"},5])"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::ssh_agent
