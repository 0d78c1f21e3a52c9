// The download guard: what arrived in the user's downloads folder lately (size, time, a digest of
// risky files, the addresses the download came from), and moving one of those files aside. It only
// lists, hashes and renames; the page decides what a file is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace corvane::downloads {

inline constexpr std::size_t kMaxFiles = 50;
// Larger risky files get no digest.
inline constexpr std::uint64_t kHashMaxBytes = 209'715'200;
inline constexpr std::size_t kHashChunk = 262'144;
// Addresses are cut after this many characters.
inline constexpr std::size_t kUrlMaxChars = 2048;
// A larger extended attribute is not an address of ours: it counts as absent.
inline constexpr std::size_t kAttrMaxBytes = 8192;
// Where the browsers and download tools record a download's addresses.
inline constexpr const char* kSourceAttr = "user.xdg.origin.url";
inline constexpr const char* kReferrerAttr = "user.xdg.referrer.url";

struct DownloadFile {
  std::string path;  // the folder joined with the name, as text (invalid UTF-8 replaced)
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> source_url;
  std::optional<std::string> referrer_url;

  // Keys path, name, size, modifiedMs, sha256, sourceUrl, referrerUrl; null for an absent value.
  json::Ordered to_json() const;
};
json::Ordered to_json(const std::vector<DownloadFile>& files);

// Called with a file's path just before it is hashed; tests change the file there.
using BeforeHash = std::function<void(const std::filesystem::path&)>;

// The regular files directly in `folder` modified after `since_ms` (links, folders, hidden names and
// unfinished downloads left out), newest first (equal times in the folder's order), at most
// kMaxFiles, each described. An unreadable folder gives an empty list.
std::vector<DownloadFile> recent(const std::filesystem::path& folder, std::uint64_t since_ms,
                                 const BeforeHash& before_hash = {});

// Whether the text after the name's last "." (ASCII lower-cased) is a risky extension; a name
// ending in "." or without one is not risky.
bool risky(std::string_view name);
// Whether the name's extension is one of a download still in progress.
bool unfinished(std::string_view name);

// The lowercase hexadecimal SHA-256 of a regular file (a link or a FIFO in its place is refused, not
// followed or waited on); none when it cannot be opened or read.
std::optional<std::string> hash(const std::filesystem::path& path);

// The addresses a download came from, as recorded in the file's extended attributes, uncleaned. Both
// absent for a path that is not UTF-8.
struct Source {
  std::optional<std::string> source;
  std::optional<std::string> referrer;
};
Source source(const std::filesystem::path& path);

// `text` without control characters, cut after kUrlMaxChars characters; none unless it then begins
// with "https://" or "http://".
std::optional<std::string> clean_url(std::string_view text);

// The canonical path of `path` when it names a regular file directly in `folder` (both resolved,
// links followed); none otherwise.
std::optional<std::filesystem::path> inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// The user's downloads folder as the desktop names it now (platform::user_dir); none without an
// absolute HOME.
std::optional<std::filesystem::path> folder();

// Renames the file `path` names directly in `folder` to "<name>.blocked", or "<name>.<n>.blocked"
// with n from 2 when that is taken, and answers the new path as text. Nothing that exists under a
// candidate name (even a dangling link, even one made during the call) is replaced.
// "not_found" unless inside() holds; "rename_failed" when the rename fails.
Result<std::string> quarantine(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace corvane::downloads
