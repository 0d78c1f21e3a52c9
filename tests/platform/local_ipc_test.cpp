#include "platform/local_ipc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "support/ipc_support.h"

namespace corvane::local_ipc {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TempHome;
using testing::eventually;
using testing::frame;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(EndpointPath, FollowsHome) {
  TempHome home;
  EXPECT_EQ(endpoint_path("cli"), home.socket("cli"));
  EXPECT_EQ(endpoint_path("ssh-agent"), home.socket("ssh-agent"));

  ::setenv("HOME", "relative/x", 1);
  EXPECT_EQ(socket_dir(), std::nullopt);
  EXPECT_EQ(endpoint_path("cli"), std::nullopt);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(endpoint_path("cli"), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(endpoint_path("cli"), std::nullopt);

  // Bytes that are not UTF-8 become U+FFFD, so both programs reach the same text path.
  ::setenv("HOME", "/tmp/a\xff\xc3z", 1);
  EXPECT_EQ(endpoint_path("cli"), "/tmp/a\uFFFD\uFFFDz/.corvane/cli.sock");
}

TEST(WipeStrings, ClearsEveryStringValue) {
  auto v = json::Value::parse(R"({"a":"secret","b":["x",{"c":"y"}],"n":1})");
  wipe_strings(v);
  EXPECT_EQ(v, json::Value::parse(R"({"a":"","b":["",{"c":""}],"n":1})"));
}

// An endpoint whose handler echoes one frame of at most `max` bytes, notes who wrote it, and counts
// frames it could not read.
class Endpoint : public ::testing::Test {
 protected:
  Result<std::string> start(std::size_t max = 16, std::string_view name = "test",
                            std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    stop = std::make_shared<StopSignal>();
    return serve(rt, name, stop, [this, max, limit](std::shared_ptr<Stream> conn, std::optional<std::int32_t> pid) {
      peer = pid.value_or(-2);
      read_frame(
          conn, max,
          [this, conn](std::optional<Frame> frame) {
            if (!frame) {
              ++unread;
              return;
            }
            writer = frame->sender ? frame->sender->pid : -2;
            mixed = frame->mixed;
            write_frame(conn, std::move(frame->payload), [conn](std::error_code) {});
          },
          limit);
    });
  }

  TempHome home;
  std::atomic<int> unread{0};
  std::atomic<std::int32_t> peer{-1};
  std::atomic<std::int32_t> writer{-1};
  std::atomic<bool> mixed{false};
  std::shared_ptr<StopSignal> stop;
  runtime::Runtime rt{2};  // last: its threads end before the members they use
};

TEST_F(Endpoint, CreatesPrivateFolderAndSocketAndReplacesAStaleFile) {
  const auto folder = home.path() / ".corvane";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  std::ofstream(folder / "test.sock") << "stale";

  const auto started = start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value(), home.socket("test"));
  EXPECT_EQ(mode_of(folder) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(started.value())));
  EXPECT_EQ(mode_of(started.value()) & 07777, 0600u);
  RawClient client(started.value());
  EXPECT_EQ(client.request("hello"), "hello");
  EXPECT_EQ(peer.load(), ::getpid());
}

TEST_F(Endpoint, RefusesAFolderThatIsALinkOrNotOurs) {
  const auto elsewhere = home.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directory_symlink(elsewhere, home.path() / ".corvane");
  EXPECT_EQ(start().error(), kEndpointUnavailable);
  EXPECT_EQ(mode_of(elsewhere) & 07777, 0755u) << "the link's target must not be touched";
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "test.sock"));

  std::filesystem::remove(home.path() / ".corvane");
  std::ofstream(home.path() / ".corvane") << "a file";
  EXPECT_EQ(start().error(), kEndpointUnavailable);
  std::filesystem::remove(home.path() / ".corvane");

  if (::geteuid() == 0) {  // only root can hand the folder to someone else
    std::filesystem::create_directory(home.path() / ".corvane");
    ASSERT_EQ(::chown((home.path() / ".corvane").c_str(), 65534, 65534), 0);
    EXPECT_EQ(start().error(), kEndpointUnavailable);
  }
}

TEST_F(Endpoint, HomeProblems) {
  ::unsetenv("HOME");
  EXPECT_EQ(start().error(), kNoHome);
  ::setenv("HOME", "relative/x", 1);
  EXPECT_EQ(start().error(), kNoHome);
  // A path that does not fit a socket address fails cleanly.
  const auto deep = home.path() / std::string(120, 'd');
  ::setenv("HOME", deep.c_str(), 1);
  EXPECT_EQ(start().error(), kEndpointUnavailable);
}

TEST_F(Endpoint, FrameBoundaries) {
  const auto started = start(/*max=*/16);
  ASSERT_TRUE(started.ok());
  const std::string sixteen(16, 'x');
  {
    RawClient c(started.value());
    EXPECT_EQ(c.request(sixteen), sixteen);  // exactly the maximum
  }
  {
    RawClient c(started.value());
    ASSERT_TRUE(c.send(frame(sixteen + "y").substr(0, 4)));  // one byte more: only the header is sent
    EXPECT_TRUE(c.closed_without_reply());
  }
  {
    RawClient c(started.value());
    ASSERT_TRUE(c.send(std::string(4, '\0')));  // length 0
    EXPECT_TRUE(c.closed_without_reply());
  }
  {
    RawClient c(started.value());
    ASSERT_TRUE(c.send(std::string("\xff\xff\xff\xff", 4)));  // a hostile length allocates nothing
    EXPECT_TRUE(c.closed_without_reply());
  }
  {
    // Header in two writes and the payload in three: read as one frame.
    RawClient c(started.value());
    const std::string f = frame("abcdefghij");
    for (auto [from, n] : {std::pair{0, 2}, {2, 2}, {4, 3}, {7, 3}, {10, 4}}) {
      ASSERT_TRUE(c.send(f.substr(from, n)));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(c.read_frame(), "abcdefghij");
  }
  EXPECT_TRUE(eventually([&] { return unread.load() == 3; }));
}

// The writer of a frame is the process whose bytes it holds, whoever connected: a connection handed
// to another process (by fork here, as by SCM_RIGHTS or pidfd_getfd) names that process. Bytes of
// two processes make the frame mixed.
TEST_F(Endpoint, AFrameNamesTheProcessThatWroteItNotTheOneThatConnected) {
  const auto started = start();
  ASSERT_TRUE(started.ok()) << started.error();
  RawClient own(started.value());
  EXPECT_EQ(own.request("mine"), "mine");
  EXPECT_EQ(writer.load(), ::getpid());
  EXPECT_FALSE(mixed.load());

  // Connected here, written by a child.
  RawClient handed(started.value());
  const std::string whole = frame("theirs");
  pid_t child = ::fork();
  if (child == 0) {
    const bool sent = ::send(handed.fd(), whole.data(), whole.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(whole.size());
    ::_exit(sent ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(handed.read_frame(), "theirs");
  EXPECT_EQ(writer.load(), child);
  EXPECT_EQ(peer.load(), ::getpid()) << "the connection's peer is still the process that connected";

  // Half a frame from here, the rest from a child.
  RawClient shared(started.value());
  ASSERT_TRUE(shared.send(whole.substr(0, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child = ::fork();
  if (child == 0) {
    const auto rest = whole.substr(3);
    ::_exit(::send(shared.fd(), rest.data(), rest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rest.size()) ? 0 : 1);
  }
  ::waitpid(child, &status, 0);
  EXPECT_EQ(shared.read_frame(), "theirs");
  EXPECT_TRUE(mixed.load());
  EXPECT_EQ(writer.load(), -2);
}

// A frame must be whole within the limit of its first byte; a silent connection that has sent
// nothing yet is left alone.
TEST_F(Endpoint, AFrameThatDoesNotArriveWholeInTimeEndsTheConnection) {
  const auto started = start(16, "test", std::chrono::milliseconds(200));
  ASSERT_TRUE(started.ok()) << started.error();
  RawClient slow(started.value());
  ASSERT_TRUE(slow.send(std::string("\0\0\0\5ab", 6)));
  EXPECT_TRUE(slow.closed_without_reply());
  EXPECT_TRUE(eventually([&] { return unread.load() == 1; }));

  RawClient silent(started.value());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(silent.request("late"), "late");
}

// At most 256 connections of one endpoint are open. A new one takes the place of the oldest that owes
// the server bytes, so idle connections cannot lock the users out; while every open connection is
// being answered, a new one is closed at once.
TEST_F(Endpoint, ConnectionsBeyondTheLimitReplaceIdleOnesOrAreClosed) {
  const auto started = start();
  ASSERT_TRUE(started.ok()) << started.error();
  std::vector<RawClient> idle;
  for (int i = 0; i < 256; ++i) idle.emplace_back(started.value());
  ASSERT_TRUE(eventually([&] { return peer.load() != -1; }));
  RawClient newcomer(started.value());
  EXPECT_EQ(newcomer.request("served"), "served");
  EXPECT_TRUE(idle.front().closed_without_reply()) << "the oldest idle connection made room";
  EXPECT_EQ(idle.back().request("still"), "still");
}

TEST_F(Endpoint, WhileEveryConnectionIsAnsweredANewOneIsClosed) {
  // A handler that never answers: each connection, once its frame is read, is being answered.
  stop = std::make_shared<StopSignal>();
  std::vector<std::shared_ptr<Stream>> held;
  std::mutex held_mutex;
  const auto started = serve(rt, "test", stop, [&](std::shared_ptr<Stream> conn, std::optional<std::int32_t>) {
    read_frame(conn, 16, [&, conn](std::optional<Frame> frame) {
      if (!frame) return;
      std::lock_guard lock(held_mutex);
      held.push_back(conn);
    });
  });
  ASSERT_TRUE(started.ok()) << started.error();
  std::vector<RawClient> busy;
  for (int i = 0; i < 256; ++i) {
    busy.emplace_back(started.value());
    ASSERT_TRUE(busy.back().send(frame("x")));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(held_mutex);
    return held.size() == 256;
  }));
  RawClient extra(started.value());
  EXPECT_TRUE(extra.closed_without_reply());
  stop->raise();
  std::lock_guard lock(held_mutex);
  held.clear();
}

TEST_F(Endpoint, PeerThatClosesEarly) {
  const auto started = start();
  ASSERT_TRUE(started.ok());
  {
    RawClient c(started.value());
    ASSERT_TRUE(c.send(std::string("\0\0", 2)));
  }
  {
    RawClient c(started.value());
    ASSERT_TRUE(c.send(frame("0123456789").substr(0, 8)));
  }
  {
    RawClient c(started.value());  // nothing at all
  }
  EXPECT_TRUE(eventually([&] { return unread.load() == 3; }));
  RawClient c(started.value());
  EXPECT_EQ(c.request("still"), "still");
}

TEST_F(Endpoint, StopRemovesTheSocketAndLeavesOpenConnections) {
  const auto started = start();
  ASSERT_TRUE(started.ok());
  RawClient early(started.value());
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(eventually([&] { return peer.load() != -1; }));
  stop->raise();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(started.value()); }));
  EXPECT_FALSE(RawClient(started.value()).connected());
  EXPECT_EQ(early.request("late"), "late");  // its handler still runs
}

TEST_F(Endpoint, RestartAtOnceKeepsTheNewSocket) {
  for (int i = 0; i < 200; ++i) {
    const auto started = start();
    ASSERT_TRUE(started.ok());
    stop->raise();
  }
  const auto started = start();
  ASSERT_TRUE(started.ok());
  // Let every old loop finish; none of them may take the live socket with it.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(started.value()));
  RawClient c(started.value());
  EXPECT_EQ(c.request("alive"), "alive");
}

TEST(StopSignal, KeepsOnePermit) {
  StopSignal stop;
  int woken = 0;
  stop.raise();
  stop.raise();
  EXPECT_TRUE(stop.raised());
  stop.on_raise([&] { ++woken; });  // raised before the loop waits: it wakes at once
  EXPECT_EQ(woken, 1);

  StopSignal later;
  later.on_raise([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  later.raise();
  later.raise();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace corvane::local_ipc
