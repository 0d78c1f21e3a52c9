/*
 * Exercises the browser's native host end to end inside the test process, with the test playing
 * both neighbours. HostRun runs run_host on a thread between two pipes and speaks length-prefixed
 * frames, as the browser would. FakeDesktop listens on a loopback port and publishes it in the
 * connection file under LinkHome, which is where the host finds the port and token. A message
 * therefore travels from HostRun::send through the host to FakeDesktop::line, and an answer from
 * FakeDesktop::send to HostRun::frame. The desktop must have published its file before a message
 * is sent, and its accept must succeed before line is called.
 */
#include "browser/link_host.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "browser/browser_link.h"
#include "support/link_support.h"

namespace corvane::browser_link {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LinkHome;
using corvane::testing::eventually;

const std::string kOrigin = "chrome-extension://" + std::string(32, 'a') + "/";

// A listening socket on 127.0.0.1 at a port the system chooses.
fd::Owned listen_any(std::uint16_t& port) {
  fd::Owned s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, which asks the system for a free one. getsockname
  // then overwrites the address with the port really bound. On failure the result is empty and
  // `port` keeps its old value.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 8) != 0) return {};
  socklen_t size = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size);
  port = ntohs(a.sin_port);
  return s;
}

TEST(OwnListener, TableOfSocketLists) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Builds one row from the three columns that vary here: local address with port, socket state
  // and uid. The rest is filler in the kernel's layout.
  const auto row = [](const char* local, const char* state, const char* uid) {
    return std::string("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  " + uid + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
  };
  struct Case {
    const char* name;
    std::string table;
    bool ours;
  };
  const Case cases[] = {
      {"our listener", head + row("0100007F:1F90", "0A", "1000"), true},
      {"beside other sockets", head + row("0100007F:0050", "0A", "0") + row("0100007F:1F90", "01", "0") +
                                   row("0100007F:1F90", "0A", "1000"), true},
      {"another user's listener", head + row("0100007F:1F90", "0A", "1001"), false},
      {"ours and another user's on the same port", head + row("0100007F:1F90", "0A", "1000") +
                                                      row("0100007F:1F90", "0A", "0"), false},
      {"only a connection on that port", head + row("0100007F:1F90", "01", "1000"), false},
      {"a listener on every address", head + row("00000000:1F90", "0A", "1000"), false},
      {"another port", head + row("0100007F:1F91", "0A", "1000"), false},
      {"a uid that is no number", head + row("0100007F:1F90", "0A", "10x0"), false},
      {"a cut line", head + "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_listener(c.table, 8080, 1000), c.ours) << c.name;

  // The system's own list knows our listener.
  std::uint16_t port = 0;
  const fd::Owned listener = listen_any(port);
  // The list is a snapshot taken at reading, so the listener has to be open before this and stay
  // open until then.
  std::ifstream in("/proc/net/tcp");
  const std::string table{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(own_listener(table, port, ::geteuid()));
  EXPECT_FALSE(own_listener(table, port, ::geteuid() + 1));
}

// The desktop program's side of the link, played by the test: it publishes its port and token and
// reads what the host sends.
class FakeDesktop {
 public:
  explicit FakeDesktop(const LinkHome& home) {
    // Assigned in the body on purpose: port_ is declared last, so its initialiser `= 0` would wipe
    // out a port filled in while listener_ was being initialised.
    listener_ = listen_any(port_);
    std::filesystem::create_directories(home.data());
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // constructor returns. Port 40001 gives the token "tok-40001", so a greeting shows which
    // desktop's file the host read. A second FakeDesktop on the same home replaces the first one's
    // file.
    std::ofstream(home.data() / kConnectionFile, std::ios::trunc)
        << R"({"port":)" << port_ << R"(,"token":"tok-)" << port_ << "\"}";
  }
  std::uint16_t port() const { return port_; }
  // Accepts the host's connection.
  bool accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    peer_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Each connection gets a new reader. It works on the descriptor that peer_ owns, so it is of
    // no use once stop() has closed that.
    reader_ = std::make_unique<LineReader>(peer_.get());
    return static_cast<bool>(peer_);
  }
  std::optional<json::Value> line() { return reader_->read_line(std::chrono::steady_clock::now() + 10s); }
  bool send(std::string_view bytes) { return ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // Closing the listener as well as the peer makes later connections to the old port fail instead
  // of waiting in its backlog.
  void stop() {
    peer_.reset();
    listener_.reset();
  }

 private:
  fd::Owned listener_;
  fd::Owned peer_;
  std::unique_ptr<LineReader> reader_;
  std::uint16_t port_ = 0;
};

// A host run in this process on two pipes: the browser's side is the test's.
class HostRun {
 public:
  HostRun() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_host_.reset(in[1]);
    from_host_.reset(out[0]);
    // The thread takes over the host's two pipe ends and closes them when run_host returns, which
    // lets a waiting frame() see end of file. The test's ends stay with this object.
    thread_ = std::thread([this, input = in[0], output = out[1]] {
      fd::Owned i(input), o(output);
      status_ = run_host(kOrigin, i.get(), o.get());
    });
  }
  ~HostRun() { finish(); }
  bool send(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame(4, '\0');
    // A frame is a 32-bit length in the machine's own byte order, then the payload: 5 bytes of
    // payload start with 05 00 00 00 on a little-endian machine.
    std::memcpy(frame.data(), &n, 4);
    frame += payload;
    return !files::write_all(to_host_.get(), frame);
  }
  // One frame's payload from the host, or none within `limit`.
  std::optional<std::string> frame(std::chrono::milliseconds limit = 10s) {
    const auto exact = [&](std::size_t n) -> std::optional<std::string> {
      std::string out(n, '\0');
      // A pipe may hand over fewer bytes than asked, so reading goes on until `n` are there.
      // `limit` applies to each wait anew, not to the whole frame. A timeout between frames loses
      // nothing, but one inside a frame drops the bytes already read.
      for (std::size_t got = 0; got < n;) {
        pollfd p{from_host_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        const ssize_t r = ::read(from_host_.get(), out.data() + got, n - got);
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
      }
      return out;
    };
    auto header = exact(4);
    if (!header) return std::nullopt;
    std::uint32_t n;
    std::memcpy(&n, header->data(), 4);
    return exact(n);
  }
  int finish() {
    // Closing the pipe is the host's end of input and has to come before the join, which would
    // otherwise wait for a host that is still reading. The join also makes status_ readable here
    // without a lock. A second call returns the same status.
    to_host_.reset();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  fd::Owned to_host_, from_host_;
  std::thread thread_;
  int status_ = -1;
};

TEST(NativeHost, RelaysBothWaysAfterGreetingWithTheFilesToken) {
  LinkHome home;
  FakeDesktop desktop(home);
  HostRun host;
  ASSERT_TRUE(host.send(R"({"type":"ping","id":"r1","z":{"b":1,"a":0}})"));
  ASSERT_TRUE(desktop.accept());
  EXPECT_EQ(desktop.line(), json::Value({{"origin", kOrigin}, {"token", "tok-" + std::to_string(desktop.port())}}));
  // The line is parsed and printed again by the test, so this compares the content, nested object
  // included, and not the raw bytes on the wire.
  EXPECT_EQ(json::compact(*desktop.line()), R"({"id":"r1","type":"ping","z":{"a":0,"b":1}})");
  // Lines from the desktop become frames with their keys sorted.
  ASSERT_TRUE(desktop.send("{\"b\":1,\"a\":2}\n{\"type\":\"pong\"}\n"));
  EXPECT_EQ(host.frame(), R"({"a":2,"b":1})");
  EXPECT_EQ(host.frame(), R"({"type":"pong"})");
  EXPECT_EQ(host.finish(), 0);
  const std::string port = std::to_string(desktop.port());
  // The last text is expected although the desktop closed nothing: the host logs it when its own
  // shutdown takes the link down. The log is read after finish(), when the host has written all
  // its lines.
  for (const char* line : {"host: started for ", "host: connected to the app on port ",
                           "host: the browser closed the connection", "host: the app ended the connection"}) {
    EXPECT_NE(home.log().find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(home.logged("host: started for " + kOrigin));
  EXPECT_TRUE(home.logged("host: connected to the app on port " + port));
}

TEST(NativeHost, AfterTheDesktopRestartsAFailedWriteLeadsToTheNewFile) {
  LinkHome home;
  auto old_desktop = std::make_unique<FakeDesktop>(home);
  HostRun host;
  ASSERT_TRUE(host.send(R"({"id":0,"type":"first"})"));
  ASSERT_TRUE(old_desktop->accept());
  ASSERT_TRUE(old_desktop->line());  // greeting
  ASSERT_TRUE(old_desktop->line());  // the message
  old_desktop->stop();
  FakeDesktop desktop(home);
  ASSERT_TRUE(eventually([&] { return home.logged("host: the app ended the connection"); }));

  // Messages go into the dead link until a write fails; that one is answered, the next one connects
  // with the new file. None is sent twice.
  std::vector<int> unavailable;
  std::optional<int> arrived;
  // A write to a closed TCP peer can still succeed, so the number of lost messages is not fixed.
  // For example, 1 vanishes and both waits below run out, 2 is answered with the error, and 3
  // arrives over a new connection. The bound of 20 ends the test if no reconnect happens.
  for (int id = 1; id <= 20 && !arrived; ++id) {
    ASSERT_TRUE(host.send(R"({"type":"m","id":)" + std::to_string(id) + "}"));
    if (auto answer = host.frame(300ms)) {
      const auto value = json::Value::parse(*answer);
      EXPECT_EQ(value["error"], "desktop_unavailable");
      unavailable.push_back(value["id"]);
      continue;
    }
    if (desktop.accept(300ms)) {
      ASSERT_TRUE(desktop.line());  // greeting
      arrived = (*desktop.line())["id"];
    }
  }
  ASSERT_TRUE(arrived);
  ASSERT_FALSE(unavailable.empty());
  // Had the host sent the failed message again over the new link, the id arriving would equal the
  // last unavailable one instead of following it.
  EXPECT_EQ(unavailable.back() + 1, *arrived);
  EXPECT_TRUE(home.logged("host: couldn't pass on \"m\""));
}

TEST(NativeHost, ALineThatCannotBeRelayedEndsTheLinkAndTheNextMessageReconnects) {
  LinkHome home;
  FakeDesktop desktop(home);
  HostRun host;
  ASSERT_TRUE(host.send(R"({"id":1,"type":"a"})"));
  ASSERT_TRUE(desktop.accept());
  ASSERT_TRUE(desktop.line());
  ASSERT_TRUE(desktop.line());
  // An answer longer than a line may be: the host cannot hand it to the browser.
  ASSERT_TRUE(desktop.send("{\"p\":\"" + std::string(70000, 'x') + "\"}\n"));
  ASSERT_TRUE(eventually([&] { return home.logged("host: the app ended the connection"); }));
  // The link is down, not silently deaf: this message is answered, the next one connects again.
  ASSERT_TRUE(host.send(R"({"id":2,"type":"b"})"));
  EXPECT_EQ(host.frame(), R"({"error":"desktop_unavailable","id":2,"type":"error"})");
  ASSERT_TRUE(host.send(R"({"id":3,"type":"c"})"));
  // This desktop kept its listener and its file, so the second connection comes in at the same
  // port. Accepting it replaces the old peer and reader.
  ASSERT_TRUE(desktop.accept());
  ASSERT_TRUE(desktop.line());  // greeting
  EXPECT_EQ(json::compact(*desktop.line()), R"({"id":3,"type":"c"})");
  ASSERT_TRUE(desktop.send("{\"id\":3}\n"));
  EXPECT_EQ(host.frame(), R"({"id":3})");
}

TEST(NativeHost, WithoutTheDesktopEachMessageIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const LinkHome&)> arrange;
    // A part of the expected line, since the port in the last case is not known beforehand.
    std::string logged;
  };
  const Case cases[] = {
      // The data folder is there (else there would be no log either), the file is not.
      {"no connection file", [](const LinkHome& h) { std::filesystem::create_directories(h.data()); },
       "host: the app's connection file is missing (is Corvane desktop running?)"},
      {"a connection file that is no record",
       [](const LinkHome& h) {
         std::filesystem::create_directories(h.data());
         std::ofstream(h.data() / kConnectionFile) << R"({"port":"1","token":"t"})";
       },
       "host: the app's connection file is unreadable"},
      {"nobody at the port",
       [](const LinkHome& h) {
         // The inner block closes the listener at once, which leaves a port number that was valid
         // a moment ago and where a connection is now refused.
         std::uint16_t port = 0;
         { fd::Owned gone = listen_any(port); }
         std::filesystem::create_directories(h.data());
         std::ofstream(h.data() / kConnectionFile) << R"({"port":)" << port << R"(,"token":"t"})";
       },
       "host: can't reach the app on port "},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps files and log lines of the one before out of this one. It
    // is declared before the host and so outlives the host's thread.
    LinkHome home;
    c.arrange(home);
    HostRun host;
    ASSERT_TRUE(host.send(R"({"id":"q","type":"x"})"));
    EXPECT_EQ(host.frame(), R"({"error":"desktop_unavailable","id":"q","type":"error"})") << c.name;
    EXPECT_EQ(host.finish(), 0);
    EXPECT_NE(home.log().find(c.logged), std::string::npos) << c.name << "\n" << home.log();
    EXPECT_TRUE(home.logged("host: couldn't pass on \"x\"")) << c.name;
  }
}

TEST(NativeHost, TheTokenGoesOnlyToAListenerOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  LinkHome home;
  // A child, running as another user, listens and reports its port and then how many bytes came.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // Forked before any HostRun exists, so no host thread is running whose locks the child could
  // inherit.
  const pid_t child = ::fork();
  if (child == 0) {
    // The user has to change before the socket is made, because the system lists a socket under
    // the uid that created it.
    if (::setuid(65534) != 0) ::_exit(2);
    std::uint16_t port = 0;
    fd::Owned listener = listen_any(port);
    (void)!::write(report[1], &port, sizeof port);
    fd::Owned peer(::accept(listener.get(), nullptr, nullptr));
    pollfd p{peer.get(), POLLIN, 0};
    char buffer[256];
    // Three outcomes are told apart: a positive count means bytes came, 0 means the peer closed
    // without sending, and -1 means nothing happened within 3 seconds or the read failed.
    const ssize_t got = ::poll(&p, 1, 3000) > 0 ? ::recv(peer.get(), buffer, sizeof buffer, 0) : -1;
    const int n = static_cast<int>(got);
    (void)!::write(report[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(report[1]);
  fd::Owned reports(report[0]);
  std::uint16_t port = 0;
  // Blocks until the child is listening, so the file written next names a port that is already
  // held. If the child exits early, the read returns 0 and the test fails here instead of hanging,
  // since the parent has closed its own writing end.
  ASSERT_EQ(::read(reports.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / kConnectionFile) << R"({"port":)" << port << R"(,"token":"secret-token"})";

  HostRun host;
  ASSERT_TRUE(host.send(R"({"id":1,"type":"x"})"));
  EXPECT_EQ(host.frame(), R"({"error":"desktop_unavailable","id":1,"type":"error"})");
  // Starts at a value the child does not report for a timeout or a close, so it can't be mistaken
  // for either.
  int received = -2;
  // The child reports after accepting a connection, so this also shows that the host did connect
  // and withheld the token only then.
  ASSERT_EQ(::read(reports.get(), &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);  // the connection was closed without a byte
  host.finish();
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(home.logged("host: can't reach the app on port " + std::to_string(port) +
                          ": the port is not held by Corvane desktop of this user"));
}

}  // namespace
}  // namespace corvane::browser_link
