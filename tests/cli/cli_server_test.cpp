#include "cli/cli_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <regex>
#include <set>

#include "support/ipc_support.h"

namespace corvane::cli_server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TempHome;
using testing::eventually;
using testing::frame;

std::string as_text(const secret::Bytes& b) { return std::string(b.begin(), b.end()); }
secret::Bytes as_bytes(std::string_view s) { return secret::Bytes(s.begin(), s.end()); }

std::string request_text(const json::Value& refs, std::string_view extra = "") {
  return R"({"type":"resolve","refs":)" + refs.dump() + std::string(extra) + "}";
}

TEST(Reference, Rules) {
  const std::string long_ref = "cv://" + std::string(147, 'a') + "/" + std::string(148, 'b');  // 301 bytes
  ASSERT_EQ(long_ref.size(), 301u);
  const struct {
    std::string ref;
    bool valid;
  } cases[] = {
      {"cv://Work/Database/password", true},
      {"cv://Database/password", true},
      {"cv://a/b", true},
      {long_ref.substr(0, 300), true},
      {"cv://caf\u00e9/pass word", true},  // accents and inner blanks are fine
      {" cv://a/b", false},
      {"cv://a", false},
      {"cv://a/b/c/d", false},
      {"cv://a//b", false},
      {"cv://a/ /b", false},
      {"cv://a/\u3000/b", false},  // only White_Space in a segment
      {"cv://a/b/", false},
      {"cv:/a/b", false},
      {"CV://a/b", false},
      {long_ref, false},
      {"cv://a/b\tc", false},
      {"cv://a/b\u0085", false},
      {"cv://a/b\x7f", false},
      {"cv:/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_reference(c.ref), c.valid) << c.ref;
}

TEST(ParseRequest, RefusalsAndWhatGoesOn) {
  json::Value fifty = json::Value::array();
  for (int i = 0; i < 50; ++i) fifty.push_back("cv://item" + std::to_string(i) + "/password");
  json::Value fifty_one = fifty;
  fifty_one.push_back("cv://x/y");
  const struct {
    std::string payload;
    std::string error;
  } refusals[] = {
      {"not json", "invalid_request"},
      {request_text({"cv://a/b"}) + " x", "invalid_request"},
      {R"({"Type":"resolve","refs":["cv://a/b"]})", "invalid_request"},
      {R"({"refs":["cv://a/b"]})", "invalid_request"},
      {R"({"type":"Resolve","refs":["cv://a/b"]})", "invalid_request"},
      {R"({"type":"resolve","refs":"cv://a/b"})", "invalid_request"},
      {R"({"type":"resolve"})", "invalid_request"},
      {R"(["resolve"])", "invalid_request"},
      {"{\"type\":\"resolve\",\"refs\":[\"cv://a/\xff\"]}", "invalid_request"},  // not UTF-8
      {std::string(5000, '[') + std::string(5000, ']'), "invalid_request"},    // too deep
      {request_text(json::Value::array()), "invalid_reference"},
      {request_text({1, 2}), "invalid_reference"},
      {request_text(fifty_one), "invalid_reference"},
      {request_text({"cv://a/b", "cv://bad"}), "invalid_reference"},
  };
  for (const auto& c : refusals) {
    const auto r = parse_request(as_bytes(c.payload));
    EXPECT_EQ(r.error, c.error) << c.payload.substr(0, 80);
  }

  auto ok = parse_request(as_bytes(request_text(fifty)));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.detail["refs"], fifty);

  // Non-string elements are skipped, duplicates kept, other keys dropped, texts cleaned and cut.
  const std::string command = "\x01\x1b[31m" + std::string(600, 'c');
  json::Value request = {{"type", "resolve"},
                         {"refs", {"cv://a/b", 7, nullptr, "cv://a/b"}},
                         {"command", command},
                         {"cwd", 42},
                         {"extra", "dropped"}};
  auto r = parse_request(as_bytes(request.dump()));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.detail, (json::Value{{"refs", {"cv://a/b", "cv://a/b"}},
                                   {"command", "[31m" + std::string(496, 'c')},
                                   {"cwd", ""}}));
}

TEST(Text, DropsControlsThenCuts) {
  const json::Value v = {{"e", "\u0085ab\u009fc\u00a0d\u200be"}, {"n", 5}};
  EXPECT_EQ(text(v, "e", 3), "abc");
  EXPECT_EQ(text(v, "e", 100), "abc\u00a0d\u200be");
  EXPECT_EQ(text(v, "e", 0), "");
  EXPECT_EQ(text(v, "n", 10), "");
  EXPECT_EQ(text(v, "missing", 10), "");
  EXPECT_EQ(text(json::Value("e"), "e", 10), "");
}

TEST(DescribeClient, VerifiedAndUnverified) {
  json::Value detail = {{"command", "npm start"}, {"cwd", "/w"}, {"refs", {"cv://a/b"}}, {"id", "x"}};
  json::Value verified = detail;
  describe_client(verified, "/opt/corvane/cvn");
  EXPECT_EQ(json::compact(verified),
            R"({"client":"cvn","clientPath":"/opt/corvane/cvn","command":"npm start","cwd":"/w","id":"x",)"
            R"("refs":["cv://a/b"],"verified":true})");

  describe_client(detail, std::nullopt);
  EXPECT_EQ(json::compact(detail),
            R"({"client":"Unverified program","clientPath":null,"command":"(reported by the program) npm start",)"
            R"("cwd":"(reported by the program) /w","id":"x","refs":["cv://a/b"],"verified":false})");

  json::Value empty = {{"command", ""}, {"cwd", ""}};
  describe_client(empty, std::nullopt);
  EXPECT_EQ(empty["command"], "");
  EXPECT_EQ(empty["cwd"], "");
}

// The writer's program against the expected path, on a real process: a copy of sleep in a folder
// reached through a link, so that the program's own path and the path it was started by differ.
TEST(VerifyClient, TheRunningProgramsOwnPathAndNoOther) {
  TempHome home;
  const auto real = home.path() / "real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, home.path() / "linked");
  std::filesystem::copy_file("/bin/sleep", real / "cvn");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string started = (home.path() / "linked" / "cvn").string();
    ::execl(started.c_str(), "cvn", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(child));
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec) == real / "cvn";
  }));

  const Client trusted = verify_client(child, real / "cvn");
  EXPECT_TRUE(trusted.trusted);
  EXPECT_EQ(trusted.path, (real / "cvn").string());
  ASSERT_NE(trusted.process, nullptr);
  EXPECT_EQ(trusted.process->pid(), child);
  // The path it was started by is not its program's path; nor is any other.
  EXPECT_FALSE(verify_client(child, home.path() / "linked" / "cvn").trusted);
  EXPECT_FALSE(verify_client(child, home.path() / "cvn").trusted);
  EXPECT_FALSE(verify_client(child, std::nullopt).trusted);
  // Once its file is deleted, the program is nobody's cvn, even at the same path.
  std::filesystem::remove(real / "cvn");
  EXPECT_FALSE(verify_client(child, real / "cvn").trusted);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(verify_client(child, real / "cvn").trusted);
}

TEST(ReplyPayload, FromThePagesAnswer) {
  const struct {
    std::optional<json::Value> answer;
    std::string reply;
  } cases[] = {
      {json::Value{{"values", {{"cv://b/x", "2"}, {"cv://a/x", "1"}}}, {"error", "ignored"}},
       R"({"ok":true,"values":{"cv://a/x":"1","cv://b/x":"2"}})"},
      {json::Value{{"values", json::Value::object()}}, R"({"ok":true,"values":{}})"},
      {json::Value{{"error", "denied"}}, R"({"error":"denied","ok":false})"},
      {json::Value::object(), R"({"error":"","ok":false})"},
      {json::Value{{"values", {1}}, {"error", 3}}, R"({"error":"","ok":false})"},
      {json::Value(nullptr), R"({"error":"","ok":false})"},
      {json::Value("values"), R"({"error":"","ok":false})"},
      {json::Value{{"error", "\n" + std::string(80, 'e')}}, R"({"error":")" + std::string(60, 'e') + R"(","ok":false})"},
      {std::nullopt, R"({"error":"timeout","ok":false})"},
      {json::Value{{"values", {{"cv://a/b", std::string(1'048'576, 'v')}}}}, std::string(kTooLargeReply)},
  };
  for (const auto& c : cases) EXPECT_EQ(as_text(reply_payload(c.answer)), c.reply);
  EXPECT_EQ(kTooLargeReply.size(), 32u);

  // The reply's limit is exact: one byte under it still goes out whole.
  const std::size_t overhead = std::string_view(R"({"ok":true,"values":{"cv://a/b":""}})").size();
  const std::string fits(local_ipc::kCliReplyMax - overhead, 'v');
  EXPECT_EQ(reply_payload(json::Value{{"values", {{"cv://a/b", fits}}}}).size(), local_ipc::kCliReplyMax);
  EXPECT_EQ(as_text(reply_payload(json::Value{{"values", {{"cv://a/b", fits + "v"}}}})), kTooLargeReply);
}

// A running server whose page is a recorder; tests answer through reply() or let an approver answer.
class Server : public ::testing::Test {
 protected:
  using Approver = std::function<std::optional<json::Value>(const json::Value& detail)>;

  void SetUp() override { expected = std::filesystem::canonical("/proc/self/exe"); }

  std::shared_ptr<CliServer> make(std::chrono::steady_clock::duration wait = 10s) {
    server = std::make_shared<CliServer>(rt, CliServer::Options{wait, expected});
    return server;
  }
  Result<std::string> try_start(Approver approver = nullptr) {
    if (!server) make();
    // The detail is recorded before the answer goes out, so a client that has its reply can count it.
    return server->start([this, approver](json::Value detail) {
      std::optional<json::Value> answer;
      if (approver) answer = approver(detail);
      const std::string id = detail["id"];
      {
        std::lock_guard lock(mutex);
        details.push_back(std::move(detail));
        changed.notify_all();
      }
      if (answer) server->reply(id, std::move(*answer));
    });
  }
  void start(Approver approver = nullptr) {
    const auto started = try_start(std::move(approver));
    ASSERT_TRUE(started.ok()) << started.error();
  }
  json::Value wait_detail(std::size_t n = 1) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return details.size() >= n; })) return nullptr;
    return details[n - 1];
  }
  std::size_t detail_count() {
    std::lock_guard lock(mutex);
    return details.size();
  }

  TempHome home;
  std::optional<std::filesystem::path> expected;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::Value> details;
  runtime::Runtime rt{2};
  std::shared_ptr<CliServer> server;  // first to go: the runtime outlives it
};

TEST_F(Server, VerifiedRequestReachesThePageAndItsAnswerTheClient) {
  const auto started = try_start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(server->running(), home.socket());

  RawClient client(home.socket());
  ASSERT_TRUE(client.cli_send(R"({"type":"resolve","refs":["cv://Work/DB/password"],"command":"npm start","cwd":"/w"})"));
  const auto detail = wait_detail();
  ASSERT_TRUE(detail.is_object());
  const std::string id = detail["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(json::compact(detail),
            R"({"client":"cvn","clientPath":")" + expected->string() +
                R"(","command":"npm start","cwd":"/w","id":")" + id +
                R"(","refs":["cv://Work/DB/password"],"verified":true})");

  server->reply(id, {{"values", {{"cv://Work/DB/password", "s3cret"}}}});
  EXPECT_EQ(client.read_frame(), R"({"ok":true,"values":{"cv://Work/DB/password":"s3cret"}})");
  EXPECT_TRUE(client.closed_without_reply()) << "one request per connection";
}

TEST_F(Server, UntrustedPeerIsRefusedBeforeTheRequestIsRead) {
  expected = "/nowhere/cvn";
  start();
  RawClient client(home.socket());
  EXPECT_EQ(client.cli_request(request_text({"cv://a/b"})), R"({"error":"untrusted_client","ok":false})");
  RawClient junk(home.socket());
  EXPECT_EQ(junk.cli_request("not even json"), R"({"error":"untrusted_client","ok":false})");
  EXPECT_EQ(detail_count(), 0u);
}

TEST_F(Server, RequestFrameLimitAndRefusals) {
  start([](const json::Value&) { return json::Value{{"values", json::Value::object()}}; });
  std::string biggest = request_text({"cv://a/b"});
  biggest += std::string(local_ipc::kCliRequestMax - biggest.size(), ' ');
  RawClient at_limit(home.socket());
  EXPECT_EQ(at_limit.cli_request(biggest), R"({"ok":true,"values":{}})");

  RawClient over(home.socket());
  ASSERT_TRUE(over.send(frame(biggest + " ").substr(0, 4)));
  EXPECT_TRUE(over.closed_without_reply());

  RawClient bad(home.socket());
  EXPECT_EQ(bad.cli_request(request_text({"cv://a"})), R"({"error":"invalid_reference","ok":false})");
  RawClient worse(home.socket());
  EXPECT_EQ(worse.cli_request("{}"), R"({"error":"invalid_request","ok":false})");
  EXPECT_EQ(detail_count(), 1u);
}

// A same-user process connects, forks, and turns into the real cvn (blocked on an env file that is a
// FIFO) while its child writes a request of its own on the shared connection. The process that
// connected is cvn; the one that wrote is not: refused, and the page never sees the request.
TEST_F(Server, ARequestThatTheVerifiedCvnDidNotWriteIsRefused) {
  expected = std::filesystem::canonical(testing::build_dir() / "cvn");
  start();
  const std::string fifo = (home.path() / "env.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);  // cvn must not keep the write end open
  const std::string cvn = expected->string();
  const std::string request = frame(request_text({"cv://Work/DB/password"}, R"(,"command":"cvn read","cwd":"/")"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, home.socket().c_str(), sizeof address.sun_path - 1);

  // Only async-signal-safe calls after fork: everything is prepared above.
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    if (::fork() == 0) {
      ::usleep(300'000);  // the parent is cvn by now
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char reply[512];
      pollfd p{fd, POLLIN, 0};
      const ssize_t n = ::poll(&p, 1, 10'000) == 1 ? ::recv(fd, reply, sizeof reply, 0) : 0;
      if (n > 0) ::write(answer[1], reply, static_cast<std::size_t>(n));
      ::_exit(0);
    }
    const char* argv[] = {"cvn", "run", "--env-file", fifo.c_str(), "--", "/bin/true", nullptr};
    ::execv(cvn.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(answer[1]);
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(answer[0]);
  EXPECT_EQ(reply, frame(R"({"error":"untrusted_client","ok":false})"));
  EXPECT_EQ(detail_count(), 0u);

  // Let the real cvn go: an empty env file, nothing to resolve.
  const int release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ::close(release);
  int status = 0;
  ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A verified request reaches the page only once the process that wrote it answers the challenge on
// the same connection. Answers from another process holding the connection, wrong or malformed ones,
// and none at all never reach the page.
TEST_F(Server, TheChallengeMustBeAnsweredByTheWriterItself) {
  start([](const json::Value&) { return json::Value{{"values", {{"cv://a/b", "s3cret"}}}}; });
  const std::string untrusted = R"({"error":"untrusted_client","ok":false})";
  const auto challenge_of = [](const std::string& payload) {
    const auto parsed = json::Value::parse(payload);
    EXPECT_EQ(parsed.size(), 1u) << payload;
    const std::string challenge = parsed.value("challenge", "");
    EXPECT_TRUE(std::regex_match(challenge, std::regex("[0-9a-f]{32}"))) << payload;
    return challenge;
  };

  // Answered by a child that shares the connection (and the fd table it was forked with).
  {
    RawClient client(home.socket());
    ASSERT_TRUE(client.send(frame(request_text({"cv://a/b"}))));
    const auto payload = client.read_frame();
    ASSERT_TRUE(payload);
    const std::string answer = frame(R"({"answer":")" + challenge_of(*payload) + R"("})");
    const pid_t child = ::fork();
    if (child == 0) {
      const bool sent = ::send(client.fd(), answer.data(), answer.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(answer.size());
      ::_exit(sent ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(client.read_frame(), untrusted);
  }
  // Answered by the writer, but not with the challenge it was sent.
  const auto answered = [&](const std::function<std::string(const std::string&)>& answer) {
    RawClient client(home.socket());
    EXPECT_TRUE(client.send(frame(request_text({"cv://a/b"}))));
    const auto payload = client.read_frame();
    if (!payload) return std::optional<std::string>();
    EXPECT_TRUE(client.send(answer(challenge_of(*payload))));
    return client.read_frame();
  };
  EXPECT_EQ(answered([](const std::string&) { return frame(R"({"answer":"0123456789abcdef0123456789abcdef"})"); }),
            untrusted);
  EXPECT_EQ(answered([](const std::string& c) { return frame(R"({"answer":")" + c + R"(","more":1})"); }), untrusted);
  EXPECT_EQ(answered([](const std::string& c) { return frame(R"({"challenge":")" + c + R"("})"); }), untrusted);
  EXPECT_EQ(answered([](const std::string& c) { return frame(c); }), untrusted);
  EXPECT_EQ(answered([](const std::string& c) { return frame(request_text({"cv://a/b"}) + c); }), untrusted);
  // An answer larger than any answer is never read: the connection ends without a reply.
  EXPECT_EQ(answered([](const std::string&) { return frame(std::string(kAnswerMax + 1, ' ')); }), std::nullopt);
  // Leaving without an answer leaves nothing behind.
  {
    RawClient client(home.socket());
    ASSERT_TRUE(client.send(frame(request_text({"cv://a/b"}))));
    ASSERT_TRUE(client.read_frame());
  }
  EXPECT_EQ(detail_count(), 0u);
  EXPECT_EQ(server->pending_count(), 0u);

  // The writer's own answer: the page is asked and its values come back.
  RawClient client(home.socket());
  EXPECT_EQ(client.cli_request(request_text({"cv://a/b"})), R"({"ok":true,"values":{"cv://a/b":"s3cret"}})");
  EXPECT_EQ(detail_count(), 1u);
}

// The verified writer must hold the connection itself, through close-on-exec descriptors only: one
// that a later program would inherit (or that the writer does not hold at all) is refused before any
// challenge, so the page never sees the request.
TEST_F(Server, AVerifiedWriterHoldsItsConnectionThroughCloseOnExecDescriptorsOnly) {
  start([](const json::Value&) { return json::Value{{"values", {{"cv://a/b", "s3cret"}}}}; });
  const std::string untrusted = R"({"error":"untrusted_client","ok":false})";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, home.socket().c_str(), sizeof address.sun_path - 1);
  const auto connect_raw = [&](int flags) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return RawClient::adopt(fd);
  };

  RawClient inheritable = connect_raw(0);
  EXPECT_EQ(inheritable.request(request_text({"cv://a/b"})), untrusted);

  RawClient twice = connect_raw(SOCK_CLOEXEC);
  const int copy = ::dup(twice.fd());  // a second descriptor, without close-on-exec
  EXPECT_EQ(twice.request(request_text({"cv://a/b"})), untrusted);
  ::close(copy);

  // Written by this process, which then hands the connection to a child and lets go of it: the
  // writer no longer holds it when the request is checked.
  int channel[2];
  ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
  make(/*wait=*/10s);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int on = 1;  // before the request is written, so that it arrives with its writer
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  const std::string request = frame(request_text({"cv://a/b"}));
  ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);  // the server's end
    char go;
    if (::read(channel[0], &go, 1) != 1) ::_exit(1);  // until the parent has let go of its copy
    RawClient kept = RawClient::adopt(fds[1]);
    const auto reply = kept.read_frame();
    ::_exit(reply == untrusted ? 0 : 3);
  }
  ::close(fds[1]);
  ASSERT_EQ(::write(channel[1], "g", 1), 1);
  ASSERT_TRUE(server->start([](json::Value) {}).ok());
  server->serve(local_ipc::unix_stream(rt, fd::Owned(fds[0])), std::nullopt);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(channel[0]);
  ::close(channel[1]);
  EXPECT_EQ(detail_count(), 0u);
}

// At most 32 requests wait for the page; the next is answered "unavailable" at once, without an event.
TEST_F(Server, ThirtyTwoRequestsWaitTheThirtyThirdIsUnavailableAtOnce) {
  start();
  std::vector<RawClient> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.emplace_back(home.socket());
    ASSERT_TRUE(waiting.back().cli_send(request_text({"cv://a/b"})));
  }
  ASSERT_TRUE(wait_detail(32).is_object());
  ASSERT_TRUE(eventually([&] { return server->pending_count() == 32; }));
  RawClient extra(home.socket());
  EXPECT_EQ(extra.cli_request(request_text({"cv://a/b"})), R"({"error":"unavailable","ok":false})");
  EXPECT_EQ(detail_count(), 32u);

  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex);
    for (const auto& d : details) ids.push_back(d["id"]);
  }
  for (const auto& id : ids) server->reply(id, {{"values", {{"cv://a/b", "v"}}}});
  for (auto& client : waiting) EXPECT_EQ(client.read_frame(), R"({"ok":true,"values":{"cv://a/b":"v"}})");
  EXPECT_EQ(server->pending_count(), 0u);
}

TEST_F(Server, NoAnswerInTimeIsATimeoutAndLateAnswersAreDropped) {
  make(/*wait=*/150ms);
  start();
  RawClient client(home.socket());
  ASSERT_TRUE(client.cli_send(request_text({"cv://a/b"})));
  const std::string id = wait_detail()["id"];
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read_frame(), R"({"error":"timeout","ok":false})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  server->reply(id, {{"values", {{"cv://a/b", "late"}}}});  // dropped without a trace

  // A second answer to the same id is dropped too: the first one wins.
  RawClient second(home.socket());
  ASSERT_TRUE(second.cli_send(request_text({"cv://a/b"})));
  const std::string id2 = wait_detail(2)["id"];
  server->reply(id2, {{"error", "denied"}});
  server->reply(id2, {{"values", {{"cv://a/b", "x"}}}});
  EXPECT_EQ(second.read_frame(), R"({"error":"denied","ok":false})");
}

TEST_F(Server, StopEndsWaitingRequestsAtOnce) {
  start();
  RawClient client(home.socket());
  ASSERT_TRUE(client.cli_send(request_text({"cv://a/b"})));
  wait_detail();
  const auto before = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_EQ(client.read_frame(), R"({"error":"timeout","ok":false})");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(server->running(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home.socket()); }));
  EXPECT_FALSE(RawClient(home.socket()).connected());
  server->stop();  // stopping a stopped server changes nothing
}

TEST_F(Server, ConcurrentClientsGetTheirOwnAnswers) {
  start([](const json::Value& detail) {
    return json::Value{{"values", {{detail["refs"][0].get<std::string>(), detail["id"]}}}};
  });
  std::vector<std::thread> clients;
  std::vector<std::optional<std::string>> replies(8);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      RawClient c(home.socket());
      replies[i] = c.cli_request(request_text({"cv://item" + std::to_string(i) + "/f"}));
    });
  }
  for (auto& t : clients) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(replies[i]);
    const auto reply = json::Value::parse(*replies[i]);
    const auto& values = reply["values"];
    ASSERT_EQ(values.size(), 1u) << *replies[i];
    EXPECT_EQ(values.begin().key(), "cv://item" + std::to_string(i) + "/f");
    ids.insert(values.begin()->get<std::string>());
  }
  EXPECT_EQ(ids.size(), 8u);
}

// A request whose asker hangs up while it waits leaves the table, the page is told, and a late
// answer is refused; the next request is served as usual and its answered client leaves no trace.
TEST_F(Server, RequestWhoseAskerHangsUpIsWithdrawnAndItsAnswerRefused) {
  start();
  std::string id;
  {
    RawClient gone(home.socket());
    ASSERT_TRUE(gone.cli_send(request_text({"cv://a/b"})));
    id = wait_detail()["id"];
    EXPECT_EQ(server->pending_count(), 1u);
  }
  EXPECT_EQ(wait_detail(2), (json::Value{{"id", id}, {"withdrawn", true}}));
  EXPECT_EQ(server->pending_count(), 0u);
  EXPECT_FALSE(server->reply(id, {{"values", {{"cv://a/b", "nobody hears"}}}}));

  {
    RawClient next(home.socket());
    ASSERT_TRUE(next.cli_send(request_text({"cv://a/b"})));
    const std::string next_id = wait_detail(3)["id"];
    EXPECT_TRUE(server->reply(next_id, {{"error", "locked"}}));
    EXPECT_FALSE(server->reply(next_id, {{"error", "denied"}})) << "answered already";
    EXPECT_EQ(next.read_frame(), R"({"error":"locked","ok":false})");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(detail_count(), 3u) << "an answered request is never withdrawn";
}

// A stream that cannot tell who wrote its bytes (Unix sockets always can; other transports may not).
class AnonymousStream final : public local_ipc::Stream {
 public:
  explicit AnonymousStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  void async_read_some(std::span<std::uint8_t> buffer, ReadHandler done) override {
    inner_->async_read_some(buffer, [done = std::move(done)](std::error_code ec, std::size_t n,
                                                             std::optional<local_ipc::Sender>) { done(ec, n, std::nullopt); });
  }
  void async_write_some(std::span<const std::uint8_t> buffer, Handler done) override {
    inner_->async_write_some(buffer, std::move(done));
  }
  void shutdown() override { inner_->shutdown(); }
  asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  std::shared_ptr<Stream> inner_;
};

TEST_F(Server, RequestWhoseWriterIsUnknownGoesOnUnverified) {
  make();
  start([](const json::Value&) { return json::Value{{"error", "denied"}}; });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  server->serve(std::make_shared<AnonymousStream>(local_ipc::unix_stream(rt, fd::Owned(fds[0]))), std::nullopt);
  auto client = RawClient::adopt(fds[1]);
  EXPECT_EQ(client.cli_request(R"({"type":"resolve","refs":["cv://a/b"],"command":"rm -rf x","cwd":""})"),
            R"({"error":"denied","ok":false})");
  const auto detail = wait_detail();
  EXPECT_EQ(detail["client"], "Unverified program");
  EXPECT_EQ(detail["clientPath"], nullptr);
  EXPECT_EQ(detail["verified"], false);
  EXPECT_EQ(detail["command"], "(reported by the program) rm -rf x");
  EXPECT_EQ(detail["cwd"], "");
}

TEST_F(Server, WithoutAPromptRequestsAreUnavailable) {
  make();
  ASSERT_TRUE(server->start(CliServer::Prompt{}).ok());
  RawClient client(home.socket());
  EXPECT_EQ(client.cli_request(request_text({"cv://a/b"})), R"({"error":"unavailable","ok":false})");
}

TEST_F(Server, StartKeepsARunningServerAndRestartsAfterAStop) {
  ASSERT_TRUE(try_start().ok());
  int second_prompt = 0;
  const auto again = server->start([&](json::Value) { ++second_prompt; });
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.value(), home.socket());
  RawClient client(home.socket());
  ASSERT_TRUE(client.cli_send(request_text({"cv://a/b"})));
  server->reply(wait_detail()["id"], {{"error", "denied"}});
  EXPECT_EQ(client.read_frame(), R"({"error":"denied","ok":false})");
  EXPECT_EQ(second_prompt, 0) << "the first prompt stays installed";

  // Off and on again at once, many times: the socket must work afterwards.
  for (int i = 0; i < 50; ++i) {
    server->stop();
    ASSERT_TRUE(try_start([](const json::Value&) { return json::Value{{"error", "denied"}}; }).ok());
  }
  std::this_thread::sleep_for(50ms);
  RawClient after(home.socket());
  EXPECT_EQ(after.cli_request(request_text({"cv://a/b"})), R"({"error":"denied","ok":false})");
}

TEST_F(Server, StartFailuresLeaveItStopped) {
  make();
  ::unsetenv("HOME");
  EXPECT_EQ(try_start().error(), local_ipc::kNoHome);
  EXPECT_EQ(server->running(), std::nullopt);
  std::filesystem::create_directory_symlink("/tmp", home.path() / ".corvane");
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(try_start().error(), local_ipc::kEndpointUnavailable);
  EXPECT_EQ(server->running(), std::nullopt);
}

}  // namespace
}  // namespace corvane::cli_server
