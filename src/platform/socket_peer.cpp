#include "platform/socket_peer.h"

#include <dirent.h>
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

// Whether the descriptor `name` of the process whose fdinfo folder is `dir` closes on exec; none when
// its "flags:" line cannot be read.
std::optional<bool> closes_on_exec(int dir, const char* name) {
  std::array<char, 512> info;
  const ssize_t n = read_small(dir, name, info.data(), info.size());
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

std::optional<std::uint64_t> unix_peer_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino > UINT32_MAX) return std::nullopt;
  const fd::Owned diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;

  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = static_cast<std::uint32_t>(st.st_ino);
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = ~0u;  // no cookie: look the socket up by its inode alone
  message.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) std::array<char, 1024> answer;
  ssize_t n;
  do {
    n = ::recv(diag.get(), answer.data(), answer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
  int left = static_cast<int>(n);
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return std::nullopt;
    const auto* reply = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (reply->udiag_ino != st.st_ino) continue;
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

Holding socket_holding(pid_t pid, std::uint64_t inode) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const fd::Owned fds(::open((proc + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const fd::Owned infos(::open((proc + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds || !infos) return Holding::Unknown;
  const int listing = ::dup(fds.get());  // closedir closes it
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return Holding::Unknown;
  }
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  Holding holding = Holding::None;
  std::array<char, 64> link;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fds.get(), entry->d_name, link.data(), link.size());
    if (n < 0 || std::string_view(link.data(), static_cast<std::size_t>(n)) != target) continue;
    const auto cloexec = closes_on_exec(infos.get(), entry->d_name);
    if (!cloexec) {
      holding = Holding::Unknown;
      break;
    }
    if (!*cloexec) {
      holding = Holding::Inheritable;
      break;
    }
    holding = Holding::Private;
  }
  ::closedir(dir);
  return holding;
}

}  // namespace corvane::platform
