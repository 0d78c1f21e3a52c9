// The floor for a `cvn read` round trip: a new process that connects to a Unix socket, sends one frame
// of a given size and reads one frame back, with nothing else. Linked as cvn is.
//   bare_client SOCKET REQUEST_BYTES
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  static char buffer[1 << 16];
  if (size + 4 > sizeof buffer) return 2;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  buffer[0] = static_cast<char>(size >> 24);
  buffer[1] = static_cast<char>(size >> 16);
  buffer[2] = static_cast<char>(size >> 8);
  buffer[3] = static_cast<char>(size);
  std::memset(buffer + 4, 'x', size);
  if (!send_all(fd, buffer, size + 4) || !read_exact(fd, buffer, 4)) return 1;
  const std::size_t reply = (static_cast<unsigned char>(buffer[0]) << 24) | (static_cast<unsigned char>(buffer[1]) << 16) |
                            (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
  if (reply > sizeof buffer || !read_exact(fd, buffer, reply)) return 1;
  ::close(fd);
  return 0;
}
