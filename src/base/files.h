// Reading files safely: a FIFO or device in a file's place is refused rather than waited on, and a
// link is refused where the caller says so; the program's own private writes; folders in HOME.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Writes `bytes` to `target` privately and atomically: missing folders are created with mode 0700
// (existing ones keep theirs), the bytes go to a new temporary file ".<name>.<24 hex digits>.tmp"
// of mode 0600 beside the target, are flushed to the device, and the file is renamed over the
// target; the folder is flushed after the rename. On failure the target keeps its old content and
// the temporary file is removed. Returns the error of the step that failed, or no_file_name() for
// a path without a file name ("", "/", "x/..").
std::error_code write_private(const std::filesystem::path& target, std::string_view bytes);

// The error for a path without a file name: message "no file name"; it compares equal to
// std::errc::invalid_argument.
std::error_code no_file_name();

// The first `base`/name, in the order given, that is an existing folder (a link to one counts).
std::optional<std::filesystem::path> first_dir(const std::filesystem::path& base,
                                               const std::vector<std::string>& names);

// The canonical form of `path` when it lies in the user's home folder (HOME, which must be an
// absolute path), the home folder itself included; none otherwise, or when either does not exist.
std::optional<std::filesystem::path> in_home(const std::filesystem::path& path);

}  // namespace corvane::files
