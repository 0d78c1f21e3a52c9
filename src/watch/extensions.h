// The browser extensions installed for this user, read straight from the browsers' own profile files
// (the Chromium family's Preferences and extension folders, Firefox's extensions.json), and a cheap
// stamp over those files' metadata that tells the system watcher when to read them again.
//
// Linux places: the Chromium-family folders of endpoint::platform::browser_dirs, then vivaldi
// "vivaldi" and opera "opera" (whose folder is itself the profile) under the same base; Firefox
// profiles under $HOME/.mozilla/firefox. Flatpak and Snap installs are not looked at.
//
// Everything here only reads, keeps no state and never fails: what cannot be read is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::extensions {

// At most this many extensions per profile, and in all.
inline constexpr std::size_t kMaxExtensions = 2000;
// At most this many permissions per extension.
inline constexpr std::size_t kMaxPermissions = 30;

struct BrowserExtension {
  std::string browser;      // "chrome", "edge", "brave", "chromium", "vivaldi", "opera", "firefox"
  std::string profile;      // the profile folder's name
  std::string profileName;  // the profile's display name
  std::string id;           // ASCII lower case
  std::string name;
  std::string version;
  bool enabled = true;
  std::string source;  // "store", "unpacked", "policy", "external", "other"
  std::vector<std::string> permissions;
  bool allSites = false;
  std::optional<bool> signed_;  // Firefox's signature state; none for the Chromium family
  bool defaultInstall = false;

  bool operator==(const BrowserExtension&) const = default;
  // The record with its keys in declaration order ("signed" for signed_).
  json::Ordered to_json() const;
};

json::Ordered to_json(const std::vector<BrowserExtension>& list);

struct ChromiumBrowser {
  std::string key;
  std::filesystem::path folder;
  bool single_profile = false;  // the folder is itself the profile
};

// Where to look: the Chromium-family folders and the Firefox roots.
struct Places {
  std::vector<ChromiumBrowser> chromium;
  std::vector<std::filesystem::path> firefox;
};

// The places for the given XDG_CONFIG_HOME and HOME (null: unset); nothing without an absolute HOME.
std::vector<ChromiumBrowser> chromium_browsers(const char* config_home, const char* home);
std::vector<std::filesystem::path> firefox_roots(const char* home);
Places places(const char* config_home, const char* home);
// The places of the current environment.
Places places();

// The inventory: each Chromium-family profile of each existing browser folder, in order, then each
// Firefox profile in listing order; each profile's list sorted by name; at most kMaxExtensions.
std::vector<BrowserExtension> all(const Places& places);
std::vector<BrowserExtension> all();

// A 64-bit stamp of the path, size and modification time of every existing Preferences and Secure
// Preferences file of the Chromium-family profiles and every extensions.json of the Firefox
// profiles. Equal stamps within one run mean those files did not change.
std::uint64_t settings_stamp(const Places& places);
std::uint64_t settings_stamp();

// One Chromium-family profile's extensions, sorted by name.
std::vector<BrowserExtension> chromium_profile(const std::string& browser, const std::filesystem::path& profile,
                                               const std::string& profile_dir, const std::string& profile_name);

// One Firefox profile's extensions, sorted by name.
std::vector<BrowserExtension> firefox_profile(const std::filesystem::path& profile, const std::string& profile_dir,
                                              const std::string& profile_name);

// ---- The pieces, for the readers above and their tests -------------------------------------------

// A browser JSON file (see endpoint::read_browser_json: at most 16 MiB, never through a link or FIFO).
std::optional<json::Value> read_json(const std::filesystem::path& path);

// `text` without control characters, cut after `max` kept characters, trimmed at both ends.
std::string clean(std::string_view text, std::size_t max);

// The string elements of an array, each cleaned to 120 characters, in order; nothing for another value.
std::vector<std::string> strings(const json::Value& v);

// Of the entries of `folder` that hold a regular file manifest.json, the one whose name is greatest in
// byte order (1.9.0_0 over 1.10.0_0); none when there is none.
std::optional<std::filesystem::path> newest_version(const std::filesystem::path& folder);

struct Access {
  std::vector<std::string> permissions;  // no site patterns; sorted, distinct, at most kMaxPermissions
  bool all_sites = false;
};
// A Chromium manifest's permissions, host permissions and content-script matches.
Access access(const json::Value& manifest);

// The key the system watcher knows an extension by: "<browser>:<id>".
std::string key(const BrowserExtension& e);

}  // namespace corvane::extensions
