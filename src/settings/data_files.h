// The program's own files in its data folder: how much of one it reads, how a file it cannot read
// is kept from being written over, and the temporary files of writes that a crash cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace corvane::data_files {

// The largest settings, baseline or session file the program reads; a larger one is unreadable.
// Each holds a few kilobytes: a file of hundreds of megabytes is not ours, and reading it whole
// would cost seconds and that much memory at every start.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// Moves `file` to "<file>.unreadable-<now>", never replacing anything there, and says so on
// standard error. The new path; none when nothing was moved, with `error` telling why
// (no_such_file_or_directory: nothing is left to protect; file_exists: the name is taken).
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file, std::int64_t now,
                                               std::error_code& error);

// Whether `name` is the name that files::write_private gives its temporary file: "." + the target's
// name + "." + 24 lowercase hexadecimal digits + ".tmp".
bool is_temp_name(std::string_view name);

// Removes from `folder` the temporary files of writes that never finished: regular files whose
// names is_temp_name accepts; a link or anything else under such a name stays. Run at start, before
// anything of the program writes there. The number removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace corvane::data_files
