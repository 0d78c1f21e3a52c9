/*
 * Reads regular files with a size limit, replaces private files atomically and resolves folders
 * under HOME. Reads open the file, check its type on the descriptor and then collect it in chunks.
 * Writes go through a temporary file beside the target, and their order of write, flush, rename
 * and folder flush is what makes them survive a crash. Failures travel as errno or error codes, so
 * errno has to be picked up before another system call can change it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/random.h"

namespace corvane::files {

namespace {

// One body serves both plain and secret strings. Both ways out of the loop use break, so that the
// wipe of the stack buffer is reached.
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
    // The room left is max minus what `out` already holds, and std::min keeps that from wrapping.
    // With max 20000, a first read of 16384 leaves 3616; a next read of 4000 fails and is not
    // appended.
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
  // This only refuses early. The file may grow after fstat, or report size 0 as procfs files do,
  // so read_into enforces the limit again on the bytes that arrive.
  if (static_cast<std::uint64_t>(st.st_size) > max) return Status::Unreadable;
  out.reserve(static_cast<std::size_t>(st.st_size));
  return read_into(file.get(), out, max) ? Status::Read : Status::Unreadable;
}

constexpr std::size_t kTokenBytes = 12;

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Target {
  std::string folder;
  std::string name;
};

// The target's folder and file name. Trailing "/" and "." components do not count ("a/b/" and
// "a/b/." name "b"); "", "/", "." and a path ending in ".." have no file name.
std::optional<Target> split_target(std::string_view s) {
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.ends_with("/.")) {
      // Only the dot goes; the next pass strips the slash it leaves. "a/b/." becomes "a/b/", then
      // "a/b", giving folder "a" and name "b".
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : s.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // An empty folder part means the working folder for "x" but the root for "/x".
  if (folder.empty()) folder = slash == std::string_view::npos ? "." : "/";
  return Target{std::string(folder), std::string(name)};
}

// stat follows links, so a link to a folder passes as a folder.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `folder` and every missing folder above it with mode 0700; existing ones stay as they are.
std::error_code make_folders(const std::string& folder) {
  // The deepest folder is tried first and the recursion climbs only on ENOENT. If just "a" exists,
  // "a/b/c" fails, the call for "a/b" creates it, and the second mkdir then makes "c".
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST && is_directory(folder)) return {};
  if (err != ENOENT) return {err, std::generic_category()};
  std::string_view parent = folder;
  const auto slash = parent.rfind('/');
  if (slash == std::string_view::npos) return {err, std::generic_category()};
  parent = parent.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return {err, std::generic_category()};  // "/" itself is missing
  if (auto ec = make_folders(std::string(parent))) return ec;
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  // Another process may have created the folder since the first attempt; that counts as success.
  if (errno == EEXIST && is_directory(folder)) return {};
  return last_error();
}

std::error_code flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

class FilesCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.files"; }
  std::string message(int) const override { return "no file name"; }
  // Comparing an error code with a std::errc value goes through this mapping, which is how callers
  // can test for invalid_argument without knowing the category.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

}  // namespace

fd::Owned open_regular(const std::filesystem::path& path, Links links, struct stat* st) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  fd::Owned file(::open(path.c_str(), flags));
  if (!file) return file;
  struct stat own {};
  struct stat& status = st != nullptr ? *st : own;
  // The status comes from the open descriptor, not the path, so the file checked is the file read
  // even if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) {
    // fstat succeeded, so errno has to be set by hand for callers that read the reason there.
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
    // write may take only part of the bytes: if 10 are given and 4 are written, the loop goes on
    // with the last 6.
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

// ---- private writes ---------------------------------------------------------------------------

std::error_code no_file_name() {
  // An error_code keeps a pointer to its category, so the category must outlive the call. The
  // value is 1 because 0 would read as success.
  static const FilesCategory category;
  return {1, category};
}

std::error_code write_private(const std::filesystem::path& target, std::string_view bytes) {
  const auto parts = split_target(target.native());
  if (!parts) return no_file_name();
  if (auto ec = make_folders(parts->folder)) return ec;

  // The temporary file shares the target's folder because rename cannot cross file systems.
  const std::string temp = parts->folder + "/." + parts->name + "." + random::token(kTokenBytes) + ".tmp";
  fd::Owned file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return last_error();

  std::error_code ec = write_all(file.get(), bytes);
  // The data must reach the device before the rename; otherwise a crash could leave the target's
  // name on incomplete content.
  if (!ec) ec = flush(file.get());
  file.reset();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }

  // Make the rename itself durable. A file system that cannot flush folders says EINVAL.
  fd::Owned folder(::open(parts->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened is passed over, and `ec` is still clear at this point.
  if (folder) {
    ec = flush(folder.get());
    if (ec == std::errc::invalid_argument) ec.clear();
  }
  return ec;
}

std::optional<std::filesystem::path> first_dir(const std::filesystem::path& base,
                                               const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto path = base / name;
    std::error_code ec;
    // The error_code overload makes a missing or inaccessible path count as no folder instead of
    // throwing.
    if (std::filesystem::is_directory(path, ec)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> in_home(const std::filesystem::path& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::error_code ec;
  const auto canonical_home = std::filesystem::canonical(home, ec);
  if (ec) return std::nullopt;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  // Paths are compared by component, not by character: "/home/ab" does not lie in "/home/a",
  // though the text is a prefix. Both sides are canonical, so a link inside the home folder that
  // leads outside is refused. Reaching the end of the home path means every component of it
  // matched.
  const auto [h, p] = std::mismatch(canonical_home.begin(), canonical_home.end(), canonical.begin(), canonical.end());
  if (h != canonical_home.end()) return std::nullopt;
  return canonical;
}

}  // namespace corvane::files
