/*
 * Builds an inventory of the extensions installed in Chromium-family browsers and Firefox by
 * reading the files in their profile folders. places names the folders to look in, all walks them
 * and passes each profile to chromium_profile or firefox_profile, and both fill the same
 * BrowserExtension record. JSON is read through member and text_member, which turn a missing or
 * mistyped value into null or an empty string, so a damaged profile gives fewer details rather
 * than an error. settings_stamp walks the same profiles but hashes only file metadata, a cheap way
 * to tell whether the inventory may have changed.
 */
#include "watch/extensions.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "watch/endpoint.h"

namespace corvane::extensions {

namespace {

namespace fs = std::filesystem;

// Length limits handed to clean for text that comes from the profiles, except kChromiumIdMax: an
// id longer than that is refused by plain_id, not shortened.
constexpr std::size_t kNameMax = 120;
constexpr std::size_t kVersionMax = 40;
constexpr std::size_t kFirefoxIdMax = 200;
constexpr std::size_t kChromiumIdMax = 64;

// Patterns that grant an extension every site.
constexpr std::array<std::string_view, 5> kAllSites = {"<all_urls>", "*://*/*", "*://*/", "http://*/*", "https://*/*"};

// The stores' update addresses (host and path) in a Chromium manifest's update_url.
constexpr std::array<std::string_view, 3> kStoreUpdates = {
    "clients2.google.com/service/update2/crx",  // Chrome Web Store
    "edge.microsoft.com/extensionwebstorebase",  // Edge add-ons
    "extension-updates.opera.com",               // Opera add-ons
};
// Firefox add-ons installed from the add-on store come from below this address.
constexpr std::string_view kFirefoxStore = "https://addons.mozilla.org/";

// Where a Chromium-family browser installed an extension from (its settings' location).
enum Location : std::int64_t {
  // These values are compared with the number stored in the browser's settings, so they must not
  // be renumbered.
  kInternal = 1,
  kExternalPref = 2,
  kExternalRegistry = 3,
  kUnpacked = 4,
  kComponent = 5,
  kExternalPrefDownload = 6,
  kExternalPolicyDownload = 7,
  kCommandLine = 8,
  kExternalPolicy = 9,
  kExternalComponent = 10,
};

// member returns a reference to this object when there is nothing to find, so it has to outlive
// every call.
const json::Value kNull;

// The member `key` of an object, or null.
const json::Value& member(const json::Value& v, std::string_view key) {
  // The result refers into v, or to kNull, so v must stay alive while the result is used. Since a
  // value that is not an object also gives null, lookups can be nested without a check at each
  // level.
  if (!v.is_object()) return kNull;
  const auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

bool is_all_sites(std::string_view pattern) {
  return std::find(kAllSites.begin(), kAllSites.end(), pattern) != kAllSites.end();
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// Sorted (byte order), distinct, the first kMaxPermissions.
std::vector<std::string> sorted_distinct(std::vector<std::string> list) {
  // Sorting has to come first, as std::unique removes only neighbouring duplicates. The cut comes
  // last, so the limit counts distinct entries and keeps the first ones in byte order.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() > kMaxPermissions) list.resize(kMaxPermissions);
  return list;
}

// Sorts a profile's list by the lower case of the names, keeping the order of equal ones.
void sort_by_name(std::vector<BrowserExtension>& list) {
  // The lower-case key is worked out once per record and kept beside it, not recomputed in every
  // comparison. Passing std::move(e) next to e.name is fine here: the record is moved only inside
  // emplace_back, after the key's argument has been evaluated.
  std::vector<std::pair<std::string, BrowserExtension>> keyed;
  keyed.reserve(list.size());
  for (auto& e : list) keyed.emplace_back(endpoint::lower_case(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [_, e] : keyed) list.push_back(std::move(e));
}

// ---- Chromium family ----------------------------------------------------------------------------

// The extension settings of both preference files, merged key by key: Secure Preferences wins.
std::map<std::string, json::Value> merged_settings(const fs::path& profile) {
  std::map<std::string, json::Value> merged;
  // The order of the files decides who wins, because later values overwrite earlier ones. If
  // Preferences has state 1 and location 1 for an id and Secure Preferences has only state 0, the
  // merged entry has state 0 and location 1.
  for (const char* file : {"Preferences", "Secure Preferences"}) {
    const auto prefs = read_json(profile / file);
    if (!prefs) continue;
    const json::Value& settings = member(member(*prefs, "extensions"), "settings");
    if (!settings.is_object()) continue;
    for (const auto& [id, values] : settings.items()) {
      if (!values.is_object()) continue;
      json::Value& into = merged[id];
      // A new map entry starts out as null and must become an object before keys are set on it.
      if (!into.is_object()) into = json::Value::object();
      for (const auto& [k, v] : values.items()) into[k] = v;
    }
  }
  return merged;
}

bool plain_id(const std::string& id) {
  // The id becomes a folder name in extension_folder. With letters and digits only, it can hold no
  // separator or "..", so it stays a single path component.
  return !id.empty() && id.size() <= kChromiumIdMax && std::all_of(id.begin(), id.end(), ascii_alnum);
}

// The folder the extension's files are in, by its settings' path and location.
std::optional<fs::path> extension_folder(const fs::path& profile, const std::string& id, const json::Value& settings,
                                         std::int64_t location) {
  const std::string path = text_member(settings, "path");
  if (!path.empty()) {
    // These two are loaded from a folder of the user's choice, which can lie outside the profile,
    // so the path is taken as it stands.
    if (location == kUnpacked || location == kCommandLine) return fs::path(path);
    // Joined under the profile only: a ".." or an absolute path would lead anywhere else.
    if (path.find("..") == std::string::npos && path.front() != '/') return profile / "Extensions" / path;
  }
  // Reached when the settings have no path, or one refused above: the folder is then found by the
  // id.
  return newest_version(profile / "Extensions" / id);
}

// A "__MSG_<key>__" name looked up in the extension's _locales; empty when no locale has it.
std::string localized_name(const fs::path& folder, const json::Value& manifest, std::string_view key) {
  // Tried in this order: the manifest's own default locale, then the two English ones. The first
  // locale with a text for the key ends the search.
  std::vector<std::string> locales;
  if (const json::Value& d = member(manifest, "default_locale"); d.is_string()) locales.push_back(d.get<std::string>());
  locales.emplace_back("en");
  locales.emplace_back("en_US");
  for (const auto& locale : locales) {
    // The locale comes from the manifest and becomes part of a path, so a name with a dot or a
    // slash is passed over.
    if (locale.find_first_of("./\\") != std::string::npos) continue;
    const auto messages = read_json(folder / "_locales" / locale / "messages.json");
    if (!messages || !messages->is_object()) continue;
    for (const auto& [k, entry] : messages->items()) {  // ascending key order
      if (!equal_ignoring_ascii_case(k, key)) continue;
      const json::Value& message = member(entry, "message");
      if (message.is_string()) return clean(message.get<std::string>(), kNameMax);
      // The key was found but holds no text, so the rest of this file is skipped and the next
      // locale gets its turn.
      break;
    }
  }
  return {};
}

std::string chromium_name(const std::optional<fs::path>& folder, const json::Value& manifest) {
  const std::string name = text_member(manifest, "name");
  // The prefix has 6 characters and the suffix 2. The size test is needed because "__MSG__", with
  // 7, passes both other tests by sharing its underscores, and size() - 8 would then wrap around.
  // "__MSG_appName__" has 15 characters and gives the 7 of "appName".
  if (name.size() >= 8 && name.starts_with("__MSG_") && name.ends_with("__")) {
    if (!folder) return {};
    return localized_name(*folder, manifest, std::string_view(name).substr(6, name.size() - 8));
  }
  return clean(name, kNameMax);
}

bool store_update_url(std::string_view url) {
  return std::any_of(kStoreUpdates.begin(), kStoreUpdates.end(),
                     [url](std::string_view store) { return url.find(store) != std::string_view::npos; });
}

std::string chromium_source(const json::Value& settings, const json::Value& manifest, std::int64_t location) {
  // These locations settle the answer alone, whatever the store marks say. The others need the two
  // marks below: location 6 with from_webstore true gives "store", and with neither mark
  // "external".
  switch (location) {
    case kUnpacked:
    case kCommandLine: return "unpacked";
    case kExternalPolicyDownload:
    case kExternalPolicy: return "policy";
    default: break;
  }
  // Comparing with a JSON true means that a missing member, or the text "true", does not count.
  const bool from_store = member(settings, "from_webstore") == json::Value(true);
  const bool store_url = store_update_url(text_member(manifest, "update_url"));
  switch (location) {
    case kInternal: return from_store || store_url ? "store" : "other";
    case kExternalPref:
    case kExternalRegistry:
    case kExternalPrefDownload: return from_store || store_url ? "store" : "external";
    default: return "other";
  }
}

bool chromium_enabled(const json::Value& settings) {
  // An entry without a usable state counts as enabled. After that the disable reasons, which may
  // be a list or a number, can only switch it off: state 1 with a non-empty list gives false, and
  // state 0 stays false without any reasons.
  bool enabled = true;
  if (const auto state = json::as_i64(member(settings, "state")); state && *state >= 0) enabled = *state != 0;
  const json::Value& reasons = member(settings, "disable_reasons");
  if (reasons.is_array() && !reasons.empty()) enabled = false;
  if (const auto n = json::as_i64(reasons); n && *n != 0) enabled = false;
  return enabled;
}

// ---- the stamp ----------------------------------------------------------------------------------

// SipHash-1-3 with a zero key, fed piece by piece.
class Stamp {
 public:
  // Whatever fails here leaves ctx_ null, which is the sign for feed and value to do without the
  // MAC. The constructor itself reports no error.
  Stamp() {
    if (mac_ == nullptr) return;
    ctx_ = EVP_MAC_CTX_new(mac_);
    static const unsigned char kKey[16] = {};
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    std::size_t size = 8;
    // The parameters hold pointers to the local variables above, which must therefore live until
    // EVP_MAC_init has read them. The size of 8 bytes matches the buffer in value.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end(),
    };
    if (ctx_ != nullptr && EVP_MAC_init(ctx_, kKey, sizeof kKey, params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Stamp() {
    // Both OpenSSL functions accept null, so a Stamp whose setup failed is released in the same
    // way.
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  // The object owns two raw OpenSSL pointers, and a copy would free them a second time.
  Stamp(const Stamp&) = delete;
  Stamp& operator=(const Stamp&) = delete;

  // Adds the path, size and modification time of `file` when its metadata can be read (following a link).
  void file(const fs::path& file) {
    struct stat st {};
    // A file that can't be read adds nothing, so its appearing or vanishing changes the stamp too.
    if (::stat(file.c_str(), &st) != 0) return;
    const std::string& path = file.native();
    feed(path.data(), path.size());
    number(static_cast<std::uint64_t>(st.st_size), 8);
    number(static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
    // Nanoseconds stay below 1,000,000,000 and so fit in 4 bytes.
    number(static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
  }

  // Finishes the MAC, so call it once, after the last file. The output bytes are put together
  // lowest first: 01 02 followed by zeros gives 0x0201.
  std::uint64_t value() {
    unsigned char out[8] = {};
    std::size_t n = 0;
    if (ctx_ == nullptr || EVP_MAC_final(ctx_, out, &n, sizeof out) != 1) return fallback_;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    return v;
  }

 private:
  void number(std::uint64_t v, int bytes) {
    unsigned char b[8];
    // Writes the lowest byte first whatever the machine's byte order: 0x1234 in 4 bytes is 34 12
    // 00 00. bytes must not exceed the 8 of the buffer.
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    feed(b, static_cast<std::size_t>(bytes));
  }
  void feed(const void* data, std::size_t size) {
    if (ctx_ != nullptr) EVP_MAC_update(ctx_, static_cast<const unsigned char*>(data), size);
    // Without the hash (no provider), a plain FNV-1a still changes with the metadata.
    const auto* p = static_cast<const unsigned char*>(data);
    // Runs even when the MAC is in use, so that value has a complete fallback if the final step
    // fails. The unsigned multiplication is meant to wrap around.
    for (std::size_t i = 0; i < size; ++i) fallback_ = (fallback_ ^ p[i]) * 0x100000001b3ULL;
  }

  EVP_MAC* mac_ = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx_ = nullptr;
  std::uint64_t fallback_ = 0xcbf29ce484222325ULL;
};

// The profile folders of an existing browser folder.
std::vector<std::pair<fs::path, std::string>> chromium_profiles(const ChromiumBrowser& b) {
  std::vector<std::pair<fs::path, std::string>> out;
  // Such a browser keeps its files directly in its own folder, so that folder is the profile.
  if (b.single_profile) {
    out.emplace_back(b.folder, "Default");
    return out;
  }
  for (auto& dir : endpoint::profile_dirs(b.folder)) out.emplace_back(b.folder / dir, std::move(dir));
  return out;
}

bool is_dir(const fs::path& p) {
  // The error_code overload makes a missing or unreadable folder answer false instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Calls each(entry path) for the entries of a Firefox root, in listing order.
template <class Each>
void for_each_entry(const fs::path& root, Each each) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // An error on opening gives no entries, and one on the way ends the walk; entries already handed
  // over stay handled.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) each(it->path());
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

json::Ordered BrowserExtension::to_json() const {
  // The ordered JSON type keeps the order of insertion, so the order of these lines is the order
  // of the keys in the output.
  json::Ordered o = json::Ordered::object();
  o["browser"] = browser;
  o["profile"] = profile;
  o["profileName"] = profileName;
  o["id"] = id;
  o["name"] = name;
  o["version"] = version;
  o["enabled"] = enabled;
  o["source"] = source;
  o["permissions"] = permissions;
  o["allSites"] = allSites;
  // An unset value is written as null, which keeps "not known" apart from false.
  o["signed"] = signed_ ? json::Ordered(*signed_) : json::Ordered(nullptr);
  o["defaultInstall"] = defaultInstall;
  return o;
}

json::Ordered to_json(const std::vector<BrowserExtension>& list) {
  json::Ordered out = json::Ordered::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return out;
}

// The profile is not part of the key, so the same extension in two profiles of one browser has one
// key.
std::string key(const BrowserExtension& e) { return e.browser + ":" + e.id; }

// ---- places -------------------------------------------------------------------------------------

std::vector<ChromiumBrowser> chromium_browsers(const char* config_home, const char* home) {
  std::vector<ChromiumBrowser> out;
  // Folders are listed without looking whether they exist; all and settings_stamp pass over the
  // missing ones.
  for (auto& [key, folder] : endpoint::platform::browser_dirs(config_home, home)) out.push_back({key, folder, false});
  if (const auto base = endpoint::config_base(config_home, home)) {
    out.push_back({"vivaldi", *base / "vivaldi", false});
    out.push_back({"opera", *base / "opera", true});
  }
  return out;
}

std::vector<fs::path> firefox_roots(const char* home) {
  // Only an absolute home is used. An empty string fails the test as well, since its first
  // character is the terminating zero.
  if (home == nullptr || home[0] != '/') return {};
  return {fs::path(home) / ".mozilla/firefox"};
}

Places places(const char* config_home, const char* home) {
  return {chromium_browsers(config_home, home), firefox_roots(home)};
}

Places places() { return places(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

// ---- pieces -------------------------------------------------------------------------------------

std::optional<json::Value> read_json(const fs::path& path) { return endpoint::read_browser_json(path); }

std::string clean(std::string_view text, std::size_t max) { return endpoint::clean(text, max); }

std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  // Anything but an array gives an empty list, and elements that are not strings are left out: a
  // list of "tabs" and an object gives just "tabs".
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(clean(e.get<std::string>(), kNameMax));
  }
  return out;
}

std::optional<fs::path> newest_version(const fs::path& folder) {
  std::optional<fs::path> newest;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so that a failed look at one entry does not end the loop over the
    // others.
    std::error_code file_ec;
    if (!fs::is_regular_file(it->path() / "manifest.json", file_ec)) continue;
    if (!newest || it->path().native() > newest->native()) newest = it->path();
  }
  return newest;
}

Access access(const json::Value& manifest) {
  std::vector<std::string> list = strings(member(manifest, "permissions"));
  // Site patterns can stand in either list, so both are joined before the test for all sites.
  for (auto& host : strings(member(manifest, "host_permissions"))) list.push_back(std::move(host));
  Access a;
  // Must run before the erase_if below, which removes the very patterns this looks for.
  a.all_sites = std::any_of(list.begin(), list.end(), is_all_sites);
  const json::Value& scripts = member(manifest, "content_scripts");
  // A content script that matches every site also reaches all pages, even when the permissions
  // name no site.
  if (!a.all_sites && scripts.is_array()) {
    for (const auto& script : scripts) {
      const auto matches = strings(member(script, "matches"));
      if (std::any_of(matches.begin(), matches.end(), is_all_sites)) {
        a.all_sites = true;
        break;
      }
    }
  }
  std::erase_if(list, [](const std::string& p) { return p.find("://") != std::string::npos || p.starts_with('<'); });
  a.permissions = sorted_distinct(std::move(list));
  return a;
}

// ---- one profile --------------------------------------------------------------------------------

std::vector<BrowserExtension> chromium_profile(const std::string& browser, const fs::path& profile,
                                               const std::string& profile_dir, const std::string& profile_name) {
  std::vector<BrowserExtension> out;
  for (const auto& [id, settings] : merged_settings(profile)) {  // ascending id order
    // The limit counts records kept, not entries seen. As ids come in ascending order, it is the
    // lowest ids that stay; the sort by name follows afterwards.
    if (out.size() >= kMaxExtensions) break;
    if (!plain_id(id)) continue;
    const auto location = json::as_i64(member(settings, "location"));
    // An entry without a location is no usable install record, and components belong to the
    // browser itself.
    if (!location || *location == 0 || *location == kComponent || *location == kExternalComponent) continue;

    const auto folder = extension_folder(profile, id, settings, *location);
    // The copy of the manifest in the settings is preferred, and the file is read only without
    // one. If both are missing the manifest stays null: the extension is still listed, with an
    // empty version and no permissions.
    json::Value manifest = member(settings, "manifest");
    if (!manifest.is_object()) {
      auto read = folder ? read_json(*folder / "manifest.json") : std::nullopt;
      manifest = read ? std::move(*read) : json::Value();
    }
    // A theme is not listed as an extension.
    if (manifest.is_object() && manifest.contains("theme")) continue;

    BrowserExtension e;
    e.browser = browser;
    e.profile = profile_dir;
    e.profileName = profile_name;
    e.id = text::ascii_lower(id);
    e.name = chromium_name(folder, manifest);
    // Also covers a "__MSG_" name that no locale could resolve. The name shows the id as stored,
    // while e.id is in lower case.
    if (e.name.empty()) e.name = id;
    e.version = clean(text_member(manifest, "version"), kVersionMax);
    e.enabled = chromium_enabled(settings);
    e.source = chromium_source(settings, manifest, *location);
    Access a = access(manifest);
    e.permissions = std::move(a.permissions);
    e.allSites = a.all_sites;
    e.defaultInstall = member(settings, "was_installed_by_default") == json::Value(true);
    out.push_back(std::move(e));
  }
  sort_by_name(out);
  return out;
}

std::vector<BrowserExtension> firefox_profile(const fs::path& profile, const std::string& profile_dir,
                                              const std::string& profile_name) {
  std::vector<BrowserExtension> out;
  const auto file = read_json(profile / "extensions.json");
  if (!file) return out;
  const json::Value& addons = member(*file, "addons");
  if (!addons.is_array()) return out;
  for (const auto& addon : addons) {
    if (out.size() >= kMaxExtensions) break;
    // The same file also lists other kinds of add-on, such as themes and dictionaries.
    if (member(addon, "type") != json::Value("extension")) continue;
    const json::Value& location = member(addon, "location");
    const std::string where = location.is_string() ? location.get<std::string>() : std::string();
    // These come with the browser itself. The prefix test takes in every location that begins with
    // "app-system", whatever follows.
    if (where == "app-builtin" || where.starts_with("app-system")) continue;
    const json::Value& raw_id = member(addon, "id");
    if (!raw_id.is_string()) continue;
    const std::string id = clean(raw_id.get<std::string>(), kFirefoxIdMax);
    // Tested after cleaning, as an id of nothing but removed characters would leave a record
    // without identity.
    if (id.empty()) continue;

    BrowserExtension e;
    e.browser = "firefox";
    e.profile = profile_dir;
    e.profileName = profile_name;
    e.id = text::ascii_lower(id);
    e.name = clean(text_member(member(addon, "defaultLocale"), "name"), kNameMax);
    if (e.name.empty()) e.name = id;
    const json::Value& granted = member(addon, "userPermissions");
    // Firefox keeps site patterns apart under origins, so the permissions are not filtered as in
    // access, and all sites is judged from the origins alone.
    e.permissions = sorted_distinct(strings(member(granted, "permissions")));
    const auto origins = strings(member(granted, "origins"));
    e.allSites = std::any_of(origins.begin(), origins.end(), is_all_sites);

    const std::string source_uri = text_member(addon, "sourceURI");
    // The order matters: an add-on placed by another program is "external" even if its sourceURI
    // points to the store, and a temporary one is "unpacked" in any case.
    if (where == "app-temporary") {
      e.source = "unpacked";
    } else if (member(addon, "foreignInstall") == json::Value(true) || where == "app-global" ||
               where == "winreg-app-global" || where == "winreg-app-user") {
      e.source = "external";
    } else if (source_uri.starts_with(kFirefoxStore)) {
      e.source = "store";
    } else {
      e.source = "other";
    }
    // State 2 gives true and state 1 gives false. Without a number the field is left unset, so it
    // is written as null.
    if (const auto state = json::as_i64(member(addon, "signedState"))) e.signed_ = *state >= 2;
    const json::Value& active = member(addon, "active");
    const json::Value& user_disabled = member(addon, "userDisabled");
    // An add-on that is not active is off whatever userDisabled says. If active is not false and
    // userDisabled is no boolean, the record keeps its default.
    if (active == json::Value(false)) {
      e.enabled = false;
    } else if (user_disabled.is_boolean()) {
      e.enabled = !user_disabled.get<bool>();
    }
    e.version = clean(text_member(addon, "version"), kVersionMax);
    out.push_back(std::move(e));
  }
  sort_by_name(out);
  return out;
}

// ---- the whole inventory and its stamp ----------------------------------------------------------

std::vector<BrowserExtension> all(const Places& places) {
  std::vector<BrowserExtension> out;
  const auto append = [&out](std::vector<BrowserExtension> list) {
    for (auto& e : list) out.push_back(std::move(e));
  };
  for (const auto& b : places.chromium) {
    if (!is_dir(b.folder)) continue;
    // Read once per browser rather than per profile. A single-profile browser gets a fixed name
    // instead, so its map stays empty.
    const auto names = b.single_profile ? std::map<std::string, std::string>() : endpoint::profile_names(b.folder);
    for (const auto& [folder, dir] : chromium_profiles(b)) {
      const std::string shown = b.single_profile ? "Default profile" : endpoint::display_name(names, dir);
      append(chromium_profile(b.key, folder, dir, shown));
    }
  }
  for (const auto& root : places.firefox) {
    for_each_entry(root, [&](const fs::path& entry) {
      std::error_code ec;
      // The root also holds files and folders that are no profiles; having an extensions.json is
      // what marks one here.
      if (!fs::is_regular_file(entry / "extensions.json", ec)) return;
      const std::string dir = text::utf8_lossy(entry.filename().native());
      // Firefox puts a random prefix before the first dot, so "ab12cd34.default-release" is shown
      // as "default-release". A folder without a dot is shown whole.
      const auto dot = dir.find('.');
      append(firefox_profile(entry, dir, dot == std::string::npos ? dir : dir.substr(dot + 1)));
    });
  }
  // Each profile has already been cut to this limit, and this holds the total to it as well.
  // Records are dropped from the end, so Firefox profiles, added last, go first.
  if (out.size() > kMaxExtensions) out.resize(kMaxExtensions);
  return out;
}

std::vector<BrowserExtension> all() { return all(places()); }

std::uint64_t settings_stamp(const Places& places) {
  // Visits the profiles as all does but opens none of the files. Equal stamps mean that the path,
  // size and modification time of these files look the same. If a new settings file is to count as
  // a change, it has to be added here too.
  Stamp stamp;
  for (const auto& b : places.chromium) {
    if (!is_dir(b.folder)) continue;
    for (const auto& [folder, _] : chromium_profiles(b)) {
      stamp.file(folder / "Preferences");
      stamp.file(folder / "Secure Preferences");
    }
  }
  for (const auto& root : places.firefox) {
    for_each_entry(root, [&](const fs::path& entry) { stamp.file(entry / "extensions.json"); });
  }
  return stamp.value();
}

std::uint64_t settings_stamp() { return settings_stamp(places()); }

}  // namespace corvane::extensions
