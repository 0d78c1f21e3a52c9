// SHA-256 of a whole file, read through a descriptor in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::digest {

// What a file's reading through SHA-256 gave: the bytes read and the digest as 64 lowercase
// hexadecimal digits.
struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Reads `fd` from its current position to its end through SHA-256, `chunk` bytes at a time from
// one zero-filled buffer. None when a read fails.
std::optional<FileDigest> sha256_fd(int fd, std::size_t chunk);

}  // namespace corvane::digest
