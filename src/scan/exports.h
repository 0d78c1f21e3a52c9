// The file-level checks of the secret scan besides its line rules (reading a file as text within
// the scan's limits, files named like password lists, password exports, OpenSSH keys without a
// passphrase) and the three actions on a finding: pulling the secret back out, reading a whole
// export, moving the file to the Trash. The commands decide whether an action is allowed; these
// only do the work. Stateless; any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace corvane::sprawl {

inline constexpr std::uint64_t kMaxFileBytes = 2'097'152;  // 2 MiB: larger files are never read
inline constexpr std::size_t kBinaryWindow = 8192;         // a NUL byte among these makes a file binary

// Whether a file's content is not on the disk (a cloud placeholder that reading would download).
// Linux has no such flag, so the platform check always answers false; tests put their own in to
// reach what the scan does with such files.
using DatalessCheck = std::function<bool(const std::string& path, const struct stat& status)>;
bool dataless(const struct stat& status);

// The file's text: none when it is not a regular file (a link in its place is not followed, a FIFO
// is not waited on), is larger than 2 MiB, is dataless, cannot be read, or holds a NUL byte among
// its first 8,192 bytes. Invalid UTF-8 becomes U+FFFD.
std::optional<secret::String> read_text(const std::filesystem::path& path, const DatalessCheck& is_dataless = {});

// read_text for the file scan, which reads many files: the file `name` in the open folder `folder`
// (or AT_FDCWD and a path), whose path for the dataless check is `path`; the text goes to `out`
// (whose buffer is wiped and reused) and `status` receives the status of the descriptor that was
// read. False where read_text gives none.
bool load_text(int folder, const char* name, const std::string& path, secret::String& out, struct stat& status,
               const DatalessCheck& is_dataless);

// A file whose stem names passwords or logins and whose extension is a document's, such as
// "My Passwords.txt" or "logins.csv".
bool named_like_passwords(const std::filesystem::path& path);
bool named_like_passwords_name(std::string_view file_name);

// A browser's or password manager's export: a ".csv" file whose first line (its header) names a
// password, a web address and a user name.
bool password_export(const std::filesystem::path& path, std::string_view first_line);

// Whether the first OpenSSH private key in `text` is stored without a passphrase: its body names
// the cipher "none".
bool unprotected_ssh_key(std::string_view text);

// The secret that rule `rule` finds on line `line` (from 1) of the file as it is now, or for
// "private_key" the first unencrypted private-key block of the file with a trailing "\n". None when
// the file cannot be read, the rule is not a secret rule, the line is missing or no longer matches,
// or the key block is not complete.
std::optional<secret::String> extract(const std::filesystem::path& path, std::uint64_t line, std::string_view rule);

// The whole text of a password export; none when the file is no export or cannot be read.
std::optional<secret::String> read_export(const std::filesystem::path& path);

// Moves a regular file to the user's Trash when its canonical path lies inside one of `allowed`
// (canonical folders, compared component by component). Fails with "not_found" (no such path),
// "not_allowed" (outside every folder, or not a regular file) or "trash_failed"; a failure changes
// nothing.
Status trash(const std::filesystem::path& path, const std::vector<std::filesystem::path>& allowed);

// Whether `path` is `folder` or lies below it, compared by whole components.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace corvane::sprawl
