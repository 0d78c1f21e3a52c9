#include "base/secret.h"

#include <string.h>

namespace corvane::secret {

void wipe(void* p, std::size_t n) noexcept {
  // explicit_bzero is never optimised away, like OPENSSL_cleanse, and needs no libcrypto: `cvn`
  // wipes its buffers too and should not load a cryptography library for it.
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

}  // namespace corvane::secret
