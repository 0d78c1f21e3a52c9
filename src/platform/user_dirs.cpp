/*
 * Finds one of the user's folders by name, falling back to a fixed name under home. user_dir reads
 * the file that user_dirs_file picks, parse_user_dir scans its text line by line through quoted
 * and folder, and below_home then accepts or rejects the result. Parsing is purely textual and may
 * yield a path outside home; only below_home resolves links. No state is kept between calls.
 */
#include "platform/user_dirs.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"

namespace corvane::platform {

namespace {

// The value between the quotes with its escapes resolved; none when the quotes are missing or
// something follows the closing one.
std::optional<std::string> quoted(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      out += s[i];
    } else if (c == '"') {
      const std::string_view rest = s.substr(i + 1);
      // Lines are split at "\n" alone, so a file with CRLF endings leaves a "\r" after the closing
      // quote.
      if (rest.find_first_not_of(" \t\r") != std::string_view::npos) return std::nullopt;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> folder(const std::string& value, const std::filesystem::path& home) {
  constexpr std::string_view kHome = "$HOME";
  if (value.starts_with(kHome)) {
    const std::string_view rest = std::string_view(value).substr(kHome.size());
    if (rest.empty()) return home;
    if (rest.front() != '/') return std::nullopt;  // "$HOMEX" is another variable
    // Joining `home` with an absolute path would discard `home`: "$HOME//Music" has to become
    // `home`/Music, not "/Music".
    std::string_view below = rest;
    while (below.starts_with('/')) below.remove_prefix(1);
    return below.empty() ? home : home / below;
  }
  if (!value.starts_with('/')) return std::nullopt;
  return std::filesystem::path(value);
}

// The components of a resolved path, empty ones (a trailing "/") left out.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

bool below_home(const std::filesystem::path& dir, const std::filesystem::path& home) {
  std::error_code ec;
  const auto resolved_home = std::filesystem::weakly_canonical(home, ec);
  // A path of which no part exists can come back still relative, and comparing its components
  // would prove nothing.
  if (ec || !resolved_home.is_absolute()) return false;
  const auto resolved_dir = std::filesystem::weakly_canonical(dir, ec);
  if (ec || !resolved_dir.is_absolute()) return false;
  const auto h = components(resolved_home);
  const auto d = components(resolved_dir);
  // Whole components are compared, not characters: /home/ann2/x is not below /home/ann, since
  // "ann2" differs from "ann". The size test comes first because it also keeps std::equal from
  // running past the end of `d`.
  return d.size() > h.size() && std::equal(h.begin(), h.end(), d.begin());
}

std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view name,
                                                    const std::filesystem::path& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, `end + 1` would wrap to 0 and a last line lacking "\n" would be
    // scanned forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with(key)) continue;
    const std::optional<std::string> value = quoted(line.substr(key.size()));
    // A NUL cannot be part of a path: such a line names no folder.
    if (!value || value->find('\0') != std::string::npos) continue;
    // A later line that folder refuses leaves the earlier find in place.
    if (auto dir = folder(*value, home)) found = std::move(dir);
  }
  return found;
}

std::filesystem::path user_dirs_file(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "user-dirs.dirs";
  return home / ".config" / "user-dirs.dirs";
}

std::filesystem::path user_dir(std::string_view name, std::string_view fallback, const std::filesystem::path& home) {
  std::string text;
  if (files::read_file(user_dirs_file(home), text, files::Links::Follow, kUserDirsMaxBytes) == files::Status::Read) {
    // The folder is returned as the file spells it, not in its resolved form.
    if (auto dir = parse_user_dir(text, name, home); dir && below_home(*dir, home)) return *dir;
  }
  return home / fallback;
}

}  // namespace corvane::platform
