// The checks of this computer for the vault's endpoint screen: its protections (the posture) and the
// programs installed on it, with the bounded tool runner and the text cleaner they share.
//
// Linux sources: the posture reads NAME and VERSION_ID of os-release, asks lsblk whether the device
// that holds "/" sits on an encrypted mapping and apt-config whether unattended upgrades are on; the
// program list is made of the desktop entries of the XDG data folders. The tools and files come from
// the platform tool table (platform/tools.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/tools.h"

namespace corvane::endpoint {

// Standard output of one tool run is cut at this many bytes.
inline constexpr std::size_t kOutputCap = 8u << 20;
// Each posture tool's time limit.
inline constexpr std::chrono::seconds kPostureToolLimit{10};
// At most this many desktop entries are read per inventory.
inline constexpr std::size_t kMaxDesktopFiles = 600;
// At most this many programs leave parse_programs.
inline constexpr std::size_t kMaxPrograms = 10000;

// Runs a system tool with no standard input and the time limit `limit` (platform::run_tool with an
// 8 MiB cap). Its standard output as text (invalid UTF-8 replaced by U+FFFD) when it exited with
// code 0 within the limit; none when it is missing, exits otherwise, is ended by a signal or is
// killed at the limit.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::steady_clock::duration limit);

// `text` without control characters, cut after `max` kept characters, then trimmed of white space
// at both ends.
std::string clean(std::string_view text, std::size_t max);

// The posture record. Null (none) means the state could not be determined.
struct Posture {
  std::string os = "linux";
  std::string osName;
  std::string osVersion;
  std::optional<std::uint32_t> osBuild;  // always null: Linux has no build number beside the version
  std::optional<bool> diskEncrypted;
  std::optional<bool> firewall;  // always null: reading the firewall's rules needs root
  std::optional<bool> antivirus;  // always null
  std::optional<bool> autoUpdates;
  std::optional<bool> gatekeeper;  // always null: Linux has no counterpart

  // The record with its keys in declaration order; none as null.
  json::Ordered to_json() const;
};

// One installed program.
struct Program {
  std::string name;       // at most 200 characters, never empty
  std::string version;    // at most 60 characters; empty for desktop entries, which carry none
  std::string publisher;  // at most 120 characters; the desktop entry's id without ".desktop"

  bool operator==(const Program&) const = default;
  json::Ordered to_json() const;
};

// The list as the command answers it: an array of Program records.
json::Ordered to_json(const std::vector<Program>& programs);

// Reads the intermediate program text: a JSON array of objects with the text members "n" (name),
// "v" (version) and "p" (publisher), or one such object. Elements whose "n" is not a text, or whose
// cleaned name is empty, are skipped; the names are cleaned to 200 characters, versions to 60 and
// publishers to 120. The list is sorted stably by the full Unicode lower case of the name (byte
// order), then by version (byte order), a program equal to the one before it in all three fields is
// dropped, and at most kMaxPrograms are kept. Text that is not JSON, or JSON of another shape, gives
// an empty list.
std::vector<Program> parse_programs(std::string_view text);

// The posture with the tool table in force. Blocking: up to two tool runs of at most 10 s each.
Posture posture();

// The installed programs, from the desktop entries of the current environment's XDG data folders.
std::vector<Program> programs();

// The full Unicode lower case of `s` (root locale: no language's special rules); the key by which
// program and extension lists are sorted.
std::string lower_case(const std::string& s);

// ---- Browser folders and profiles (Chromium family) -------------------------------------------
//
// Only reading: nothing here creates or changes a file. The browsers' files are outside input: a
// link or a FIFO in a file's place is not read, and an unreadable item counts as absent.

// Browser JSON files larger than this are left unread.
inline constexpr std::size_t kBrowserJsonMax = 16u << 20;

// A browser's JSON file (a link in its place is not followed, a FIFO or device never read) parsed
// as one value; none when it is missing, unreadable, over kBrowserJsonMax, not UTF-8 or not JSON.
std::optional<json::Value> read_browser_json(const std::filesystem::path& path);

struct BrowserDir {
  std::string key;  // "chrome", "edge", "brave", "chromium"
  std::filesystem::path folder;
};

struct ProfileProtection {
  std::string dir;
  std::string name;
  bool is_protected = false;

  json::Ordered to_json() const;
};

struct BrowserProtection {
  std::string browser;  // the browser key
  bool installed = false;
  bool is_protected = false;
  bool checked = true;
  std::vector<ProfileProtection> profiles;

  json::Ordered to_json() const;
};

json::Ordered to_json(const std::vector<BrowserProtection>& browsers);

// The base of the browsers' configuration folders: `config_home` when it is an absolute path, else
// `home`/.config; none without an absolute `home` (null stands for an unset variable).
std::optional<std::filesystem::path> config_base(const char* config_home, const char* home);

// The names of a browser folder's profile folders: entries that are folders (a link to one counts)
// named "Default" or "Profile <something>", in byte order. Empty when the folder cannot be read.
std::vector<std::string> profile_dirs(const std::filesystem::path& browser_folder);

// Profile folder name to display name, from the browser's "Local State" (profile.info_cache.<dir>.name
// without control characters, at most 60 characters, kept untrimmed when it is not blank).
std::map<std::string, std::string> profile_names(const std::filesystem::path& browser_folder);

// The name shown for a profile folder: its entry in `names`, else "Default profile" for "Default",
// else the folder name.
std::string display_name(const std::map<std::string, std::string>& names, const std::string& dir);

// Whether one of `ids` is installed in the profile: "Extensions/<id>" is a folder. With no ids, any
// "Extensions/<id>/<version>/manifest.json" whose name is exactly "Corvane".
bool profile_has_extension(const std::filesystem::path& profile, const std::vector<std::string>& ids);

// One record per profile folder of the browser folder, in profile_dirs order.
std::vector<ProfileProtection> profiles(const std::filesystem::path& browser_folder, const std::vector<std::string>& ids);

// One record per browser folder, in the order given.
std::vector<BrowserProtection> browsers(const std::vector<BrowserDir>& dirs, const std::vector<std::string>& ids);

// The same over platform::browser_dirs() of the current environment.
std::vector<BrowserProtection> browsers(const std::vector<std::string>& ids);

// ---- Readers of the system's texts; outside input: they never fail -----------------------------

// NAME and VERSION_ID of an os-release file (shell-style assignments, quoted or not); none for a key
// the text does not assign.
struct OsRelease {
  std::optional<std::string> name;
  std::optional<std::string> version_id;
};
OsRelease parse_os_release(std::string_view text);

// The source of the mount at "/" in a mountinfo table (the last one: a later mount hides an earlier
// one), its octal escapes decoded; none when the table has no mount at "/".
std::optional<std::string> root_source(std::string_view mountinfo);

// What lsblk's list of device types (one a line) says of encryption: true with a "crypt" line,
// false with other types only, none without any type.
std::optional<bool> encrypted_by_types(std::string_view lsblk_types);

// The value of APT::Periodic::Unattended-Upgrade in apt-config's dump: "1" true, "0" false, none
// for any other value or none at all.
std::optional<bool> unattended_upgrades(std::string_view apt_config_dump);

// The unlocalised Name of a desktop entry that lists an application (Type "Application", neither
// NoDisplay nor Hidden true), its escapes decoded (empty when it has no Name); none for any other
// file.
std::optional<std::string> application_name(std::string_view desktop_file);

namespace platform {

// The Chromium-family browser folders under config_base(config_home, home): chrome
// "google-chrome", edge "microsoft-edge", brave "BraveSoftware/Brave-Browser", chromium "chromium",
// in this order, whether they exist or not; empty without a base.
std::vector<BrowserDir> browser_dirs(const char* config_home, const char* home);

// browser_dirs of XDG_CONFIG_HOME and HOME.
std::vector<BrowserDir> browser_dirs();

// The posture from the given tools and files.
Posture posture(const corvane::platform::ToolTable& tools);

// The folders whose desktop entries list the programs, in shadowing order: `data_home` (else
// `home`/.local/share) then each entry of `data_dirs` (colon-separated; "/usr/local/share:/usr/share"
// when unset or empty), each joined with "applications". Relative paths are not used; null stands
// for an unset variable.
std::vector<std::filesystem::path> application_folders(const char* data_home, const char* home,
                                                       const char* data_dirs);

// The programs of the desktop entries ("*.desktop" directly inside the folders): an entry's id
// found in an earlier folder shadows the same id further on; at most kMaxDesktopFiles entries are
// read, each only when it is a regular file (a link is not followed). Built as the intermediate
// program text and read by parse_programs.
std::vector<Program> programs(const std::vector<std::filesystem::path>& folders);

}  // namespace platform

}  // namespace corvane::endpoint
