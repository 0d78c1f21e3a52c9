// Who owns a TCP socket on this machine. Loopback ports are open to every local user, so a server on
// 127.0.0.1 learns the user behind a connection from the kernel's table of sockets: the peer's own
// socket (its local end is our remote end) carries the uid of the process that created it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::socket_owner {

// One row of /proc/net/tcp: both ends (IPv4 addresses as the kernel keeps them, in network byte
// order; ports in host order), the state (0x0A is listening) and the owner's uid.
struct Row {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  std::uint64_t uid = 0;
};

inline constexpr unsigned kListening = 0x0A;

// Calls `each` for every well-formed row of the text of /proc/net/tcp, in order, until it answers
// false. Rows that do not parse (the heading among them) are skipped.
void for_each_row(std::string_view table, const std::function<bool(const Row&)>& each);

// The uid of the socket whose local end is `local` and whose remote end is `remote`, from the text of
// /proc/net/tcp; none when no row has exactly these ends.
std::optional<uid_t> owner_in_table(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote);

// The uid in a socket diagnostics answer (NETLINK_SOCK_DIAG) to a request for one socket; none when the
// answer is an error (the socket has gone), cut short or of another kind.
std::optional<uid_t> owner_in_diag_reply(std::span<const std::uint8_t> reply);

// The user whose process holds the other end of the connected IPv4 TCP socket `fd`: asked of the
// kernel's socket diagnostics for exactly that socket, and read from /proc/net/tcp only where the
// diagnostics are missing (that table lists every socket of the system and takes tens of milliseconds
// to produce once thousands are open). None when neither tells: the peer has gone, say.
std::optional<uid_t> tcp_peer_uid(int fd);

}  // namespace corvane::socket_owner
