/*
 * Tells the installed browsers how to start this program as their native-messaging host.
 * allowed_ids settles which extensions may connect, and register_host puts them with the running
 * program's path into one JSON manifest. That same text is then written into the host folder of
 * each browser whose data folder exists. Finding the program's path can fail the registration;
 * writing is best effort for each browser.
 */
#include "browser/manifests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "browser/browser_link.h"

namespace corvane::browser_link {

namespace {

namespace fs = std::filesystem;

// The browsers' own data folders under the configuration folder, in the order they are written.
constexpr std::string_view kBrowserFolders[] = {
    "google-chrome",
    "chromium",
    "microsoft-edge",
    "BraveSoftware/Brave-Browser",
};

// Relative or empty values are passed over, so the result is an absolute path or none. With only
// HOME=/home/u set, it is /home/u/.config.
std::optional<fs::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home) / ".config";
  return std::nullopt;
}

// Replaces `target` with `bytes` in one step: a browser never reads half a manifest, and a link in
// the manifest's place is replaced, not followed.
void replace_file(const fs::path& target, std::string_view bytes) {
  // The temporary file sits beside the target because a rename is one step only within a file
  // system.
  fs::path temporary = target;
  temporary += ".tmp-" + std::to_string(::getpid());
  // O_EXCL refuses a name already in use; the old manifest then stays as it is.
  fd::Owned file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return;
  // The close is checked too, since a write error may show up only there; the rename needs both to
  // succeed.
  const bool written = !files::write_all(file.get(), bytes) && file.close();
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

std::vector<std::string> allowed_ids(const std::vector<std::string>& policy_ids, std::string_view build_ids) {
  std::vector<std::string> candidates{std::string(kStoreId)};
  // Cuts at commas and trims: "a, b" gives "a" and "b". A trailing comma adds nothing.
  while (!build_ids.empty()) {
    const std::size_t comma = build_ids.find(',');
    candidates.emplace_back(text::trim(build_ids.substr(0, comma)));
    build_ids = comma == std::string_view::npos ? std::string_view() : build_ids.substr(comma + 1);
  }
  candidates.insert(candidates.end(), policy_ids.begin(), policy_ids.end());
  std::vector<std::string> ids;
  for (auto& id : candidates) {
    if (valid_extension_id(id)) ids.push_back(std::move(id));
  }
  // unique drops only neighbouring duplicates, so the sort must come first. It also makes the
  // result independent of the order of the sources.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<fs::path> host_dirs() {
  std::vector<fs::path> dirs;
  const auto base = config_home();
  if (!base) return dirs;
  for (std::string_view folder : kBrowserFolders) {
    const fs::path data = *base / folder;
    std::error_code ec;
    // This folder need not exist yet; register_manifest creates it.
    if (fs::is_directory(data, ec)) dirs.push_back(data / "NativeMessagingHosts");
  }
  return dirs;
}

std::string manifest(const std::vector<std::string>& ids, std::string_view executable) {
  json::Ordered origins = json::Ordered::array();
  // Browsers expect an origin with its closing slash.
  for (const auto& id : ids) origins.push_back(std::string(kOriginPrefix) + id + "/");
  json::Ordered m = json::Ordered::object();
  m["allowed_origins"] = std::move(origins);
  m["description"] = std::string(kDescription);
  m["name"] = std::string(kHostName);
  m["path"] = std::string(executable);
  m["type"] = "stdio";
  return json::pretty(m);
}

std::optional<std::string> running_executable() { return executable_path("/proc/self/exe"); }

std::optional<std::string> executable_path(const fs::path& exe_link) {
  std::error_code ec;
  const fs::path path = fs::read_symlink(exe_link, ec);
  // The path goes into JSON, which must be valid UTF-8.
  if (ec || path.empty() || !text::valid(path.native())) return std::nullopt;
  // The link names a path; the file there must still be the one the process was started from.
  struct stat named {}, running {};
  // Following the link reaches the running file even after its name was given to another one, as
  // in an update; the named path then leads elsewhere or nowhere.
  if (::stat(path.c_str(), &named) != 0 || ::stat(exe_link.c_str(), &running) != 0) return std::nullopt;
  // Inode numbers are unique only within one device, so both are compared.
  if (named.st_dev != running.st_dev || named.st_ino != running.st_ino) return std::nullopt;
  return path.native();
}

Status register_host(const std::vector<std::string>& ids) {
  const auto executable = running_executable();
  // Comes before any write, so a failure leaves existing manifests untouched.
  if (!executable) return Failure{"browser_link_unavailable"};
  platform::register_manifest(manifest(ids, *executable));
  return success();
}

namespace platform {

void register_manifest(std::string_view bytes) {
  for (const auto& dir : host_dirs()) {
    // If the folder cannot be made, opening the file in it fails as well and the loop goes on to
    // the next browser.
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    replace_file(dir / kManifestFile, bytes);
  }
}

}  // namespace platform

}  // namespace corvane::browser_link
