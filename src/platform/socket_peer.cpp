#include "platform/socket_peer.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::platform {

namespace {

// Reads what fits of a small /proc file; -1 on failure.
ssize_t read_small(int dir, const char* name, char* buffer, std::size_t size) {
  const fd::Owned file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return -1;
  ssize_t n;
  do {
    n = ::read(file.get(), buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Whether the descriptor `name` of the process whose fd folder is `fds` closes on exec; none when its
// "flags:" line cannot be read. Its fdinfo file is reached through the fd folder itself, so that it is
// the same process's, with no folder of its own to open.
std::optional<bool> closes_on_exec(int fds, const char* name) {
  char relative[32];
  const int size = std::snprintf(relative, sizeof relative, "../fdinfo/%s", name);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof relative) return std::nullopt;
  std::array<char, 512> info;
  const ssize_t n = read_small(fds, relative, info.data(), info.size());
  if (n <= 0) return std::nullopt;
  const std::string_view text(info.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kFlags = "\nflags:\t";
  const std::size_t at = text.find(kFlags);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = text.data() + at + kFlags.size();
  unsigned long flags = 0;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), flags, 8);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return (flags & O_CLOEXEC) != 0;
}

}  // namespace

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  fd::Owned pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by nature
  if (!pidfd) return std::nullopt;
  return PinnedProcess(pid, std::move(pidfd));
}

bool PinnedProcess::alive() const {
  // A pidfd turns readable once its process has ended.
  pollfd p{pidfd_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

namespace {

// The socket-diagnostics socket of the calling thread, opened on first use and kept: the check of a
// connection then costs one request and its answer, not a socket of its own. Closed when the thread
// ends; the caller drops it after any failed exchange, so that an answer left over from it is never
// read as the answer to a later request.
fd::Owned& diag_socket() {
  thread_local fd::Owned diag;
  if (!diag) diag = fd::Owned(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return diag;
}

// One exchange with the kernel's socket diagnostics: the peer's inode of our socket `inode`.
std::optional<std::uint64_t> ask_peer_inode(int diag, std::uint32_t inode, std::uint32_t sequence, bool& broken) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = inode;
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = ~0u;  // no cookie: look the socket up by its inode alone
  message.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    broken = true;
    return std::nullopt;
  }

  alignas(nlmsghdr) std::array<char, 1024> answer;
  ssize_t n;
  do {
    n = ::recv(diag, answer.data(), answer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    broken = true;
    return std::nullopt;
  }
  auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
  int left = static_cast<int>(n);
  if (!NLMSG_OK(header, left) || header->nlmsg_seq != sequence) {
    broken = true;  // not the answer to this request: the socket is out of step
    return std::nullopt;
  }
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return std::nullopt;
    const auto* reply = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (reply->udiag_ino != inode) continue;
    int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *reply));
    for (auto* a = reinterpret_cast<const rtattr*>(reply + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
      if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
        std::uint32_t peer = 0;
        std::memcpy(&peer, RTA_DATA(a), sizeof peer);
        if (peer == 0) return std::nullopt;
        return peer;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> unix_peer_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino > UINT32_MAX) return std::nullopt;
  fd::Owned& diag = diag_socket();
  if (!diag) return std::nullopt;
  thread_local std::uint32_t sequence = 0;
  bool broken = false;
  const auto peer = ask_peer_inode(diag.get(), static_cast<std::uint32_t>(st.st_ino), ++sequence, broken);
  if (broken) diag.reset();
  return peer;
}

Holding socket_holding(pid_t pid, std::uint64_t inode) {
  // Paths and the link text are put together on the stack: this runs for every new connection
  // whose request a remembered approval would sign.
  char path[32];
  const int path_size = std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  if (pid <= 0 || path_size <= 0 || static_cast<std::size_t>(path_size) >= sizeof path) return Holding::Unknown;
  const fd::Owned fds(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return Holding::Unknown;
  char target[32];
  const int target_size = std::snprintf(target, sizeof target, "socket:[%llu]", static_cast<unsigned long long>(inode));
  if (target_size <= 0 || static_cast<std::size_t>(target_size) >= sizeof target) return Holding::Unknown;
  const std::string_view wanted(target, static_cast<std::size_t>(target_size));

  Holding holding = Holding::None;
  alignas(8) std::array<char, 4096> entries;
  std::array<char, 64> link;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fds.get(), entries.data(), entries.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Holding::Unknown;
    if (got == 0) return holding;
    for (long at = 0; at < got;) {
      // The layout of struct linux_dirent64: inode, offset, record length, type, name.
      std::uint16_t length = 0;
      std::memcpy(&length, entries.data() + at + 16, sizeof length);
      if (length == 0) return Holding::Unknown;
      const char* name = entries.data() + at + 19;
      at += length;
      if (name[0] == '.') continue;
      const ssize_t n = ::readlinkat(fds.get(), name, link.data(), link.size());
      if (n < 0 || std::string_view(link.data(), static_cast<std::size_t>(n)) != wanted) continue;
      const auto cloexec = closes_on_exec(fds.get(), name);
      if (!cloexec) return Holding::Unknown;
      if (!*cloexec) return Holding::Inheritable;
      holding = Holding::Private;
    }
  }
}

}  // namespace corvane::platform
