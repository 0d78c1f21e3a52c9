#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/files.h"

namespace corvane::socket_owner {

namespace {

// A hexadecimal field of exactly `digits` digits.
template <class T>
bool hex_field(std::string_view text, std::size_t digits, T& out) {
  if (text.size() != digits) return false;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && at == text.data() + text.size();
}

// "AAAAAAAA:PPPP": the address as the kernel prints the 32-bit value it keeps, and the port.
bool end_field(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && hex_field(text.substr(0, colon), 8, address) &&
         hex_field(text.substr(colon + 1), 4, port);
}

std::optional<Row> parse_row(std::string_view line) {
  // Fields: sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
  std::string_view fields[8];
  std::size_t count = 0;
  while (count < 8) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t stop = line.find(' ');
    fields[count++] = line.substr(0, stop);
    line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
  }
  Row row;
  if (count < 8 || !end_field(fields[1], row.local_address, row.local_port) ||
      !end_field(fields[2], row.remote_address, row.remote_port) || !hex_field(fields[3], 2, row.state)) {
    return std::nullopt;
  }
  const auto* first = fields[7].data();
  const auto* last = first + fields[7].size();
  const auto [at, ec] = std::from_chars(first, last, row.uid);
  if (ec != std::errc() || at != last) return std::nullopt;
  return row;
}

// What the diagnostics said of one socket: `answered` false when they could not be asked at all.
struct Asked {
  bool answered = false;
  std::optional<uid_t> uid;
};

// Asks the kernel for the one TCP socket whose local end is `local` and remote end `remote`.
Asked ask_diag(const sockaddr_in& local, const sockaddr_in& remote) {
  fd::Owned link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!link) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return {};
  }
  // The kernel answers while it takes the request: the reply is there once sendto returns.
  alignas(nlmsghdr) std::array<std::uint8_t, 8192> reply;
  ssize_t n;
  do {
    n = ::recv(link.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  return {true, owner_in_diag_reply(std::span(reply.data(), static_cast<std::size_t>(n)))};
}

// 0: not known yet; 1: the diagnostics answer; -1: they are missing here, the table is read instead.
std::atomic<int> g_diag{0};

}  // namespace

void for_each_row(std::string_view table, const std::function<bool(const Row&)>& each) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (auto row = parse_row(line); row && !each(*row)) return;
  }
}

std::optional<uid_t> owner_in_table(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote) {
  std::optional<uid_t> owner;
  for_each_row(table, [&](const Row& row) {
    if (row.local_address != local.sin_addr.s_addr || row.local_port != ntohs(local.sin_port) ||
        row.remote_address != remote.sin_addr.s_addr || row.remote_port != ntohs(remote.sin_port) ||
        row.uid > static_cast<uid_t>(-1)) {
      return true;
    }
    owner = static_cast<uid_t>(row.uid);
    return false;
  });
  return owner;
}

std::optional<uid_t> owner_in_diag_reply(std::span<const std::uint8_t> reply) {
  nlmsghdr header;
  if (reply.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, reply.data(), sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > reply.size() ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg found;
  std::memcpy(&found, reply.data() + NLMSG_HDRLEN, sizeof found);
  if (found.idiag_family != AF_INET) return std::nullopt;
  return static_cast<uid_t>(found.idiag_uid);
}

std::optional<uid_t> tcp_peer_uid(int fd) {
  sockaddr_in ours{};
  sockaddr_in peer{};
  socklen_t size = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0 || size != sizeof ours ||
      ours.sin_family != AF_INET) {
    return std::nullopt;
  }
  size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || size != sizeof peer ||
      peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  if (g_diag.load() >= 0) {
    const Asked asked = ask_diag(peer, ours);
    if (asked.uid) {
      g_diag = 1;
      return asked.uid;
    }
    if (g_diag.load() == 1) return std::nullopt;  // they answer: the peer has gone
    // Not known yet whether they answer here: they must know our own end of the connection.
    if (asked.answered && ask_diag(ours, peer).uid) {
      g_diag = 1;
      return std::nullopt;
    }
    g_diag = -1;
  }
  std::string table;
  if (files::read_file("/proc/net/tcp", table, files::Links::Follow) != files::Status::Read) return std::nullopt;
  return owner_in_table(table, peer, ours);
}

}  // namespace corvane::socket_owner
