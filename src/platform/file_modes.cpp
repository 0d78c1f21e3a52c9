/*
 * Makes new files private through the umask, keeps the inherited one for later, and tightens
 * existing folders.
 */
#include "platform/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.h"

namespace corvane::platform {

namespace {

std::atomic<int> g_inherited{-1};

}  // namespace

void make_created_files_private() {
  const mode_t before = ::umask(077);
  int expected = -1;
  // Only the first call stores; a second would read back 077.
  g_inherited.compare_exchange_strong(expected, static_cast<int>(before));
}

std::optional<mode_t> inherited_umask() {
  const int saved = g_inherited.load();
  if (saved < 0) return std::nullopt;
  return static_cast<mode_t>(saved);
}

bool make_folder_private(const std::filesystem::path& folder) {
  // Check and chmod share one descriptor, so both concern the same folder.
  const fd::Owned dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return true;  // nothing there, a link, or not a folder
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return true;
  if ((st.st_mode & 077) == 0) return true;
  // Only owner bits survive: 0755 becomes 0700, 0550 becomes 0500.
  return ::fchmod(dir.get(), st.st_mode & 0700) == 0;
}

}  // namespace corvane::platform
