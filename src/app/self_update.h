// The updater's routines that talk to the network and the file system: the release manifest and its
// reading, version numbers, the installer's download into a private folder with its size and
// SHA-256 check, and the opening of the installer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/result.h"

namespace corvane::shell {
class Shell;
}

namespace corvane::self_update {

// Paths on the product's web site.
inline constexpr std::string_view kManifestPath = "/releases/desktop-latest.json";
inline constexpr std::string_view kInstallerPrefix = "/downloads/desktop/";
inline constexpr std::string_view kDownloadPagePath = "/download";

inline constexpr std::size_t kManifestMaxBytes = 65536;
inline constexpr std::uint64_t kInstallerMaxBytes = 419430400;  // 400 MiB
inline constexpr std::size_t kFilenameMaxChars = 120;
inline constexpr std::string_view kFolderPrefix = "corvane-update-";

// The product's web site as this build knows it. The manifest never supplies a host: the manifest
// and the installer are always fetched from `origin`.
struct Site {
  std::string origin;    // "https://" and the host (a port allowed), no path
  std::string platform;  // the manifest's platform key for this build's installer

  // The origin without its scheme, as the texts shown to the user name the site.
  std::string domain() const;
};

// The site this build is made for (origins.h).
Site default_site();

// The release found in the manifest.
struct Release {
  std::string version;   // the manifest's "version", unchanged
  std::string current;   // the running program's version handed to check/parse
  std::string filename;  // the installer's file name
  std::string sha256;    // 64 lowercase hexadecimal digits
  std::string url;       // the installer's path on the site
  std::uint64_t bytes = 0;  // the installer's exact size
  bool newer = false;       // newer(version, current)

  bool operator==(const Release&) const = default;
};

using Numbers = std::array<std::uint64_t, 3>;

// Major, minor and patch of a version text: surrounding Unicode white space removed, split at ".",
// each part an optional "+" then decimal digits fitting 64 bits; exactly three parts, else none.
std::optional<Numbers> numbers(std::string_view text);

// True when both texts are versions and the candidate's numbers are the larger, compared in order.
bool newer(std::string_view candidate, std::string_view current);

// Whether a manifest's installer file name is acceptable: 1 to 120 of ASCII letters, digits, ".",
// "_" and "-", and neither "." nor "..".
bool valid_filename(std::string_view name);

// Reads a release manifest (at most kManifestMaxBytes) for the installer listed under `platform`.
// Failures: "invalid" (too long, not JSON, a bad "version", or the first element for the platform
// breaks a rule) and "no_installer" (no "platforms" array, or no element for the platform).
Result<Release> parse(std::string_view manifest, std::string_view current, std::string_view platform);

// Fetches the site's manifest with /usr/bin/curl (HTTPS only, TLS 1.2 or later, 20 s for the
// transfer, 25 s for the tool) and reads it. Failures: "unavailable" (nothing fetched) and those
// of parse.
Result<Release> check(const Site& site, std::string_view current);

// The user's temporary folder: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_root();

// Downloads the release's installer from the site into a new folder "corvane-update-<24 hex>"
// (mode 0700) under `temp_root`, and checks its size and SHA-256 against the release. Gives the
// installer's path. Failures: "unavailable" (the folder could not be made), "download_failed"
// (the tool failed, the file could not be read), "integrity" (size or digest differ; the file is
// then deleted). The folder is never removed.
Result<std::filesystem::path> download(const Site& site, const Release& release,
                                       const std::filesystem::path& temp_root = self_update::temp_root());

// The size and SHA-256 digest (64 lowercase hexadecimal digits) of a regular file, read in chunks.
using FileDigest = digest::FileDigest;
// None when the file cannot be opened (a link is not followed), is not a regular file, or a read
// fails.
std::optional<FileDigest> sha256_file(const std::filesystem::path& path);

// Hands the installer to the desktop's opener and returns at once. "unavailable" when the opener
// could not be started.
Status launch(shell::Shell& shell, const std::filesystem::path& installer);

}  // namespace corvane::self_update
