// Stand-ins for util::write_private and util::printable, with their contracts, used until the shared
// utilities module is available; then this file goes and the callers include util.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace corvane::util {
namespace {

// Writes `bytes` to `path` privately and atomically: missing folders are created with mode 0700,
// the bytes go to a new temporary file of mode 0600 beside the target, which is flushed and renamed
// over it. Answers the error of the step that failed (then the target is unchanged), or no error.
[[maybe_unused]] std::error_code write_private(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  // Create each missing folder with mode 0700; existing folders stay as they are.
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  unsigned char random[12];
  if (RAND_bytes(random, sizeof random) != 1) return std::make_error_code(std::errc::io_error);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : random) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  OPENSSL_cleanse(random, sizeof random);
  const fs::path tmp = folder / ("." + name.string() + "." + token + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::error_code(err, std::generic_category());
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return {err, std::generic_category()};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return {err, std::generic_category()};
  }
  return ec;
}

// The text without control characters (U+0000..U+001F, U+007F..U+009F), cut after `max` kept
// characters. The text is valid UTF-8.
[[maybe_unused]] std::string printable(std::string_view s, std::size_t max) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < max;) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    const std::size_t n = std::min(len, s.size() - i);
    bool control = b <= 0x1F || b == 0x7F;
    if (n == 2 && b == 0xC2) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      control = c >= 0x80 && c <= 0x9F;
    }
    if (!control) {
      out.append(s.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

}  // namespace
}  // namespace corvane::util
