// What the SSH agent's and its control's tests share: test keys, wire messages written out by hand,
// and an agent on a temporary HOME whose page answers as the test says.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "base/wire.h"
#include "ssh/ssh_agent.h"
#include "support/ipc_support.h"

namespace corvane::ssh_agent::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::frame;
using corvane::testing::RawClient;
using corvane::testing::TempHome;


struct TestKey {
  sshkey::Ed25519Key key;
  std::string text;  // the OpenSSH private-key text
};

inline TestKey MakeKey(std::uint8_t first, std::string_view comment = "own comment") {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + 7 * i);
  auto key = sshkey::from_seed(seed, comment);
  std::string text(sshkey::encode(key).view());
  return {std::move(key), std::move(text)};
}

inline KeyInput Input(std::string id, std::string name, std::string_view text) {
  return {std::move(id), std::move(name), secret::String(text)};
}

inline std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

inline std::string U32(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  wire::put_u32(out, v);
  return Str(out);
}
inline std::string SshString(std::string_view s) { return U32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
inline std::string Blob(const sshkey::PublicKey& key) { return Str(sshkey::public_blob(key)); }

inline std::string SignRequest(std::string_view blob, std::string_view data, bool flags = true) {
  std::string out(1, static_cast<char>(kSignRequest));
  out += SshString(blob) + SshString(data);
  if (flags) out += U32(0);
  return out;
}

inline std::string SignResponse(const sshkey::Ed25519Key& key, std::string_view data) {
  const auto blob = sshkey::sign(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return std::string(1, static_cast<char>(kSignResponse)) + SshString(Str(blob));
}

inline const std::string kFailureReply(1, static_cast<char>(kFailure));
inline const std::string kIdentities(1, static_cast<char>(kRequestIdentities));

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test binary as a client: what Client::from_pid gives for this process, as the writer of the
// requests that tests hand to the agent directly (there is no connection to hold).
inline Client Self() {
  Client self = Client::from_pid(static_cast<std::int32_t>(::getpid()));
  self.wrote_it_itself = [] { return true; };
  return self;
}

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

  // The agent's answer to a sign request made directly, as a connection would make it.
  std::string Approve(const sshkey::PublicKey& key, const Client& client, std::span<const std::uint8_t> data) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    agent->approve_and_sign(key, client, data, [reply](secret::Bytes b) { reply->set_value(Str(b)); });
    return answer.wait_for(10s) == std::future_status::ready ? answer.get() : "no answer";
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

}  // namespace corvane::ssh_agent::test
