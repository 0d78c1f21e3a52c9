/*
 * Checks how the user behind the other end of a TCP connection is found, first from prepared data
 * and then from live sockets. One test feeds hand-written connection tables to the parser and then
 * the kernel's own table, another feeds it byte images of netlink replies, and the last asks about
 * real descriptors. The live checks share a helper that builds a loopback connection inside this
 * process, so the expected owner is the effective uid. Malformed or foreign input has to give no
 * owner at all, never a guess.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fd.h"

namespace corvane::socket_owner {
namespace {

// Takes the port in host byte order and stores it in network order. Port 0 makes bind choose a
// free one.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected pair on 127.0.0.1: the server's end and the client's.
struct Pair {
  fd::Owned server;
  fd::Owned client;
  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;
};

// Any failure returns early with at least one end unset, so callers must assert both ends before
// using them. The listener closes on return, while the accepted connection lives on.
Pair connected_pair() {
  Pair pair;
  fd::Owned listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  socklen_t size = sizeof a;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    return pair;
  }
  // getsockname has overwritten the requested port 0 with the one the kernel assigned, and the
  // connect below relies on that same address.
  pair.server_port = ntohs(a.sin_port);
  pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return pair;
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // into the listen backlog.
  pair.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  sockaddr_in c{};
  size = sizeof c;
  ::getsockname(pair.client.get(), reinterpret_cast<sockaddr*>(&c), &size);
  pair.client_port = ntohs(c.sin_port);
  return pair;
}

TEST(SocketOwner, TheTableNamesTheOwnerOfExactlyTheseTwoEnds) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const auto row = [](const char* local, const char* remote, const char* uid) {
    return std::string("   0: ") + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
  };
  // Port 0x9C40 (40000) talks to 0x1F90 (8080), both on 127.0.0.1.
  struct Case {
    const char* name;
    std::string table;
    std::optional<uid_t> owner;
  };
  // Each rejected row differs from the matching one in a single respect. 4294967296 is 2^32, which
  // would wrap to uid 0 if it were narrowed unchecked, and the short address has seven digits
  // instead of eight.
  const Case cases[] = {
      {"the peer's socket", head + row("0100007F:9C40", "0100007F:1F90", "1001"), 1001},
      {"after the server's own end", head + row("0100007F:1F90", "0100007F:9C40", "1000") +
                                          row("0100007F:9C40", "0100007F:1F90", "0"), 0},
      {"another remote port", head + row("0100007F:9C40", "0100007F:1F91", "1001"), std::nullopt},
      {"another address", head + row("0200007F:9C40", "0100007F:1F90", "1001"), std::nullopt},
      {"a uid that is no number", head + row("0100007F:9C40", "0100007F:1F90", "1x"), std::nullopt},
      {"a uid past 32 bits", head + row("0100007F:9C40", "0100007F:1F90", "4294967296"), std::nullopt},
      {"a short address", head + row("100007F:9C40", "0100007F:1F90", "1001"), std::nullopt},
      {"a cut line", head + "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The end whose owner is wanted comes first, its remote end second. Swapping them would select
    // the server's row, with uid 1000 in the second case.
    EXPECT_EQ(owner_in_table(c.table, loopback(40000), loopback(8080)), c.owner) << c.name;
  }

  // The system's own table knows a connection of ours.
  const Pair pair = connected_pair();
  ASSERT_TRUE(pair.server && pair.client);
  std::ifstream in("/proc/net/tcp");
  // Read to the end of the stream while the pair is still open, since files under /proc report no
  // useful size.
  const std::string table{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(owner_in_table(table, loopback(pair.client_port), loopback(pair.server_port)), ::geteuid());
}

TEST(SocketOwner, TheDiagnosticsAnswerIsReadWithCare) {
  struct {
    nlmsghdr header;
    inet_diag_msg body;
  } reply{};
  // The length counts header and body together, and the cases below play it against the size of
  // the buffer.
  reply.header.nlmsg_len = sizeof reply;
  reply.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  reply.body.idiag_family = AF_INET;
  reply.body.idiag_uid = 1234;
  const auto bytes = [](const auto& r, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::memcpy(out.data(), &r, std::min(n, sizeof r));
    return out;
  };
  EXPECT_EQ(owner_in_diag_reply(bytes(reply, sizeof reply)), 1234u);
  // The header still claims the full length, but the buffer ends one byte earlier.
  EXPECT_EQ(owner_in_diag_reply(bytes(reply, sizeof reply - 1)), std::nullopt);  // cut short
  auto error = reply;
  error.header.nlmsg_type = NLMSG_ERROR;
  EXPECT_EQ(owner_in_diag_reply(bytes(error, sizeof error)), std::nullopt);
  auto six = reply;
  six.body.idiag_family = AF_INET6;
  EXPECT_EQ(owner_in_diag_reply(bytes(six, sizeof six)), std::nullopt);
  auto claims_more = reply;
  // The opposite mismatch: the buffer is complete and the header promises one byte more than it
  // holds.
  claims_more.header.nlmsg_len = sizeof reply + 1;
  EXPECT_EQ(owner_in_diag_reply(bytes(claims_more, sizeof claims_more)), std::nullopt);
  EXPECT_EQ(owner_in_diag_reply({}), std::nullopt);
}

TEST(SocketOwner, EachEndOfOurConnectionIsOurs) {
  const Pair pair = connected_pair();
  ASSERT_TRUE(pair.server && pair.client);
  EXPECT_EQ(tcp_peer_uid(pair.server.get()), ::geteuid());
  EXPECT_EQ(tcp_peer_uid(pair.client.get()), ::geteuid());
  // Not a TCP socket at all.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(tcp_peer_uid(fds[0]), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::socket_owner
