/*
 * Hashes what remains to be read from a descriptor, feeding each chunk to OpenSSL as it arrives,
 * so memory use depends on the chunk size and not on the file's length.
 */
#include "base/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "base/text.h"

namespace corvane::digest {

std::optional<FileDigest> sha256_fd(int fd, std::size_t chunk) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A zero-length read would return 0 and look like the end of the file, so a chunk of 0 becomes
  // 1.
  std::vector<unsigned char> buffer(chunk == 0 ? 1 : chunk);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data came; nothing is lost by retrying.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    out.bytes += static_cast<std::uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return std::nullopt;
  out.sha256 = text::hex(std::span<const std::uint8_t>(md, md_len));
  return out;
}

}  // namespace corvane::digest
