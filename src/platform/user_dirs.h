// The user's standard folders (Desktop, Downloads, ...) as the desktop's user-dirs.dirs file names
// them. Read afresh at every use: the user may move or rename a folder while the program runs, and a
// cached answer would go on pointing at the old place.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::platform {

// The largest user-dirs.dirs read; a larger file is not a list of a dozen folders.
inline constexpr std::size_t kUserDirsMaxBytes = 64u << 10;

// The folder that the text of a user-dirs.dirs file gives for XDG_<name>_DIR (`name` such as
// "DESKTOP"). A line is `XDG_<name>_DIR="<value>"`, white space allowed before the name; the value
// is "$HOME", "$HOME/<path>" (under `home`) or an absolute path, with "\" escaping the character
// after it. Comment lines, other names and values of any other form are passed over; when several
// lines name the folder, the last one that is well formed counts. None when no line gives it.
std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view name,
                                                    const std::filesystem::path& home);

// The user-dirs.dirs file: in $XDG_CONFIG_HOME when that is an absolute path, else in
// `home`/.config.
std::filesystem::path user_dirs_file(const std::filesystem::path& home);

// The folder the user-dirs.dirs file names for `name` now, else `home`/`fallback`. The file is read
// as a regular file only (a FIFO in its place is not waited on), at most kUserDirsMaxBytes. A named
// folder counts only when it lies below `home` once links, "." and ".." are resolved (a part that
// does not exist is taken as written): one elsewhere, or reached through a link that leaves home,
// is not the user's to scan, and `home` itself is how the desktop marks a folder as unused; either
// way `home`/`fallback` is given.
std::filesystem::path user_dir(std::string_view name, std::string_view fallback, const std::filesystem::path& home);

// Whether `dir` lies below `home` (not `home` itself) once both are resolved as user_dir resolves
// them. False when either cannot be resolved.
bool below_home(const std::filesystem::path& dir, const std::filesystem::path& home);

}  // namespace corvane::platform
