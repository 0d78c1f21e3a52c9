// Which browser extensions the program trusts, and the native-messaging host manifests through which
// the browsers start the desktop program as their host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::browser_link {

// The product's own store extension.
inline constexpr std::string_view kStoreId = "pgnonnhddhodkoafpnmelpjagohjkmfo";
// Further ids fixed at build time, separated by ","; the product has none. A test build passes its
// own list where it calls `allowed_ids`.
inline constexpr std::string_view kBuildIds = "";

inline constexpr std::string_view kHostName = "com.tarnwick.corvane";
inline constexpr std::string_view kManifestFile = "com.tarnwick.corvane.json";
inline constexpr std::string_view kDescription = "Corvane desktop: unlock the Corvane browser extension";

// The store id, the build-time ids (each trimmed of white space) and the policy's ids (exactly as
// given), keeping only valid extension ids, sorted by bytes, without repeats. Never empty.
std::vector<std::string> allowed_ids(const std::vector<std::string>& policy_ids, std::string_view build_ids = kBuildIds);

// The "NativeMessagingHosts" folder of each browser whose own data folder exists, in this order:
// google-chrome, chromium, microsoft-edge, BraveSoftware/Brave-Browser, each in $XDG_CONFIG_HOME
// (else ~/.config). Empty without an absolute HOME or XDG_CONFIG_HOME.
std::vector<std::filesystem::path> host_dirs();

// The manifest's bytes: pretty JSON with a two-space indent, keys sorted, no trailing newline.
std::string manifest(const std::vector<std::string>& ids, std::string_view executable);

// The path of the running executable: none when it cannot be read, is not UTF-8, or no longer
// names the file this process runs (removed or replaced since), so that no manifest points the
// browsers at another program.
std::optional<std::string> running_executable();
// The same for the process whose /proc/<pid>/exe link is `exe_link`.
std::optional<std::string> executable_path(const std::filesystem::path& exe_link);

// Writes the manifest for `ids`, naming the running executable, into every folder of host_dirs.
// Fails with "browser_link_unavailable" only when the executable's path is unknown; a folder that
// cannot be written is skipped.
Status register_host(const std::vector<std::string>& ids);

namespace platform {
// Creates each folder of host_dirs with its missing parents and replaces its manifest with `bytes`
// (default permissions). Failures are skipped, folder by folder.
void register_manifest(std::string_view bytes);
}  // namespace platform

}  // namespace corvane::browser_link
