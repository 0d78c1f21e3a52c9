#include "browser/link_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/runtime.h"
#include "browser/browser_link.h"
#include "support/link_support.h"

namespace corvane::browser_link {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LineClient;
using corvane::testing::LinkHome;
using corvane::testing::eventually;

const std::string kAllowed(32, 'a');
const std::string kOther(32, 'b');
const std::string kOrigin = "chrome-extension://" + kAllowed + "/";

// Short limits, so that the tests wait fractions of a second where the program waits seconds.
Server::Options fast() {
  Server::Options o;
  o.greeting_limit = 300ms;
  o.write_limit = 300ms;
  o.reply_limit = 300ms;
  o.max_waiting = 3;
  o.refusal_interval = 0s;  // every refusal logged
  return o;
}

class LinkServer : public ::testing::Test {
 protected:
  struct Call {
    std::uint64_t connection;
    std::string origin;
    json::Value message;
  };

  void start(Server::Options options = fast(), std::vector<std::string> allowed = {kAllowed}) {
    server = std::make_unique<Server>(rt, options);
    ASSERT_TRUE(server->enable(std::move(allowed), recorder()).ok());
    const auto endpoint = read_endpoint(home.file(kConnectionFile));
    ASSERT_TRUE(endpoint);
    port = endpoint->port;
    token = std::string(endpoint->token.view());
  }
  Handler recorder() {
    return [this](std::uint64_t connection, const std::string& origin, const json::Value& message) {
      std::lock_guard lock(mutex);
      recorded_calls.push_back({connection, origin, message});
    };
  }
  std::vector<Call> recorded() {
    std::lock_guard lock(mutex);
    return recorded_calls;
  }
  // A client greeted and accepted as connection `id`.
  std::unique_ptr<LineClient> accepted(std::uint64_t id, const std::string& origin = kOrigin) {
    auto client = std::make_unique<LineClient>(port);
    EXPECT_TRUE(client->greet(origin, token));
    EXPECT_TRUE(eventually([&] { return home.logged("app: connection " + std::to_string(id) + " from " + origin); }));
    return client;
  }
  std::size_t calls_of(std::uint64_t connection, std::string_view type) {
    std::size_t n = 0;
    for (const auto& c : recorded()) n += c.connection == connection && c.message["type"] == type;
    return n;
  }

  LinkHome home;
  runtime::Runtime rt{2};
  std::mutex mutex;
  std::vector<Call> recorded_calls;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(LinkServer, GreetingsAreCheckedForTokenAndOrigin) {
  start(fast(), {kAllowed, "cccccccccccccccccccccccccccccccc"});
  struct Case {
    const char* name;
    std::string greeting;
    const char* logged;  // null: accepted
  };
  const auto greeting = [](const std::string& origin, const std::string& given) {
    return R"({"origin":")" + origin + R"(","token":")" + given + "\"}\n";
  };
  const Case cases[] = {
      {"right token, allowed origin", greeting(kOrigin, token), nullptr},
      {"token one character short", greeting(kOrigin, token.substr(1)), "app: refused a connection (wrong token)"},
      {"token with one character changed", greeting(kOrigin, token.substr(0, 63) + (token[63] == '0' ? "1" : "0")),
       "app: refused a connection (wrong token)"},
      {"no token", R"({"origin":")" + kOrigin + "\"}\n", "app: refused a connection (wrong token)"},
      {"a token that is no text", R"({"origin":")" + kOrigin + "\",\"token\":1}\n",
       "app: refused a connection (wrong token)"},
      {"an extension that is not allowed", greeting("chrome-extension://" + kOther + "/", token),
       "app: refused a connection (extension not allowed)"},
      {"an origin that is not well formed", greeting("chrome-extension://" + kAllowed, token),
       "app: refused a connection (extension not allowed)"},
      {"wrong token and origin", greeting("x", "y"), "app: refused a connection (wrong token)"},
      {"a greeting that is no object", "[1]\n", "app: a connection sent no greeting"},
      {"a greeting cut short", R"({"origin":")", "app: a connection sent no greeting"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.data() / kLogFile);
    LineClient client(port);
    ASSERT_TRUE(client.send(c.greeting));
    if (c.logged == nullptr) {
      EXPECT_TRUE(eventually([&] { return home.log().find("app: connection ") != std::string::npos; })) << c.name;
      EXPECT_FALSE(client.closed_silently(400ms)) << c.name;  // an accepted link may stay silent
    } else {
      EXPECT_TRUE(client.closed_silently()) << c.name;
      EXPECT_TRUE(eventually([&] { return home.logged(c.logged); })) << c.name << "\n" << home.log();
    }
  }
  // Only the accepted connection reached the handler, and only with its end.
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  const auto calls = recorded();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, disconnected());
}

TEST_F(LinkServer, TheGreetingHasOneDeadlineAndFewMayWaitForIt) {
  start();
  // Silent, and trickling one byte every 50 ms: both are closed when the greeting's time is up.
  LineClient silent(port);
  LineClient trickling(port);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && trickling.send("{")) std::this_thread::sleep_for(50ms);
  });
  const auto start_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_silently(2s));
  EXPECT_TRUE(trickling.closed_silently(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start_at, 1500ms);
  stop = true;
  trickle.join();
  EXPECT_TRUE(eventually([&] {
    const auto m = home.log_messages();
    return std::count(m.begin(), m.end(), "app: a connection sent no greeting") == 2;
  }));

  // Three wait for their greeting; the fourth is closed at once, and accepted ones do not count.
  auto first = accepted(1);
  std::vector<std::unique_ptr<LineClient>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<LineClient>(port));
  std::this_thread::sleep_for(50ms);
  LineClient fourth(port);
  EXPECT_TRUE(fourth.closed_silently(200ms));
  EXPECT_TRUE(home.logged("app: refused a connection (too many connections wait for their greeting)"));
  // Once their time is up, there is room again.
  for (auto& w : waiting) EXPECT_TRUE(w->closed_silently(2s));
  accepted(2);
}

TEST_F(LinkServer, MessagesReachTheHandlerInOrderUntilABadLine) {
  start();
  auto one = accepted(1);
  auto two = accepted(2);
  ASSERT_TRUE(one->send("{\"type\":\"a\",\"id\":\"r1\"}\n{\"type\":\"b\"}\n"));
  ASSERT_TRUE(two->send("{\"type\":\"pair result!\"}\n"));
  ASSERT_TRUE(eventually([&] { return recorded().size() == 3; }));
  one->close();
  ASSERT_TRUE(eventually([&] { return calls_of(1, "disconnected") == 1; }));
  auto three = accepted(3);  // ids are never reused

  // A line that the reader refuses ends the connection: one "disconnected", nothing after it.
  ASSERT_TRUE(two->send("[1]\n{\"type\":\"late\"}\n"));
  EXPECT_TRUE(two->closed_silently());
  ASSERT_TRUE(eventually([&] { return calls_of(2, "disconnected") == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls_of(2, "late"), 0u);
  EXPECT_EQ(calls_of(2, "disconnected"), 1u);

  const auto calls = recorded();
  std::vector<std::string> seen;
  for (const auto& c : calls) {
    EXPECT_EQ(c.origin, kOrigin);
    if (c.connection == 1) seen.push_back(c.message["type"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "disconnected"}));
  EXPECT_TRUE(home.logged("app: connection 1 sent \"a\""));
  EXPECT_TRUE(home.logged("app: connection 2 sent \"pairresult\""));
}

TEST_F(LinkServer, AnswersGoToTheirConnectionAndTrackPairing) {
  start();
  auto one = accepted(1);
  auto two = accepted(2);
  ASSERT_TRUE(server->send(2, json::Value::parse(R"({"type":"x","b":1,"a":2})")).ok());
  EXPECT_EQ(two->read_line(), R"({"a":2,"b":1,"type":"x"})");
  EXPECT_TRUE(home.logged("app: answered connection 2 with \"x\""));
  EXPECT_EQ(server->send(9, json::Value::parse(R"({"type":"y"})")).error(), "not_connected");
  EXPECT_TRUE(home.logged("app: no connection 9 for \"y\""));

  struct Step {
    const char* answer;
    bool paired;
  };
  const Step steps[] = {
      {R"({"type":"hello","paired":true})", true},
      {R"({"type":"hello"})", true},  // no boolean: no change
      {R"({"type":"unlock-result","ok":false,"error":"locked"})", true},
      {R"({"type":"pair-result","ok":false,"error":"not_paired"})", false},
      {R"({"type":"unlock-result","ok":true})", true},
      {R"({"type":"hello","paired":false})", false},
      {R"({"type":"pair-result","ok":true})", true},
      {R"({"type":"other","paired":false})", true},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(server->send(1, json::Value::parse(s.answer)).ok());
    EXPECT_EQ(server->is_paired(1), s.paired) << s.answer;
    EXPECT_FALSE(server->is_paired(2));
  }
  one->close();
  ASSERT_TRUE(eventually([&] { return calls_of(1, "disconnected") == 1; }));
  EXPECT_FALSE(server->is_paired(1));
  EXPECT_EQ(server->send(1, json::Value::parse(R"({"type":"hello","paired":true})")).error(), "not_connected");
  EXPECT_FALSE(server->is_paired(1));
}

TEST_F(LinkServer, UnansweredRequestsGetOneDesktopNoReply) {
  start();
  auto client = accepted(1);
  const std::string long_id(70, 'i');
  server->expect_reply(1, "answered");
  server->expect_reply(1, "silent");
  server->expect_reply(1, "silent");  // the same request twice is one watch
  server->expect_reply(1, long_id);
  server->expect_reply(1, long_id + "x");  // watched as the same first 64 characters
  ASSERT_TRUE(server->send(1, {{"id", "answered"}, {"type", "a"}}).ok());
  EXPECT_EQ(client->read_line(), R"({"id":"answered","type":"a"})");

  const auto start_at = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  for (int i = 0; i < 2; ++i) {
    auto line = client->read_line(5s);
    ASSERT_TRUE(line);
    errors.push_back(*line);
  }
  // The watch's own limit (300 ms), with room for a loaded machine; the default would be 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start_at, 3s);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"({"error":"desktop_no_reply","id":")" + long_id.substr(0, 64) + R"(","type":"error"})",
                        R"({"error":"desktop_no_reply","id":"silent","type":"error"})"}));
  EXPECT_EQ(client->read_line(600ms), std::nullopt);
  EXPECT_TRUE(home.logged("app: the vault pages didn't answer connection 1 in time"));

  // An answer with the whole long id clears the watch of its first 64 characters.
  server->expect_reply(1, long_id);
  ASSERT_TRUE(server->send(1, {{"id", long_id}, {"type", "a"}}).ok());
  ASSERT_TRUE(client->read_line());
  EXPECT_EQ(client->read_line(600ms), std::nullopt);

  // A connection that ended before the watch ran out: its error answer finds nobody.
  server->expect_reply(1, "gone");
  client->close();
  EXPECT_TRUE(eventually([&] { return home.logged("app: no connection 1 for \"error\""); }));
}

TEST_F(LinkServer, AConnectionThatStopsReadingHoldsUpOnlyItself) {
  start();
  auto stuck = accepted(1);
  auto other = accepted(2);
  // Answers to the connection that reads nothing fill its socket buffers; the write that cannot
  // finish in time ends that connection.
  const json::Value big = {{"type", "big"}, {"pad", std::string(60000, 'p')}};
  std::atomic<bool> failed{false};
  std::thread flood([&] {
    for (int i = 0; i < 2000 && !failed; ++i) failed = !server->send(1, big).ok();
  });
  // Meanwhile the other connection is answered without delay.
  for (int i = 0; i < 20; ++i) {
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->send(2, {{"type", "small"}}).ok());
    EXPECT_TRUE(other->read_line(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  }
  flood.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(home.logged("app: couldn't answer connection 1"));
  EXPECT_TRUE(eventually([&] { return calls_of(1, "disconnected") == 1; }));
  EXPECT_EQ(server->send(1, {{"type", "x"}}).error(), "not_connected");
}

TEST_F(LinkServer, TheConnectionFileLivesWhileTheServerListens) {
  start();
  const std::string file = home.file(kConnectionFile);
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\{"port":[0-9]{1,5},"token":"[0-9a-f]{64}"\})")));
  struct stat st {};
  ASSERT_EQ(::stat((home.data() / kConnectionFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Enabling again keeps the listener, port and token; only the allowed list changes, for new
  // greetings: the open connection stays.
  auto first = accepted(1);
  std::filesystem::remove(home.data() / kConnectionFile);
  ASSERT_TRUE(server->enable({kOther}, nullptr).ok());
  EXPECT_EQ(home.file(kConnectionFile), file);
  EXPECT_EQ(server->port(), port);
  LineClient refused(port);
  ASSERT_TRUE(refused.greet(kOrigin, token));
  EXPECT_TRUE(refused.closed_silently());
  accepted(2, "chrome-extension://" + kOther + "/");
  ASSERT_TRUE(server->send(1, {{"type", "still"}}).ok());
  EXPECT_EQ(first->read_line(), R"({"type":"still"})");

  // Going away ends the connections without handing anything more over and removes the file.
  const std::size_t before = recorded().size();
  server.reset();
  EXPECT_TRUE(first->closed_silently());
  EXPECT_EQ(recorded().size(), before);
  EXPECT_FALSE(std::filesystem::exists(home.data() / kConnectionFile));
  EXPECT_FALSE(LineClient(port).connected());
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n += task.exists();
  return n;
}

TEST_F(LinkServer, ConnectionsRunOnTheRuntimeWithoutThreadsOfTheirOwn) {
  start();
  const std::size_t before = thread_count();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (std::uint64_t id = 1; id <= 40; ++id) clients.push_back(accepted(id));
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<LineClient>(port));
  for (std::uint64_t id = 1; id <= 40; id += 7) {
    ASSERT_TRUE(server->send(id, {{"type", "x"}}).ok());
    EXPECT_EQ(clients[id - 1]->read_line(), R"({"type":"x"})");
  }
  EXPECT_EQ(thread_count(), before);
  clients.clear();
  ASSERT_TRUE(eventually([&] { return recorded().size() == 40; }));
  server.reset();
  EXPECT_EQ(thread_count(), before);
}

TEST_F(LinkServer, AnotherUsersConnectionIsClosedAtOnceAndRefusalsAreLoggedSparingly) {
  // The server serves a user that is not the test's: every connection is another user's.
  Server::Options options = fast();
  options.greeting_limit = 5s;
  options.user = ::geteuid() + 1;
  options.refusal_interval = 1500ms;
  start(options);
  const auto refusals = [&] {
    const auto m = home.log_messages();
    return std::count(m.begin(), m.end(), "app: refused a connection (from another user)");
  };
  const auto counts = [&] {
    std::vector<std::string> out;
    for (const auto& m : home.log_messages()) {
      if (m.find("more refused connections went unlogged") != std::string::npos) out.push_back(m);
    }
    return out;
  };
  const auto flood = [&](int n) {
    const auto start_at = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      LineClient client(port);
      ASSERT_TRUE(client.greet(kOrigin, token));
      EXPECT_TRUE(client.closed_silently(2s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start_at, 1500ms);  // none waited for the greeting's 5 s
  };
  flood(30);
  EXPECT_TRUE(recorded().empty());
  // One line at once, the other 29 counted in one line once the interval is over.
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(counts().empty());
  ASSERT_TRUE(eventually([&] { return !counts().empty(); })) << home.log();
  EXPECT_EQ(counts(), std::vector<std::string>{"app: 29 more refused connections went unlogged"});
  // The count took the next interval: a refusal within it is counted too, and told after it.
  flood(2);
  EXPECT_EQ(refusals(), 1);
  ASSERT_TRUE(eventually([&] { return counts().size() == 2; })) << home.log();
  EXPECT_EQ(counts().back(), "app: 2 more refused connections went unlogged");
  // A quiet interval later, a refusal is written at once again.
  std::this_thread::sleep_for(2s);
  flood(1);
  EXPECT_TRUE(eventually([&] { return refusals() == 2; }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counts().size(), 2u);
}

TEST_F(LinkServer, ARealOtherUserIsRefusedWhileTheOwnUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Server::Options options = fast();
  options.greeting_limit = 5s;
  start(options);
  // The child becomes nobody, connects, greets with the right token and reports whether the server
  // closed the connection within one second. Only system calls after the fork: other threads may
  // hold locks that the child would never see released.
  const std::string greeting = R"({"origin":")" + kOrigin + R"(","token":")" + token + "\"}\n";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(s, greeting.data(), greeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting.size())) {
      ::_exit(3);
    }
    pollfd p{s, POLLIN, 0};
    char c;
    ::_exit(::poll(&p, 1, 1000) == 1 && ::recv(s, &c, 1, 0) <= 0 ? 0 : 1);
  }
  auto mine = accepted(1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(eventually([&] { return home.logged("app: refused a connection (from another user)"); }));
  ASSERT_TRUE(server->send(1, {{"type", "still"}}).ok());
  EXPECT_EQ(mine->read_line(), R"({"type":"still"})");
}

TEST_F(LinkServer, ALineBegunMustEndInTimeWhileSilenceIsFine) {
  Server::Options options = fast();
  options.line_limit = 300ms;
  start(options);
  auto silent = accepted(1);
  auto halted = accepted(2);
  ASSERT_TRUE(halted->send(R"({"type":"half)"));
  EXPECT_TRUE(halted->closed_silently(2s));
  ASSERT_TRUE(eventually([&] { return calls_of(2, "disconnected") == 1; }));
  EXPECT_EQ(calls_of(2, "half"), 0u);
  // Lines that come whole, however slowly after each other, keep the connection.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(silent->send("{\"type\":\"late\"}\n"));
  ASSERT_TRUE(eventually([&] { return calls_of(1, "late") == 1; }));
  EXPECT_EQ(calls_of(1, "disconnected"), 0u);
}

TEST_F(LinkServer, AtTheConnectionLimitTheOldestThatOwesBytesMakesRoom) {
  Server::Options options = fast();
  options.max_connections = 4;
  options.line_limit = 30s;
  start(options);
  auto idle = accepted(1);
  auto half_a = accepted(2);
  auto half_b = accepted(3);
  ASSERT_TRUE(half_a->send(R"({"type":)"));
  ASSERT_TRUE(half_b->send(R"({"type":)"));
  auto full = accepted(4);
  std::this_thread::sleep_for(50ms);
  // Two new ones take the places of the two half-sent lines, oldest first; the idle link stays.
  auto fifth = accepted(5);
  EXPECT_TRUE(half_a->closed_silently(2s));
  auto sixth = accepted(6);
  EXPECT_TRUE(half_b->closed_silently(2s));
  // Now every open connection is idle: a new one is closed at once.
  LineClient seventh(port);
  EXPECT_TRUE(seventh.closed_silently(2s));
  EXPECT_TRUE(eventually([&] { return home.logged("app: refused a connection (too many connections)"); }));
  for (std::uint64_t id : {1, 4, 5, 6}) EXPECT_TRUE(server->send(id, {{"type", "here"}}).ok()) << id;
  EXPECT_EQ(idle->read_line(), R"({"type":"here"})");
  // A connection that ends gives its place back.
  full->close();
  ASSERT_TRUE(eventually([&] { return calls_of(4, "disconnected") == 1; }));
  accepted(7);
}

TEST_F(LinkServer, AConnectionsOldestWatchesAreAnsweredEarlyPastItsBound) {
  Server::Options options = fast();
  options.max_watched = 2;
  options.reply_limit = 2s;
  start(options);
  auto one = accepted(1);
  auto two = accepted(2);
  server->expect_reply(2, "other");
  server->expect_reply(1, "a");
  server->expect_reply(1, "b");
  server->expect_reply(1, "c");  // "a" is the oldest of connection 1: answered now
  EXPECT_EQ(one->read_line(1s), R"({"error":"desktop_no_reply","id":"a","type":"error"})");
  ASSERT_TRUE(server->send(1, {{"id", "b"}, {"type", "answer"}}).ok());
  EXPECT_EQ(one->read_line(1s), R"({"id":"b","type":"answer"})");
  // The others run their time.
  EXPECT_EQ(one->read_line(3s), R"({"error":"desktop_no_reply","id":"c","type":"error"})");
  EXPECT_EQ(two->read_line(1s), R"({"error":"desktop_no_reply","id":"other","type":"error"})");
  EXPECT_EQ(one->read_line(300ms), std::nullopt);
}

TEST_F(LinkServer, AConnectionFileThatIsNoLongerOursStays) {
  start();
  const std::string theirs = R"({"port":1,"token":"another run's"})";
  std::ofstream(home.data() / kConnectionFile, std::ios::trunc) << theirs;
  server.reset();
  EXPECT_EQ(home.file(kConnectionFile), theirs);
}

TEST_F(LinkServer, WithoutHomeNothingListens) {
  ::unsetenv("HOME");
  Server s(rt, fast());
  EXPECT_EQ(s.enable({kAllowed}, recorder()).error(), "browser_link_unavailable");
  EXPECT_EQ(s.port(), std::nullopt);
  EXPECT_EQ(s.publish().error(), "browser_link_unavailable");
  // The first call decided: a later one does not bind again.
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(s.enable({kAllowed}, recorder()).error(), "browser_link_unavailable");
  EXPECT_FALSE(std::filesystem::exists(home.data() / kConnectionFile));
}

}  // namespace
}  // namespace corvane::browser_link
