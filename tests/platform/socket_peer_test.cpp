/*
 * Checks three questions about processes and Unix sockets against the live kernel: whether a
 * pinned process still runs, which inode the other end of a connection has, and how a process
 * holds a given socket. The tests build real socket pairs and forked children, and take fstat's
 * inode number as the reference. Children wait on a pipe, so the parent decides when they end by
 * closing its write end.
 */
#include "platform/socket_peer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace corvane::platform {
namespace {

// A failed fstat marks the test as failed but does not stop it, and the result is then 0 from the
// zeroed struct.
std::uint64_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(PinnedProcess, AliveUntilItEndsAndNeverForAnotherProcess) {
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  // The child must drop its own copy of the write end, or its read would never see end of file and
  // the waitpid below would hang.
  if (child == 0) {
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(go[0]);
  auto pinned = PinnedProcess::pin(child);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pid(), child);
  EXPECT_TRUE(pinned->alive());
  ::close(go[1]);  // the child ends
  // Reaping frees the pid, so the attempt to pin it again below has no process to find. Until then
  // the number could not be reused.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(pinned->alive());
  EXPECT_FALSE(PinnedProcess::pin(child)) << "a reaped process cannot be pinned";
  EXPECT_FALSE(PinnedProcess::pin(0));
  EXPECT_FALSE(PinnedProcess::pin(-1));
}

TEST(UnixPeerInode, NamesTheOtherEndOfAConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(unix_peer_inode(fds[0]), inode_of(fds[1]));
  EXPECT_EQ(unix_peer_inode(fds[1]), inode_of(fds[0]));
  ::close(fds[1]);
  ::close(fds[0]);

  const int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(unix_peer_inode(lone), std::nullopt) << "no peer";
  ::close(lone);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  EXPECT_EQ(unix_peer_inode(pipe[0]), std::nullopt) << "not a socket";
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// Questions asked one after another, and from several threads at once, each get their own answer,
// also right after a question the kernel had no peer for.
TEST(UnixPeerInode, EachQuestionGetsItsOwnAnswerInAnyOrderAndThread) {
  // The socket without a peer is asked about between two that have one, so an answer left over
  // from a neighbouring question would show up as a wrong inode or a missing one.
  const auto ask_round = [] {
    for (int round = 0; round < 50; ++round) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      const int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(unix_peer_inode(fds[0]), inode_of(fds[1]));
      EXPECT_EQ(unix_peer_inode(lone), std::nullopt);
      EXPECT_EQ(unix_peer_inode(fds[1]), inode_of(fds[0]));
      ::close(fds[1]);
      // The surviving end had an answer earlier in this round, so a remembered result would fail
      // here.
      EXPECT_EQ(unix_peer_inode(fds[0]), std::nullopt) << "the peer has gone";
      ::close(lone);
      ::close(fds[0]);
    }
  };
  std::vector<std::thread> threads;
  // Four threads and this one run 50 rounds of four questions each, 1000 in all.
  for (int i = 0; i < 4; ++i) threads.emplace_back(ask_round);
  ask_round();
  for (auto& t : threads) t.join();
}

// Many descriptors, the socket's among them at either end of the listing.
TEST(SocketHolding, FindsTheSocketAmongManyDescriptors) {
  std::vector<int> others;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  for (int i = 0; i < 300; ++i) others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int late = ::dup(fds[1]);  // a high number, inheritable
  // The socket at fds[0] has one descriptor, marked close-on-exec. The one at fds[1] also has the
  // late copy, and a single inheritable descriptor is enough to change the answer.
  EXPECT_EQ(socket_holding(::getpid(), inode_of(fds[0])), Holding::Private);
  EXPECT_EQ(socket_holding(::getpid(), inode_of(fds[1])), Holding::Inheritable);
  ::close(late);
  EXPECT_EQ(socket_holding(::getpid(), inode_of(fds[1])), Holding::Private);
  for (const int fd : others) ::close(fd);
  ::close(fds[0]);
  ::close(fds[1]);
  // None means the process was examined and does not hold that inode, whereas pid 0 below gives
  // Unknown.
  EXPECT_EQ(socket_holding(::getpid(), 1), Holding::None);
  EXPECT_EQ(socket_holding(0, 1), Holding::Unknown);
}

TEST(SocketHolding, PrivateInheritableOrNone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::uint64_t ours = inode_of(fds[0]);
  EXPECT_EQ(socket_holding(::getpid(), ours), Holding::Private);
  const int second = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(socket_holding(::getpid(), ours), Holding::Private) << "two descriptors, both close-on-exec";
  // dup clears close-on-exec on the copy, so the answer changes although both earlier descriptors
  // keep the flag.
  const int inheritable = ::dup(fds[0]);
  EXPECT_EQ(socket_holding(::getpid(), ours), Holding::Inheritable);
  ::close(inheritable);
  ::close(second);

  // A child that holds the other end only by inheritance, and this process, which let it go.
  const int plain = ::dup(fds[1]);
  ::close(fds[1]);
  // A duplicate refers to the same socket, so this is the inode that fds[1] had.
  const std::uint64_t theirs = inode_of(plain);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  // The fork has to come before the parent closes its copy, since the child gets the socket only
  // by inheriting that descriptor.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(plain);
  // The child is still blocked on the pipe here, so its descriptors can be inspected.
  EXPECT_EQ(socket_holding(child, theirs), Holding::Inheritable);
  EXPECT_EQ(socket_holding(::getpid(), theirs), Holding::None);
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped, and the check leaves open which answer other than Private comes
  // back.
  EXPECT_NE(socket_holding(child, theirs), Holding::Private) << "a process that is gone holds nothing";
  ::close(go[0]);
  ::close(fds[0]);
}

}  // namespace
}  // namespace corvane::platform
