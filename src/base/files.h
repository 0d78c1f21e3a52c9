// Reading files safely: a FIFO or device in a file's place is refused rather than waited on, and a
// link is refused where the caller says so. The program's own private writes are util::write_private.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "base/secret.h"

namespace corvane::files {

enum class Links {
  Follow,  // a link to a regular file is read (our own files, whose folder we own)
  Refuse,  // a link in the file's place is refused (files that other programs can swap)
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Opens `path` for reading when it is a regular file: close-on-exec and non-blocking, so opening a
// FIFO never waits for a writer. `st` receives its status. An empty owner otherwise; errno then
// tells why (ENOENT: nothing there).
fd::Owned open_regular(const std::filesystem::path& path, Links links, struct stat* st = nullptr);

// Reads `fd` to its end, appending to `out`. False on a read error or once more than `max` bytes
// arrived (then `out` holds what was read so far). The read buffer is wiped.
bool read_all(int fd, std::string& out, std::size_t max = kNoLimit);
bool read_all(int fd, secret::String& out, std::size_t max = kNoLimit);

// Writes every byte of `bytes` to `fd`, continuing short writes; the error of the write that failed.
std::error_code write_all(int fd, std::string_view bytes);

enum class Status { Read, Missing, Unreadable };

// open_regular, then read_all into `out` (cleared first). Missing only when nothing is at the path.
Status read_file(const std::filesystem::path& path, std::string& out, Links links, std::size_t max = kNoLimit);
Status read_file(const std::filesystem::path& path, secret::String& out, Links links, std::size_t max = kNoLimit);

}  // namespace corvane::files
