#include "settings/data_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"

namespace corvane::data_files {

namespace {

// files::write_private names its temporary file after 12 random bytes in hexadecimal.
constexpr std::size_t kTempHexDigits = 24;
constexpr std::string_view kTempSuffix = ".tmp";

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file, std::int64_t now,
                                               std::error_code& error) {
  error.clear();
  std::filesystem::path aside = file;
  aside += ".unreadable-" + std::to_string(now);
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::fprintf(stderr, "corvane: %s could not be read; it was moved to %s\n", file.c_str(), aside.c_str());
  return aside;
}

bool is_temp_name(std::string_view name) {
  // "." + at least one character + "." + the digits + ".tmp"
  if (name.size() < 3 + kTempHexDigits + kTempSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kTempSuffix)) return false;
  const std::string_view digits = name.substr(name.size() - kTempSuffix.size() - kTempHexDigits, kTempHexDigits);
  for (char c : digits) {
    if (!lower_hex(c)) return false;
  }
  return name[name.size() - kTempSuffix.size() - kTempHexDigits - 1] == '.';
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder) {
  fd::Owned dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::vector<std::string> names;
  {
    // The listing reads its own descriptor, so that `dir` stays for the removals.
    fd::Owned listing(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return 0;
    DIR* d = ::fdopendir(listing.get());
    if (d == nullptr) return 0;
    listing.release();
    while (const dirent* entry = ::readdir(d)) {
      if (is_temp_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    // Looked at without following a link; a link swapped in afterwards is removed as a link, and
    // what it points to is never touched.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace corvane::data_files
