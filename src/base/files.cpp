#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace corvane::files {

namespace {

template <class String>
bool read_into(int fd, String& out, std::size_t max) {
  std::array<char, 16384> buffer;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (static_cast<std::size_t>(n) > max - std::min(max, out.size())) {
      ok = false;
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  secret::wipe(buffer.data(), buffer.size());
  return ok;
}

template <class String>
Status read_whole(const std::filesystem::path& path, String& out, Links links, std::size_t max) {
  out.clear();
  struct stat st {};
  const fd::Owned file = open_regular(path, links, &st);
  if (!file) return errno == ENOENT ? Status::Missing : Status::Unreadable;
  if (static_cast<std::uint64_t>(st.st_size) > max) return Status::Unreadable;
  out.reserve(static_cast<std::size_t>(st.st_size));
  return read_into(file.get(), out, max) ? Status::Read : Status::Unreadable;
}

}  // namespace

fd::Owned open_regular(const std::filesystem::path& path, Links links, struct stat* st) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  fd::Owned file(::open(path.c_str(), flags));
  if (!file) return file;
  struct stat own {};
  struct stat& status = st != nullptr ? *st : own;
  if (::fstat(file.get(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return {};
  }
  return file;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool read_all(int fd, std::string& out, std::size_t max) { return read_into(fd, out, max); }
bool read_all(int fd, secret::String& out, std::size_t max) { return read_into(fd, out, max); }

Status read_file(const std::filesystem::path& path, std::string& out, Links links, std::size_t max) {
  return read_whole(path, out, links, max);
}
Status read_file(const std::filesystem::path& path, secret::String& out, Links links, std::size_t max) {
  return read_whole(path, out, links, max);
}

}  // namespace corvane::files
