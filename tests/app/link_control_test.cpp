/*
 * Drives the browser extension's link from end to end: a line sent by a socket client becomes a
 * script in the main window, and browser_link_send carries answers back. The fixture puts a real
 * link server on a fake shell. Tests set the integration setting, connect as the extension, then
 * watch the lines read back, the scripts run in "main" and the log file. Where nothing may happen,
 * they wait a fixed time, because there is no event to wait for.
 */
#include "app/link_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "browser/browser_link.h"
#include "browser/link_server.h"
#include "settings/settings.h"
#include "shell/fake/fake_shell.h"
#include "support/link_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using browser_link::kConnectionFile;
using corvane::testing::LineClient;
using corvane::testing::LinkHome;
using corvane::testing::eventually;

// Chrome extension ids are 32 letters from a to p. The two differ so that the manifest shows
// whether the policy's id was merged in.
const std::string kTestId(32, 'a');
const std::string kPolicyId(32, 'c');
const std::string kOrigin = "chrome-extension://" + kTestId + "/";

// Members are destroyed in reverse order: the app first, then the registry with the state, and
// after them the runtime and the shell they were built on.
class LinkWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::WindowSpec spec;
    spec.label = "main";
    // Starts hidden so that the pairing test can see it become visible.
    spec.visible = false;
    fake.run_sync([&] { fake.create_window(spec); });
    fake.clear_log();
    std::filesystem::create_directories(home.path() / ".config/chromium");
    managed::Policy policy;
    policy.extensionIds = {kPolicyId};
    auto state = std::make_unique<AppState>();
    state->settings = settings::SettingsStore::load(home.data() / "settings.json", policy);
    browser_link::Server::Options options;
    // Short, so that the watchdog's error comes soon. The 600 ms reads below last twice this
    // limit, long enough to show that no error follows.
    options.reply_limit = 300ms;
    state->browser_link = std::make_shared<browser_link::Server>(rt, options);
    registry.put(std::move(state));
  }
  AppState& state() { return *app.state(); }

  void set_integration(bool on) {
    settings::Settings s = state().settings->personal();
    s.browserIntegration = on;
    ASSERT_TRUE(state().settings->set(s));
  }
  // Applies the link for the test extension and connects as it, as connection `id`.
  std::unique_ptr<LineClient> connect(std::uint64_t id) {
    // Applied just when no port is open yet; later calls reach the listener already running. The
    // checks are EXPECTs because gtest's ASSERTs need a function that returns void.
    if (!state().browser_link->port()) {
      EXPECT_TRUE(apply_browser_link(app, kTestId).ok());
    }
    const auto endpoint = browser_link::read_endpoint(home.file(kConnectionFile));
    auto client = std::make_unique<LineClient>(endpoint->port);
    EXPECT_TRUE(client->greet(kOrigin, endpoint->token.view()));
    // The caller must pass the next number in the server's count, 1 for the first client. Waiting
    // for the line keeps a following connection from being counted before this one.
    EXPECT_TRUE(eventually([&] { return home.logged("app: connection " + std::to_string(id) + " from " + kOrigin); }));
    return client;
  }
  std::vector<std::string> main_scripts() {
    // Lets work already posted to the UI thread finish, so that its scripts are in the list.
    fake.drain();
    return fake.scripts("main");
  }
  static std::string script(const std::string& detail) {
    return "window.dispatchEvent(new CustomEvent('corvane:browser-link',{detail:" + detail + "}));";
  }

  LinkHome home;
  shell::FakeShell fake;
  runtime::Runtime rt{2};
  StateRegistry registry;
  App app{fake, rt, &registry};
};

TEST_F(LinkWiring, ApplyWritesTheManifestsAndKeepsOneListenerAcrossChanges) {
  ASSERT_TRUE(apply_browser_link(app, kTestId).ok());
  const std::string manifest = [&] {
    std::ifstream in(home.path() / ".config/chromium/NativeMessagingHosts/com.tarnwick.corvane.json");
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }();
  // Compared byte for byte with a manifest built from both ids. The search after it shows that the
  // policy's id is really in the text and not absent from both sides.
  EXPECT_EQ(manifest, browser_link::manifest(browser_link::allowed_ids({kPolicyId}, kTestId),
                                             *browser_link::running_executable()));
  EXPECT_NE(manifest.find(kPolicyId), std::string::npos);
  const std::string file = home.file(kConnectionFile);

  // A change of the setting applies the link again: same port and token, the open link stays.
  set_integration(true);
  auto client = connect(1);
  // Both are copies. The steps run on the difference between them while the store keeps the
  // setting on, so the send at the end is still accepted.
  settings::Settings before = state().settings->get(), after = before;
  after.browserIntegration = false;
  settings::ChangeSteps steps;
  steps.set(settings::Step::BrowserLink, [this](const settings::Settings&) { return apply_browser_link(app, kTestId); });
  ASSERT_TRUE(steps.apply(before, after).ok());
  ASSERT_TRUE(steps.apply(after, before).ok());
  EXPECT_EQ(home.file(kConnectionFile), file);
  ASSERT_TRUE(browser_link_send(state(), 1, {{"type", "still-here"}}).ok());
  EXPECT_EQ(client->read_line(), R"({"type":"still-here"})");
}

TEST_F(LinkWiring, WhileOffRequestsAreAnsweredWithAnErrorAndThePagesSeeNothing) {
  set_integration(false);
  auto client = connect(1);
  // Three forms of id: a text, an array and none. The error returns the id as it was sent, or null
  // where there was none.
  ASSERT_TRUE(client->send("{\"type\":\"q\",\"id\":\"r1\"}\n{\"type\":\"q\",\"id\":[1]}\n{\"type\":\"q\"}\n"));
  EXPECT_EQ(client->read_line(), R"({"error":"browser_integration_off","id":"r1","type":"error"})");
  EXPECT_EQ(client->read_line(), R"({"error":"browser_integration_off","id":[1],"type":"error"})");
  EXPECT_EQ(client->read_line(), R"({"error":"browser_integration_off","id":null,"type":"error"})");
  // No watch runs for them, and the pages' answers are refused.
  EXPECT_EQ(client->read_line(600ms), std::nullopt);
  EXPECT_EQ(browser_link_send(state(), 1, {{"id", "r1"}, {"type", "a"}}).error(), "browser_link_disabled");
  EXPECT_TRUE(home.logged("app: the vault pages tried to answer while Browser extension is off"));
  client->close();
  // Gives a wrong event time to appear. While the setting is off, not even the "disconnected"
  // notice may reach the page.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(main_scripts().empty());
}

TEST_F(LinkWiring, WhileOnMessagesBecomePageEventsAndAnswersGoBack) {
  set_integration(true);
  auto client = connect(1);
  ASSERT_TRUE(client->send("{\"type\":\"q\",\"id\":\"r1\"}\n"));
  ASSERT_TRUE(eventually([&] { return main_scripts().size() == 1; }));
  // Whole scripts are compared, so key order matters: the message was sent as type, id and arrives
  // sorted as id, type.
  EXPECT_EQ(main_scripts()[0],
            script(R"({"connection":1,"message":{"id":"r1","type":"q"},"origin":")" + kOrigin + "\"}"));
  // No window operation but the event for an ordinary request.
  for (const auto& op : fake.log()) EXPECT_EQ(op.op, "eval");

  // Answered in time: no error follows.
  ASSERT_TRUE(browser_link_send(state(), 1, {{"id", "r1"}, {"type", "a"}}).ok());
  EXPECT_EQ(client->read_line(), R"({"id":"r1","type":"a"})");
  // A number id is not watched; a text id left unanswered gets the watchdog's error.
  ASSERT_TRUE(client->send("{\"type\":\"q\",\"id\":5}\n{\"type\":\"q\",\"id\":\"r2\"}\n"));
  // If the number 5 were watched, its error would come just before or after this one. Reading "r2"
  // and then nothing excludes both, and also a late error for "r1".
  EXPECT_EQ(client->read_line(2s), R"({"error":"desktop_no_reply","id":"r2","type":"error"})");
  EXPECT_EQ(client->read_line(600ms), std::nullopt);

  // A message that is not an object is no answer, even while on.
  EXPECT_EQ(browser_link_send(state(), 1, json::Value::array({1})).error(), "browser_link_disabled");
  EXPECT_EQ(browser_link_send(state(), 7, {{"type", "a"}}).error(), "not_connected");

  // The end of the connection reaches the pages once, as the "disconnected" notice.
  client->close();
  // One script for "r1", two for the ids 5 and "r2", and the notice make four, which puts the
  // notice at index 3.
  ASSERT_TRUE(eventually([&] { return main_scripts().size() == 4; }));
  EXPECT_EQ(main_scripts()[3], script(R"({"connection":1,"message":{"type":"disconnected"},"origin":")" + kOrigin + "\"}"));
}

TEST_F(LinkWiring, APairingRequestBringsTheMainWindowBackFirst) {
  set_integration(true);
  auto client = connect(1);
  fake.clear_log();
  ASSERT_TRUE(client->send("{\"type\":\"pair\",\"id\":\"p\"}\n"));
  // The event is the last of the four operations, so once its script is there the window steps
  // before it are in the log too.
  ASSERT_TRUE(eventually([&] { return main_scripts().size() == 1; }));
  std::vector<std::string> ops;
  for (const auto& op : fake.log()) ops.push_back(op.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "focus", "eval"}));
  EXPECT_TRUE(fake.window_state("main")->visible);
}

TEST_F(LinkWiring, AlertRequestsPassThreeAMinuteWhateverTheSetting) {
  set_integration(false);
  auto client = connect(1);
  const std::string alert = R"({"type":"guard-alert","id":"a","title":"Phishing","detail":"d","level":"danger"})";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->send(alert + "\n"));
  const auto alerts = [&] {
    fake.drain();
    std::size_t n = 0;
    // An alert that passes shows up either as the creation of its window or as a script run in it,
    // so both count; the bool adds 0 or 1.
    for (const auto& op : fake.log()) n += op.label == "alert" && (op.op == "create" || op.op == "eval");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return alerts() == 3; }));
  // The wait above stops at three, so a fourth alert needs this time to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(alerts(), 3u);
  // Nothing is sent back, and the pages get no event.
  EXPECT_EQ(client->read_line(500ms), std::nullopt);
  EXPECT_TRUE(main_scripts().empty());
}

TEST_F(LinkWiring, AFloodWaitsForThePagesInABoundedQueueThatDropsTheOldest) {
  set_integration(true);
  struct Flood {
    const char* name;
    std::size_t messages;
    std::size_t pad;  // bytes of padding per message
  };
  // The first flood exceeds the bound on the number of messages; the second sends just 100 but
  // carries about 6 MB of padding, against the bound on bytes.
  const Flood floods[] = {
      {"many small messages", kPageBacklog + 100, 0},
      {"fewer large ones", 100, 60000},
  };
  std::uint64_t id = 0;
  for (const auto& flood : floods) {
    fake.clear_log();
    // The line about dropped messages names no connection, so one left from the round before could
    // satisfy this round's check.
    std::filesystem::remove(home.data() / browser_link::kLogFile);
    auto client = connect(++id);
    // The page is busy while the extension sends: the UI thread waits.
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(fake.post([released] { released.wait(); }));
    std::string lines;
    for (std::size_t i = 0; i < flood.messages; ++i) {
      const json::Value m = {{"n", i}, {"p", std::string(flood.pad, 'p')}, {"type", "m"}};
      lines += json::compact(m) + "\n";
    }
    ASSERT_TRUE(client->send(lines + "{\"type\":\"last\"}\n"));
    ASSERT_TRUE(eventually([&] { return home.logged("app: connection " + std::to_string(id) + " sent \"last\""); }));
    client->close();
    std::this_thread::sleep_for(100ms);  // the "disconnected" notice joins the queue
    release.set_value();

    // What reached the page: the newest messages in order, the notice last, within both bounds.
    std::vector<std::string> scripts;
    ASSERT_TRUE(eventually([&] {
      scripts = main_scripts();
      return !scripts.empty() && scripts.back().find("disconnected") != std::string::npos;
    })) << flood.name;
    std::size_t bytes = 0;
    for (const auto& s : scripts) bytes += s.size();
    // The closing notice may come on top of the bound: one extra script here, its own size in the
    // next check.
    EXPECT_LE(scripts.size(), kPageBacklog + 1) << flood.name;
    EXPECT_LE(bytes, kPageBacklogBytes + scripts.back().size()) << flood.name;
    EXPECT_NE(scripts[scripts.size() - 2].find(R"("type":"last")"), std::string::npos) << flood.name;
    // The 2 stands for "last" and the notice. If 40 scripts arrived from 100 large messages, 100 +
    // 2 - 40 = 62 were dropped, numbers 0 to 61, and the first one left has n = 62.
    const std::size_t dropped = flood.messages + 2 - scripts.size();
    EXPECT_GT(dropped, 0u) << flood.name;
    const auto first_n = [](const std::string& script) {
      // The opening quote keeps the pattern from matching the end of "connection". The pattern is
      // 4 characters long, so the number starts 4 further on.
      const auto at = script.find(R"("n":)");
      return at == std::string::npos ? -1 : std::stol(script.substr(at + 4));
    };
    EXPECT_EQ(first_n(scripts.front()), static_cast<long>(dropped)) << flood.name;
    // Stops before the last two scripts, which carry no n.
    for (std::size_t i = 1; i + 2 < scripts.size(); ++i) EXPECT_EQ(first_n(scripts[i]), first_n(scripts[i - 1]) + 1);
    EXPECT_TRUE(eventually([&] {
      return home.logged("app: the vault pages fell behind: dropped " + std::to_string(dropped) +
                         " of the extensions' messages");
    })) << flood.name << "\n" << home.log().substr(0, 2000);
  }
}

TEST_F(LinkWiring, TheNoticesOfEndedConnectionsDoNotHoldUpMessages) {
  set_integration(true);
  auto staying = connect(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(fake.post([released] { released.wait(); }));
  for (std::uint64_t id = 2; id <= 30; ++id) connect(id)->close();
  std::this_thread::sleep_for(100ms);  // their notices wait
  // The server logs a line before it hands it on, one line after the other: once "n" is logged, "m"
  // waits for the page.
  ASSERT_TRUE(staying->send("{\"type\":\"m\"}\n{\"type\":\"n\"}\n"));
  ASSERT_TRUE(eventually([&] { return home.logged("app: connection 1 sent \"n\""); }));
  release.set_value();
  std::vector<std::string> scripts;
  // Connections 2 to 30 leave 29 notices; "m" and "n" make 31. "m" must come first although the
  // notices were queued before it, while the place of "n" is open because it may be handed on
  // after the release.
  ASSERT_TRUE(eventually([&] { return (scripts = main_scripts()).size() == 31; }));
  EXPECT_EQ(scripts[0], script(R"({"connection":1,"message":{"type":"m"},"origin":")" + kOrigin + "\"}"));
  const std::string n = script(R"({"connection":1,"message":{"type":"n"},"origin":")" + kOrigin + "\"}");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), n), 1);
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    if (scripts[i] == n) continue;
    EXPECT_NE(scripts[i].find(R"("message":{"type":"disconnected"})"), std::string::npos) << scripts[i];
  }
}

TEST(LinkWiringWithoutState, ApplyingIsRefused) {
  shell::FakeShell fake;
  runtime::Runtime rt{1};
  App app{fake, rt};
  // Without a registry there is no state to find, and the call must throw rather than return an
  // error result.
  EXPECT_THROW((void)apply_browser_link(app), NoState);
}

}  // namespace
}  // namespace corvane
