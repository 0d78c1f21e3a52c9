/*
 * Collects what a Linux desktop can tell about itself as JSON-ready records: system protections,
 * installed programs, and which browser profiles hold a given extension. The parsers work on text
 * alone, while the functions of the inner platform namespace choose the paths, read the files, run
 * the tools and hand the text to those parsers. Programs travel from desktop entries through an
 * intermediate JSON list into parse_programs, which cleans, sorts and limits them. Browser checks
 * go from the configuration base to the browser folders, their profiles and the extensions inside,
 * and each level is summed up in the record above it. Unusable input ends as null, false, an empty
 * value or a missing entry, and no state is kept between calls.
 */
#include "watch/endpoint.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"

namespace corvane::endpoint {

namespace {

namespace fs = std::filesystem;

// These limits are passed to clean, so they count kept characters and not bytes.
constexpr std::size_t kNameMax = 200;
constexpr std::size_t kVersionMax = 60;
constexpr std::size_t kPublisherMax = 120;
constexpr std::size_t kOsTextMax = 40;
// Bounds on the system files read; a larger one is left unread rather than read in part.
constexpr std::size_t kOsReleaseMax = 64 * 1024;
constexpr std::size_t kMountinfoMax = 4u << 20;
constexpr std::size_t kDesktopFileMax = 1u << 20;

constexpr std::size_t kProfileNameMax = 60;
// The name in the manifest of the product's own extension.
constexpr std::string_view kProductName = "Corvane";

constexpr std::string_view kDesktopSuffix = ".desktop";
// Serves both as the argument given to apt-config and as the line prefix looked for in its answer,
// so the two cannot drift apart.
constexpr std::string_view kUnattendedKey = "APT::Periodic::Unattended-Upgrade";

// Keeps "could not be determined" apart from false: an empty optional becomes JSON null.
json::Ordered optional_json(const auto& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

// Calls line(text) for each line of `text`, a "\r" before the "\n" taken off.
template <class Line>
void for_each_line(std::string_view text, Line line) {
  // A final "\n" does not produce an extra empty line, but empty lines in between are passed on:
  // "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view one = text.substr(0, end);
    if (one.ends_with('\r')) one.remove_suffix(1);
    line(one);
    // Without this exit the npos + 1 below would wrap to 0, nothing would be removed and the last
    // line would repeat forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Takes off spaces and tabs only. The result is a view into the caller's text and lives no longer
// than that text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// ---- os-release ---------------------------------------------------------------------------------

// The value of one shell-style assignment: quoted parts ("..." with backslash escapes, '...' as it
// is) and bare parts (a backslash escapes the next character) up to the first unquoted blank. None
// when a quote is left open.
std::optional<std::string> shell_word(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  // Adjacent parts join into one word, and whatever follows the first unquoted blank is ignored:
  // 'a b'c d gives "a bc".
  while (i < s.size() && !is_blank(s[i])) {
    const char c = s[i++];
    if (c == '\'') {
      const auto close = s.find('\'', i);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        const char d = s[i++];
        if (d == '"') break;
        // Inside double quotes a backslash escapes only $, `, " and itself. Before another
        // character it is kept, so "a\n" yields a, backslash, n.
        if (d == '\\' && i < s.size() && std::string_view("$`\"\\").find(s[i]) != std::string_view::npos) {
          out += s[i++];
        } else {
          out += d;
        }
      }
    } else if (c == '\\') {
      // A lone backslash at the very end of the text is dropped.
      if (i < s.size()) out += s[i++];
    } else {
      out += c;
    }
  }
  return out;
}

// ---- mountinfo ----------------------------------------------------------------------------------

// A mountinfo field with its "\ooo" escapes (of blanks, line ends and backslashes) decoded.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // More than three characters must remain, the backslash included, so that the reads up to i +
    // 3 stay inside the text.
    if (s[i] == '\\' && s.size() - i > 3) {
      const char a = s[i + 1];
      const char b = s[i + 2];
      const char c = s[i + 3];
      // The first digit stops at 3 because \377 is 255, the largest value one byte can hold. A
      // sequence that fails the test is copied unchanged.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        // For "\040" this is 0 << 6 | 4 << 3 | 0 = 32, a space.
        out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Runs of spaces count as one separator, so no field is empty. The fields are views into `line`,
// which has to outlive them.
std::vector<std::string_view> split_blank(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// ---- desktop entries ----------------------------------------------------------------------------

std::optional<char> desktop_escape(char c) {
  switch (c) {
    case 's': return ' ';
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case '\\': return '\\';
    default: return std::nullopt;
  }
}

// A desktop entry's string value with its escapes (\s \n \t \r \\) decoded; any other backslash
// stays as it is.
std::string unescape_desktop(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const auto decoded = desktop_escape(s[i + 1]);
      if (decoded) {
        out += *decoded;
        // Skips the character just decoded, so it cannot start another escape: two backslashes
        // followed by n give one backslash and an n, not a line end.
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The ids of the desktop entries to read, in the folders' order: "<id>.desktop" directly inside a
// folder, not a folder itself; an id seen before is passed over; at most kMaxDesktopFiles.
std::vector<std::pair<fs::path, std::string>> desktop_files(const std::vector<fs::path>& folders) {
  std::vector<std::pair<fs::path, std::string>> found;
  std::unordered_set<std::string> seen;
  for (const auto& folder : folders) {
    // A folder that is missing or cannot be opened sets ec, which skips its loop and moves on to
    // the next folder.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // The cap counts across all folders together, so reaching it also leaves the remaining
      // folders unvisited.
      if (found.size() >= kMaxDesktopFiles) return found;
      const std::string name = it->path().filename().string();
      if (name.size() <= kDesktopSuffix.size() || !name.ends_with(kDesktopSuffix)) continue;
      std::error_code type_ec;
      // symlink_status looks at the entry itself, so a link is not taken for a folder here. It has
      // its own error code because a failure stored in ec would end the walk of the folder.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
      std::string id = name.substr(0, name.size() - kDesktopSuffix.size());
      // The id is claimed before the file's content is known. An entry marked Hidden in the user's
      // folder therefore also removes the system-wide entry of the same id from the list.
      if (!seen.insert(id).second) continue;
      found.emplace_back(it->path(), std::move(id));
    }
  }
  return found;
}

// A system file's text, or the empty text when it is missing, unreadable or larger than `max`.
std::string read_system_file(const std::string& path, std::size_t max) {
  std::string text;
  // Links are followed because os-release is commonly a link. The text is cleared on failure, and
  // the parsers turn an empty text into empty results.
  if (files::read_file(path, text, files::Links::Follow, max) != files::Status::Read) text.clear();
  return text;
}

// ---- program order ------------------------------------------------------------------------------

std::string member_text(const json::Value& element, const char* key) {
  const auto v = json::get_string(element, key);
  return v ? *v : std::string();
}

}  // namespace

// ---- runner and cleaner -------------------------------------------------------------------------

std::string lower_case(const std::string& s) {
  // The root locale keeps the sort key independent of the user's language; under Turkish rules,
  // for instance, "I" would become a dotless i and sort elsewhere.
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A caller need not tell the kinds of failure apart: platform::posture leaves the field null
// whenever this gives none.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::steady_clock::duration limit) {
  return corvane::platform::success_text(corvane::platform::run_tool(program, args, limit, {kOutputCap, std::nullopt}));
}

// The cut comes before the trim, so leading blanks use up part of `max`: two spaces and "abcdef"
// with max 5 give "abc".
std::string clean(std::string_view text, std::size_t max) {
  return std::string(text::trim(text::printable(text, max)));
}

// ---- records ------------------------------------------------------------------------------------

json::Ordered Posture::to_json() const {
  // The order of these assignments is the order of the keys in the output.
  json::Ordered o = json::Ordered::object();
  o["os"] = os;
  o["osName"] = osName;
  o["osVersion"] = osVersion;
  o["osBuild"] = optional_json(osBuild);
  o["diskEncrypted"] = optional_json(diskEncrypted);
  o["firewall"] = optional_json(firewall);
  o["antivirus"] = optional_json(antivirus);
  o["autoUpdates"] = optional_json(autoUpdates);
  o["gatekeeper"] = optional_json(gatekeeper);
  return o;
}

json::Ordered Program::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["version"] = version;
  o["publisher"] = publisher;
  return o;
}

json::Ordered to_json(const std::vector<Program>& programs) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  json::Ordered list = json::Ordered::array();
  for (const auto& p : programs) list.push_back(p.to_json());
  return list;
}

// ---- the program list ---------------------------------------------------------------------------

std::vector<Program> parse_programs(std::string_view text) {
  const auto parsed = json::parse(text::trim(text));
  if (!parsed) return {};
  // These pointers refer to values inside `parsed`, which must stay alive and unchanged until the
  // loop below is done.
  std::vector<const json::Value*> elements;
  if (parsed->is_array()) {
    for (const auto& e : *parsed) elements.push_back(&e);
  } else if (parsed->is_object()) {
    elements.push_back(&*parsed);
  }

  // Holds the lower-case key beside its program so that it is computed once per program and not at
  // each comparison of the sort.
  struct Keyed {
    std::string key;
    Program program;
  };
  std::vector<Keyed> keyed;
  for (const json::Value* e : elements) {
    const auto name = json::get_string(*e, "n");
    if (!name) continue;
    Program p{clean(*name, kNameMax), clean(member_text(*e, "v"), kVersionMax),
              clean(member_text(*e, "p"), kPublisherMax)};
    // Tested after cleaning, since a name made only of control characters and blanks becomes empty
    // just then. Desktop entries without a Name are dropped here too.
    if (p.name.empty()) continue;
    // Braced initialisers are evaluated from left to right, so the key is taken from p.name before
    // p is moved away.
    keyed.push_back({lower_case(p.name), std::move(p)});
  }
  // Names that differ only in case share a key and are ordered by version. Versions compare as
  // bytes, so "10" comes before "9". With equal key and version the input order stays.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.program.version < b.program.version;
  });

  std::vector<Program> out;
  for (auto& k : keyed) {
    // Compares name, version and publisher exactly with the last program kept. "Foo" and "foo"
    // therefore both stay, as do two programs of one name with different publishers.
    if (!out.empty() && out.back() == k.program) continue;
    if (out.size() == kMaxPrograms) break;
    out.push_back(std::move(k.program));
  }
  return out;
}

// ---- browser folders and profiles ---------------------------------------------------------------

std::optional<json::Value> read_browser_json(const fs::path& path) {
  std::string text;
  if (files::read_file(path, text, files::Links::Refuse, kBrowserJsonMax) != files::Status::Read) return std::nullopt;
  return json::parse(text);
}

json::Ordered ProfileProtection::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["dir"] = dir;
  o["name"] = name;
  o["protected"] = is_protected;
  return o;
}

json::Ordered BrowserProtection::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["browser"] = browser;
  o["installed"] = installed;
  o["protected"] = is_protected;
  // browsers() does not set this field, so the records it builds carry the default, true.
  o["checked"] = checked;
  json::Ordered list = json::Ordered::array();
  for (const auto& p : profiles) list.push_back(p.to_json());
  o["profiles"] = std::move(list);
  return o;
}

json::Ordered to_json(const std::vector<BrowserProtection>& browsers) {
  json::Ordered list = json::Ordered::array();
  for (const auto& b : browsers) list.push_back(b.to_json());
  return list;
}

// `home` is required even when `config_home` would be used: "/cfg" with a null home gives none. A
// relative `config_home` is treated as unset, so "cfg" with "/home/u" gives "/home/u/.config".
std::optional<fs::path> config_base(const char* config_home, const char* home) {
  if (home == nullptr || home[0] != '/') return std::nullopt;
  if (config_home != nullptr && config_home[0] == '/') return fs::path(config_home);
  return fs::path(home) / ".config";
}

std::vector<std::string> profile_dirs(const fs::path& browser_folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(browser_folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = text::utf8_lossy(it->path().filename().native());
    // The space in the prefix matters: "Profile 1" passes, "Profiles" does not.
    if (name != "Default" && !name.starts_with("Profile ")) continue;
    // A separate error code lets one entry that cannot be examined be skipped without ending the
    // loop, which stops once ec is set.
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;  // follows a link
    names.push_back(std::move(name));
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable. In byte
  // order "Profile 10" comes before "Profile 2".
  std::sort(names.begin(), names.end());
  return names;
}

// A failed step here costs only the nicer labels, because display_name falls back to the folder
// name for a profile that is not in the map.
std::map<std::string, std::string> profile_names(const fs::path& browser_folder) {
  std::map<std::string, std::string> names;
  const auto state = read_browser_json(browser_folder / "Local State");
  if (!state || !state->is_object()) return names;
  const auto profile = state->find("profile");
  if (profile == state->end() || !profile->is_object()) return names;
  const auto cache = profile->find("info_cache");
  if (cache == profile->end() || !cache->is_object()) return names;
  for (const auto& [dir, info] : cache->items()) {
    const auto name = json::get_string(info, "name");
    if (!name) continue;
    std::string shown = text::printable(*name, kProfileNameMax);
    // Trimming is only a test here: a blank name is left out so that the fallback applies, while
    // other names keep their outer blanks.
    if (text::trim(shown).empty()) continue;
    names.emplace(dir, std::move(shown));
  }
  return names;
}

std::string display_name(const std::map<std::string, std::string>& names, const std::string& dir) {
  if (const auto it = names.find(dir); it != names.end()) return it->second;
  return dir == "Default" ? "Default profile" : dir;
}

bool profile_has_extension(const fs::path& profile, const std::vector<std::string>& ids) {
  const fs::path extensions = profile / "Extensions";
  std::error_code ec;
  // With ids given, the existence of the folder decides and no manifest is read. An empty list
  // does not mean "not installed" but switches to the search by name below.
  if (!ids.empty()) {
    // An id is one folder name: one that could name another path is never joined.
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      // Allowing letters and digits only rules out separators and dots, so an id such as "../x"
      // never becomes part of a path.
      const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
      return plain && fs::is_directory(extensions / id, ec);
    });
  }
  fs::directory_iterator ids_it(extensions, ec);
  for (; !ec && ids_it != fs::directory_iterator(); ids_it.increment(ec)) {
    // Errors within one extension's folder stay in `inner`, so the search goes on with the next
    // extension.
    std::error_code inner;
    if (!fs::is_directory(ids_it->path(), inner)) continue;
    fs::directory_iterator versions(ids_it->path(), inner);
    for (; !inner && versions != fs::directory_iterator(); versions.increment(inner)) {
      const auto manifest = read_browser_json(versions->path() / "manifest.json");
      // The first match ends the search. A manifest without a text name gives an empty optional,
      // which is unequal to the product name.
      if (manifest && json::get_string(*manifest, "name") == kProductName) return true;
    }
  }
  return false;
}

std::vector<ProfileProtection> profiles(const fs::path& browser_folder, const std::vector<std::string>& ids) {
  // Read once per browser folder and then shared by its profiles, since the names of all of them
  // are in the same file.
  const auto names = profile_names(browser_folder);
  std::vector<ProfileProtection> out;
  for (const auto& dir : profile_dirs(browser_folder)) {
    out.push_back({dir, display_name(names, dir), profile_has_extension(browser_folder / dir, ids)});
  }
  return out;
}

std::vector<BrowserProtection> browsers(const std::vector<BrowserDir>& dirs, const std::vector<std::string>& ids) {
  std::vector<BrowserProtection> out;
  for (const auto& [key, folder] : dirs) {
    BrowserProtection b;
    b.browser = key;
    std::error_code ec;
    b.installed = fs::is_directory(folder, ec);
    if (b.installed) {
      b.profiles = profiles(folder, ids);
      // all_of is true for an empty range, so without the first test a browser with no profiles
      // would count as protected. A single unprotected profile makes the whole browser
      // unprotected.
      b.is_protected = !b.profiles.empty() && std::all_of(b.profiles.begin(), b.profiles.end(),
                                                          [](const ProfileProtection& p) { return p.is_protected; });
    }
    // A browser that is not installed still gets its record, with both flags false and no
    // profiles, so the result has one record for each input folder.
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<BrowserProtection> browsers(const std::vector<std::string>& ids) {
  return browsers(platform::browser_dirs(), ids);
}

// ---- readers of the system's texts --------------------------------------------------------------

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  for_each_line(text, [&](std::string_view line) {
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#') return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq);
    // The key must match exactly: PRETTY_NAME and VERSION are passed over, and so is "NAME =x",
    // whose key ends in a blank.
    std::optional<std::string>* slot = key == "NAME" ? &release.name : key == "VERSION_ID" ? &release.version_id : nullptr;
    if (slot == nullptr) return;
    // A value with an open quote is ignored and leaves an earlier valid assignment in place.
    if (auto value = shell_word(line.substr(eq + 1))) *slot = std::move(*value);  // as a shell would: the last one
  });
  return release;
}

std::optional<std::string> root_source(std::string_view mountinfo) {
  std::optional<std::string> source;
  for_each_line(mountinfo, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto fields = split_blank(line);
    // Six fixed fields, the separator, the type and the source make nine, the least that can hold
    // a source.
    if (fields.size() < 9) return;
    // The search starts behind the six fixed fields because the number of optional fields varies.
    // In "36 25 8:2 / / rw - ext4 /dev/sda2 rw" the separator is field 6 and the source field 8,
    // counted from 0.
    const auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (separator == fields.end() || fields.end() - separator < 3) return;
    if (unescape_octal(fields[4]) != "/") return;
    // Overwrites the result of an earlier line, so the last mount at "/" wins. The decoded copy
    // does not depend on the table's text.
    source = unescape_octal(*(separator + 2));
  });
  return source;
}

// One "crypt" line is enough: "lvm", "crypt", "part", "disk" gives true, "part", "disk" gives
// false, and blank output gives none.
std::optional<bool> encrypted_by_types(std::string_view lsblk_types) {
  bool any = false;
  bool crypt = false;
  for_each_line(lsblk_types, [&](std::string_view line) {
    line = text::trim(line);
    if (line.empty()) return;
    any = true;
    crypt = crypt || line == "crypt";
  });
  if (crypt) return true;
  if (any) return false;
  return std::nullopt;
}

std::optional<bool> unattended_upgrades(std::string_view apt_config_dump) {
  std::optional<std::string_view> value;
  for_each_line(apt_config_dump, [&](std::string_view line) {
    // APT::Periodic::Unattended-Upgrade "1";
    if (value || !line.starts_with(kUnattendedKey)) return;
    std::string_view rest = line.substr(kUnattendedKey.size());
    // The blank and quote required right after the key keep out longer keys that begin with it.
    // The size test excludes a remainder of three characters, where one quote would serve as both
    // opening and closing quote and size() - 4 would wrap.
    if (!rest.starts_with(" \"") || !rest.ends_with("\";") || rest.size() < 4) return;
    // For the remainder of the line, a blank followed by "1"; the size is 5, so one character from
    // position 2 is taken: 1.
    value = rest.substr(2, rest.size() - 4);
  });
  if (value == "1") return true;
  if (value == "0") return false;
  return std::nullopt;
}

std::optional<std::string> application_name(std::string_view desktop_file) {
  bool in_entry = false;
  bool seen_entry = false;
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> no_display;
  std::optional<std::string> hidden;
  for_each_line(desktop_file, [&](std::string_view line) {
    const std::string_view bare = trim_blanks(line);
    if (bare.empty() || bare.front() == '#') return;
    if (bare.front() == '[') {
      // Only the first "Desktop Entry" group counts; a later group of the same name is not read.
      in_entry = bare == "[Desktop Entry]" && !seen_entry;
      seen_entry = seen_entry || in_entry;
      return;
    }
    if (!in_entry) return;
    // Keys are compared whole, so a localised "Name[de]" does not fill the Name slot.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    std::optional<std::string>* slot = key == "Type"       ? &type
                                       : key == "Name"     ? &name
                                       : key == "NoDisplay" ? &no_display
                                       : key == "Hidden"   ? &hidden
                                                           : nullptr;
    if (slot == nullptr || *slot) return;  // the first of a key given twice
    *slot = unescape_desktop(trim_blanks(line.substr(eq + 1)));
  });
  // An entry without a Type is refused as well, since an empty optional differs from
  // "Application". Missing NoDisplay and Hidden keys count as not set.
  if (type != "Application" || no_display == "true" || hidden == "true") return std::nullopt;
  return name ? std::move(*name) : std::string();
}

// ---- the sources --------------------------------------------------------------------------------

namespace platform {

std::vector<BrowserDir> browser_dirs(const char* config_home, const char* home) {
  const auto base = config_base(config_home, home);
  if (!base) return {};
  return {{"chrome", *base / "google-chrome"},
          {"edge", *base / "microsoft-edge"},
          {"brave", *base / "BraveSoftware/Brave-Browser"},
          {"chromium", *base / "chromium"}};
}

std::vector<BrowserDir> browser_dirs() { return browser_dirs(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

// The steps do not depend on each other's success except that lsblk needs the mount source. A
// failed tool leaves its own field null and the rest is still filled in.
Posture posture(const corvane::platform::ToolTable& tools) {
  Posture p;

  const OsRelease release = parse_os_release(read_system_file(tools.os_release, kOsReleaseMax));
  p.osName = release.name ? clean(*release.name, kOsTextMax) : std::string();
  // Also covers a NAME that is present but empty after cleaning. The version has no such fallback
  // and may stay empty.
  if (p.osName.empty()) p.osName = "Linux";
  p.osVersion = release.version_id ? clean(*release.version_id, kOsTextMax) : std::string();

  // Only a device path goes to lsblk: a pseudo source ("overlay", "rootfs") is no block device.
  const auto source = root_source(read_system_file(tools.mountinfo, kMountinfoMax));
  // Sources that are not paths, such as a ZFS dataset name, leave diskEncrypted null. The leading
  // slash also means lsblk cannot take the source for an option.
  if (source && source->starts_with('/')) {
    // -s lists the device together with the devices it is built on, so a "crypt" layer below a
    // logical volume is seen too. -n leaves out the heading, which would otherwise be read as a
    // type.
    if (const auto types = run(tools.lsblk, {"-n", "-s", "-o", "TYPE", *source}, kPostureToolLimit)) {
      p.diskEncrypted = encrypted_by_types(*types);
    }
  }

  if (const auto dump = run(tools.apt_config, {"dump", std::string(kUnattendedKey)}, kPostureToolLimit)) {
    p.autoUpdates = unattended_upgrades(*dump);
  }
  return p;
}

std::vector<fs::path> application_folders(const char* data_home, const char* home, const char* data_dirs) {
  std::vector<fs::path> folders;
  const auto absolute = [](std::string_view s) { return !s.empty() && s.front() == '/'; };
  // A relative or empty `data_home` counts as unset and lets `home` supply the user's folder. That
  // folder goes first because desktop_files keeps the first entry of each id.
  if (data_home != nullptr && absolute(data_home)) {
    folders.push_back(fs::path(data_home) / "applications");
  } else if (home != nullptr && absolute(home)) {
    folders.push_back(fs::path(home) / ".local/share/applications");
  }
  std::string_view dirs = data_dirs != nullptr && data_dirs[0] != '\0' ? data_dirs : "/usr/local/share:/usr/share";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Empty and relative items are skipped one by one: "/a::b:/c" gives "/a/applications" and
    // "/c/applications".
    if (absolute(dir)) folders.push_back(fs::path(dir) / "applications");
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return folders;
}

std::vector<Program> programs(const std::vector<fs::path>& folders) {
  json::Value list = json::Value::array();
  for (const auto& [path, id] : desktop_files(folders)) {
    std::string text;
    if (files::read_file(path, text, files::Links::Refuse, kDesktopFileMax) != files::Status::Read) continue;
    auto name = application_name(text);
    if (!name) continue;
    // The entry's id stands in the publisher member, so two entries with the same name but
    // different ids both stay in the list.
    list.push_back(json::Value{{"n", std::move(*name)}, {"v", ""}, {"p", id}});
  }
  // Going through the text form gives desktop entries the same cleaning, order, duplicate rule and
  // cap as other input of parse_programs.
  return parse_programs(json::compact(list));
}

}  // namespace platform

Posture posture() { return platform::posture(corvane::platform::tools()); }

// The environment is read anew on each call, and an unset variable arrives as null, which
// application_folders accepts.
std::vector<Program> programs() {
  return platform::programs(
      platform::application_folders(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), std::getenv("XDG_DATA_DIRS")));
}

}  // namespace corvane::endpoint
