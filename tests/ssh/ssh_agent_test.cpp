#include "ssh/ssh_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "support/ipc_support.h"
#include "settings/settings.h"
#include "shell/fake/fake_shell.h"

namespace corvane::ssh_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::frame;
using corvane::testing::RawClient;
using corvane::testing::TempHome;

// --- helpers ------------------------------------------------------------------------------------------

struct TestKey {
  sshkey::Ed25519Key key;
  std::string text;  // the OpenSSH private-key text
};

TestKey MakeKey(std::uint8_t first, std::string_view comment = "own comment") {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + 7 * i);
  auto key = sshkey::from_seed(seed, comment);
  std::string text(sshkey::encode(key).view());
  return {std::move(key), std::move(text)};
}

KeyInput Input(std::string id, std::string name, std::string_view text) {
  return {std::move(id), std::move(name), secret::String(text)};
}

std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string U32(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  sshkey::put_u32(out, v);
  return Str(out);
}
std::string SshString(std::string_view s) { return U32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
std::string Blob(const sshkey::PublicKey& key) { return Str(sshkey::public_blob(key)); }

std::string SignRequest(std::string_view blob, std::string_view data, bool flags = true) {
  std::string out(1, static_cast<char>(kSignRequest));
  out += SshString(blob) + SshString(data);
  if (flags) out += U32(0);
  return out;
}

std::string SignResponse(const sshkey::Ed25519Key& key, std::string_view data) {
  const auto blob = sshkey::sign(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return std::string(1, static_cast<char>(kSignResponse)) + SshString(Str(blob));
}

const std::string kFailureReply(1, static_cast<char>(kFailure));
const std::string kIdentities(1, static_cast<char>(kRequestIdentities));

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test binary as a client: what Client::from_pid gives for this process.
Client Self() { return Client::from_pid(static_cast<std::int32_t>(::getpid())); }

// --- fixture: an agent on a temporary HOME with a scripted page ---------------------------------------

class AgentTest : public ::testing::Test {
 protected:
  // What the page does with each request.
  enum class Page { Allow, Deny, Ignore };

  void TearDown() override {
    if (agent) agent->stop();
  }

  void Make(Agent::Options options = {}) { agent = Agent::create(rt, key_file, std::move(options)); }

  std::string Start(Agent::Options options = {}) {
    Make(std::move(options));
    auto started = agent->start(Prompt());
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return started.ok() ? started.value() : std::string();
  }

  Agent::Prompt Prompt() {
    return [this](json::Value detail) {
      std::function<void(const json::Value&)> hook;
      Page answer;
      std::uint64_t minutes;
      {
        std::lock_guard lock(mutex);
        events.push_back(detail);
        answer = page;
        minutes = remember;
        hook = on_event;
      }
      changed.notify_all();
      if (hook) hook(detail);
      if (answer != Page::Ignore) agent->reply(detail["id"].get<std::string>(), answer == Page::Allow, minutes);
    };
  }

  std::size_t EventCount() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  json::Value LastEvent() {
    std::lock_guard lock(mutex);
    return events.empty() ? json::Value() : events.back();
  }
  bool WaitForEvents(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
  void SetPage(Page p, std::uint64_t minutes = 0) {
    std::lock_guard lock(mutex);
    page = p;
    remember = minutes;
  }

  TempHome home;
  fs::path key_file = home.path() / "data" / std::string(kKeyFileName);
  runtime::Runtime rt{2};
  std::shared_ptr<Agent> agent;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::Value> events;
  Page page = Page::Allow;
  std::uint64_t remember = 0;
  std::function<void(const json::Value&)> on_event;
};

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
  EXPECT_EQ(Str(agent->approve_and_sign(a.key.public_key(), self, bytes)), SignResponse(a.key, data));
  SetPage(Page::Deny);
  EXPECT_EQ(Str(agent->approve_and_sign(a.key.public_key(), self, bytes)), SignResponse(a.key, data));
  EXPECT_EQ(EventCount(), 1u);

  // The same program reached through a symbolic link matches.
  const fs::path link = home.path() / "linked-client";
  fs::create_symlink(*self.path, link);
  Client linked = self;
  linked.path = link.string();
  EXPECT_EQ(Str(agent->approve_and_sign(a.key.public_key(), linked, bytes)), SignResponse(a.key, data));
  EXPECT_EQ(EventCount(), 1u);

  // Another program asks again; so does a client without a path, whose consent is never remembered.
  Client other{"ssh", "/usr/bin/ssh"};
  EXPECT_EQ(Str(agent->approve_and_sign(a.key.public_key(), other, bytes)), kFailureReply);
  EXPECT_EQ(EventCount(), 2u);
  SetPage(Page::Allow, 5);
  EXPECT_EQ(Str(agent->approve_and_sign(a.key.public_key(), Client{}, bytes)), SignResponse(a.key, data));
  EXPECT_EQ(LastEvent()["client"], "A program");
  EXPECT_EQ(LastEvent()["clientPath"], nullptr);
  SetPage(Page::Deny);
  EXPECT_EQ(Str(agent->approve_and_sign(a.key.public_key(), Client{}, bytes)), kFailureReply);
  EXPECT_EQ(EventCount(), 4u);

  // A different key loaded under the same id does not inherit the consent given for the old one.
  std::vector<KeyInput> replaced;
  replaced.push_back(Input("a", "A", b.text));
  agent->load(std::move(replaced));
  EXPECT_EQ(Str(agent->approve_and_sign(b.key.public_key(), self, bytes)), kFailureReply);
  EXPECT_EQ(EventCount(), 5u);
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
  on_event = [&](const json::Value&) {
    std::vector<KeyInput> again;
    again.push_back(Input("a", "A", a.text));
    agent->load(std::move(again));
  };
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

TEST_F(AgentTest, WithoutAPromptTheRequestFailsAndLeavesNothingPending) {
  Make();  // never started: no prompt installed
  const TestKey a = MakeKey(11);
  std::vector<KeyInput> in;
  in.push_back(Input("a", "A", a.text));
  agent->load(std::move(in));
  EXPECT_EQ(Str(agent->approve_and_sign(a.key.public_key(), Self(), {})), kFailureReply);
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
}  // namespace corvane::ssh_agent
