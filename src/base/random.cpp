/*
 * Draws bytes from getrandom() straight into the caller's buffer; a token takes them through a
 * wiping buffer on the way to text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/secret.h"
#include "base/text.h"

namespace corvane::random {

void fill(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "corvane: the system's random source failed (errno %d)\n", errno);
      std::abort();
    }
    // getrandom() may return fewer bytes than asked, so the loop goes on behind the filled part.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string token(std::size_t n) {
  secret::Bytes bytes(n);  // wiped when released
  fill(bytes.data(), n);
  return text::hex(bytes);
}

}  // namespace corvane::random
