/*
 * Tests the screen lock query against a private message bus, so the machine's real login manager
 * plays no part. FakeLogind runs dbus-daemon as a child process and answers for the login manager
 * from a thread with its own GLib main loop; the test thread steers the answers through two
 * atomics. SessionLock gets the bus address and an optional session id, and each locked() call
 * must give true, false or, within its time limit, no value. RefusingSocket stands in for a bus
 * that drops its callers, to count connection attempts. Bus tests are skipped where dbus-daemon is
 * not installed.
 */
#include "platform/session_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "app/guard.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The order of the interfaces matters: run() registers them by index, the manager as 0 and the
// session as 1.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
  </interface>
</node>)";

// Both lookup methods return this path and the session object is registered on it, so the query's
// second step finds LockedHint there.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// A private message bus with a small login manager on it: one session "1", whose LockedHint the test
// sets, and whose answers can be held back. The bus is the socket "bus" in `dir` (empty: a folder of
// its own, removed at the end).
class FakeLogind {
 public:
  // Starts only the bus; nobody owns the login manager's name until serve(). If the folder cannot
  // be made, daemon_ stays -1 and bus_up() is false.
  explicit FakeLogind(std::string dir = {}) {
    if (dir.empty()) {
      char tmpl[] = "/tmp/cv-logind-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) return;
      dir = tmpl;
      own_dir_ = true;
    }
    dir_ = dir;
    address_ = "unix:path=" + dir_ + "/bus";
    // Built before the fork, so that the child only has to call execl().
    const std::string address_arg = "--address=" + address_;
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
              address_arg.c_str(), "--nofork", "--nopidfile", "--nosyslog", nullptr);
      ::_exit(127);
    }
    // The daemon creates the socket some time after the fork. Waits up to 100 times 20 ms, 2 s in
    // all; a daemon that failed to start leaves no socket, which bus_up() then reports.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ + "/bus"); ++i) std::this_thread::sleep_for(20ms);
  }

  ~FakeLogind() {
    if (loop_ != nullptr) {
      // The quit is queued on the loop's own context, so it runs there even if serve() has
      // returned but the thread has not yet entered g_main_loop_run(). A direct quit at that
      // moment would be lost.
      g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    // The thread closes its bus connection on the way out, so it is joined while the daemon still
    // runs.
    if (server_.joinable()) server_.join();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    // A folder passed in belongs to the caller and is left in place.
    if (own_dir_) std::filesystem::remove_all(dir_);
  }

  bool bus_up() const { return daemon_ > 0 && std::filesystem::exists(dir_ + "/bus"); }
  const std::string& address() const { return address_; }

  // Starts answering as org.freedesktop.login1.
  bool serve() {
    // Blocks until run() has reported, so a test may query as soon as this returns true.
    std::promise<bool> ready;
    auto started = ready.get_future();
    server_ = std::thread([this, &ready] { run(ready); });
    return started.get();
  }

  std::atomic<bool> hint{false};
  // Read once at the start of each property answer. The sleep holds up the whole server thread,
  // and changing the value does not shorten a sleep already begun.
  std::atomic<int> stall_ms{0};

 private:
  void run(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // Must come before the objects are registered: GDBus delivers their calls to the context that
    // is the thread's default at that time, which is the one loop_ runs.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    bool ok = bus != nullptr && node != nullptr;
    // The callbacks are plain function pointers and capture nothing; the session's one gets this
    // object through the user data pointer instead.
    static const GDBusInterfaceVTable manager = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
            GDBusMethodInvocation* call, gpointer) {
          if (g_strcmp0(method, "GetSession") == 0) {
            const gchar* id = nullptr;
            // "&s" borrows the string from args, so it is not freed here.
            g_variant_get(args, "(&s)", &id);
            if (g_strcmp0(id, "1") != 0) {
              g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.login1.NoSuchSession", "no");
              return;
            }
          }
          // Reached by GetSession with id "1" and by GetSessionByPID with any process id.
          g_dbus_method_invocation_return_value(call, g_variant_new("(o)", kSessionPath));
        },
        nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session = {
        nullptr,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
            gpointer self) -> GVariant* {
          auto* logind = static_cast<FakeLogind*>(self);
          std::this_thread::sleep_for(std::chrono::milliseconds(logind->stall_ms.load()));
          return g_variant_new_boolean(logind->hint.load());
        },
        nullptr, {}};
    ok = ok && g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &manager,
                                                 this, nullptr, nullptr) != 0;
    ok = ok && g_dbus_connection_register_object(bus, kSessionPath, node->interfaces[1], &session, this, nullptr,
                                                 nullptr) != 0;
    if (ok) {
      // The name is requested after both objects are registered, so whoever sees the name can
      // already call them.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
          nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::string dir_;
  bool own_dir_ = false;
  std::string address_;
  pid_t daemon_ = -1;
  std::thread server_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

class SessionLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    // The fixture's FakeLogind is built before SetUp() runs, so its wait for the socket is already
    // over.
    ASSERT_TRUE(logind.bus_up());
  }
  FakeLogind logind;
};

TEST_F(SessionLockTest, ReadsTheSessionsLockedHint) {
  ASSERT_TRUE(logind.serve());
  SessionLock by_id({logind.address(), "1"});
  EXPECT_EQ(by_id.locked(1s), false);
  // The same SessionLock must see the change, so an earlier answer may not be kept.
  logind.hint = true;
  EXPECT_EQ(by_id.locked(1s), true);

  // Without an id the session of this process is looked up.
  SessionLock by_pid({logind.address(), std::nullopt});
  const char* env = std::getenv("XDG_SESSION_ID");
  // Copied, because the pointer from getenv() may not outlive unsetenv(). Afterwards env only
  // tells whether the variable was set.
  const std::string saved = env != nullptr ? env : "";
  ::unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(by_pid.locked(1s), true);
  if (env != nullptr) ::setenv("XDG_SESSION_ID", saved.c_str(), 1);

  SessionLock unknown({logind.address(), "2"});
  EXPECT_EQ(unknown.locked(1s), std::nullopt);
}

TEST_F(SessionLockTest, ASlowAnswerIsUnknownAfterTheLimitAndTheNextQueryRecovers) {
  ASSERT_TRUE(logind.serve());
  logind.hint = true;
  SessionLock query({logind.address(), "1"});
  // Gets connection and lookup out of the way, so the timings below measure the property read
  // alone.
  ASSERT_EQ(query.locked(1s), true);  // connected, session found

  logind.stall_ms = 500;
  EXPECT_EQ(query.locked(1s), true) << "a stall shorter than the limit still answers";

  logind.stall_ms = 2500;
  const auto start = Clock::now();
  EXPECT_EQ(query.locked(1s), std::nullopt);
  const auto waited = Clock::now() - start;
  // The limit is 1 s; the margins allow for coarse timers and a busy machine, yet stay well below
  // the 2.5 s stall.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 1500ms);

  logind.stall_ms = 0;
  // The server thread is still in its 2.5 s sleep, with about 1.5 s left after the query gave up
  // at 1 s. The limit of 5 s leaves room for that.
  EXPECT_EQ(query.locked(5s), true);  // once the login manager answers again
}

TEST_F(SessionLockTest, NoLoginManagerOrNoBusIsUnknown) {
  // The bus is up, but serve() was not called, so there is nobody to ask.
  SessionLock nobody({logind.address(), "1"});
  EXPECT_EQ(nobody.locked(1s), std::nullopt);
  SessionLock no_bus({"unix:path=/nonexistent/cv-bus", "1"});
  const auto start = Clock::now();
  EXPECT_EQ(no_bus.locked(1s), std::nullopt);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// A socket at `path` that takes each connection and closes it at once, as a bus that refuses us;
// counts the connections.
class RefusingSocket {
 public:
  explicit RefusingSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves at least one zero byte of the cleared address as the terminator.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // On failure no thread is started, which is how up() can tell.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short timeout lets the loop notice stop_ within about 20 ms.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Counted before the close, so a caller that has seen its connection drop finds itself in
        // the count.
        ++accepted;
        ::close(c);
      }
    });
  }
  ~RefusingSocket() {
    stop_ = true;
    // The thread uses fd_, so it has to end before the descriptor is closed. The socket file
    // itself stays behind.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool up() const { return thread_.joinable(); }

  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SessionLockLateBus, AFailedBusIsTriedAgainOnlyOnceItsSocketIsMadeAnewAndThenAnswers) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  char tmpl[] = "/tmp/cv-late-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string socket = dir + "/bus";
  // One object goes through all stages, since what it remembers about a failed socket is under
  // test.
  SessionLock query({"unix:path=" + socket, "1"});

  EXPECT_EQ(query.locked(1s), std::nullopt) << "no socket yet";
  {
    RefusingSocket refusing(socket);
    ASSERT_TRUE(refusing.up());
    EXPECT_EQ(query.locked(1s), std::nullopt);
    EXPECT_EQ(refusing.accepted.load(), 1) << "a new socket is tried";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(query.locked(1s), std::nullopt);
    EXPECT_EQ(refusing.accepted.load(), 1) << "the socket that refused is not tried again";
  }
  // The old file would make the next bind() fail, and only a newly made socket counts as worth
  // another try.
  std::filesystem::remove(socket);
  {
    // The same path made anew by a second refusing bus is tried once more.
    RefusingSocket again(socket);
    ASSERT_TRUE(again.up());
    EXPECT_EQ(query.locked(1s), std::nullopt);
    EXPECT_EQ(again.accepted.load(), 1);
  }
  // A leftover file would also end FakeLogind's wait before its daemon is listening.
  std::filesystem::remove(socket);
  {
    // The bus that finally comes up at the path answers, and a locked screen is seen.
    FakeLogind logind(dir);
    ASSERT_TRUE(logind.bus_up());
    ASSERT_TRUE(logind.serve());
    logind.hint = true;
    EXPECT_EQ(query.locked(1s), true);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SessionLockTest, TheGuardAsksTheSystemBusSession) {
  ASSERT_TRUE(logind.serve());
  logind.hint = true;
  const char* env = std::getenv("XDG_SESSION_ID");
  // Optional, so that a variable that was not set is removed again rather than left empty.
  const std::optional<std::string> saved = env != nullptr ? std::optional<std::string>(env) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  ::setenv("XDG_SESSION_ID", "1", 1);
  // The call takes no arguments; the two environment variables lead it to the private bus and
  // session "1".
  EXPECT_TRUE(guard::screen_locked());
  logind.hint = false;
  EXPECT_FALSE(guard::screen_locked());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (saved) ::setenv("XDG_SESSION_ID", saved->c_str(), 1);
  else ::unsetenv("XDG_SESSION_ID");
}

}  // namespace
}  // namespace corvane::platform
