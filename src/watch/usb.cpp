/*
 * Lists the folders under the mount roots as volumes and judges the file names on one volume
 * without opening any file. check opens the top folder and has read_folder go through it, which
 * queues first-level folders on a stack; check then opens each of those relative to the top
 * descriptor. Both levels share one UsbReport, so the file and finding limits hold for the whole
 * volume. Names go to the system calls as raw bytes and into reports as cleaned UTF-8.
 */
#include "watch/usb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/text.h"
#include "scan/sprawl.h"

namespace corvane::usb {

namespace {

// Entries here and in the next list must be lower case and without the dot, since judge compares
// them with the lowered name.
constexpr std::array<std::string_view, 17> kProgramExtensions{"exe", "scr", "com", "pif", "bat", "cmd",
                                                             "vbs", "vbe", "js",  "jse", "wsf", "hta",
                                                             "ps1", "jar", "msi", "dll", "cpl"};
constexpr std::array<std::string_view, 14> kDocumentExtensions{"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx",
                                                              "txt", "jpg", "jpeg", "png", "mp3", "mp4", "zip"};

constexpr std::string_view kAutorun = "An autorun file: it tries to start a program as soon as the drive is opened.";
constexpr std::string_view kHiddenCharacters = "The name contains hidden characters that disguise its real type.";
constexpr std::string_view kShortcut =
    "A shortcut on the drive: USB worms hide the real files and leave shortcuts that run malware.";
constexpr std::string_view kHiddenProgram = "A hidden program: normal drives don't hide programs.";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty string gives one empty part, so
// the result is never empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The reason one file is risky, by the first rule that fits.
std::optional<std::string> judge(std::string_view name, bool top) {
  // `extension` is a view into this string, which must therefore live to the end of the function.
  const std::string lower = text::ascii_lower(name);
  const std::size_t dot = lower.rfind('.');
  const std::string_view extension =
      dot == std::string::npos ? std::string_view() : std::string_view(lower).substr(dot + 1);
  if (top && lower == "autorun.inf") return std::string(kAutorun);
  bool marks = false;
  text::for_each_char(name, [&marks](char32_t c, std::string_view) {
    // `marks` is overwritten for each character, so the callback returns false at the first mark
    // to end the walk; a later plain character would otherwise clear it.
    marks = text::is_direction_mark(c);
    return !marks;
  });
  if (marks) return std::string(kHiddenCharacters);
  // "photo.jpg.exe" splits into "photo", "jpg", "exe" and fits, while "jpg.exe" has only two parts
  // and does not. ".jpg.exe" has an empty first part, so it is reported here and not as a hidden
  // program.
  if (const auto parts = split_dots(lower);
      parts.size() >= 3 && among(kProgramExtensions, extension) && among(kDocumentExtensions, parts[parts.size() - 2])) {
    return "Named like a ." + std::string(parts[parts.size() - 2]) + " file but it is a program (." +
           std::string(extension) + ").";
  }
  if (top && extension == "lnk") return std::string(kShortcut);
  if (name.starts_with('.') && among(kProgramExtensions, extension)) return std::string(kHiddenProgram);
  return std::nullopt;
}

// The names in an open folder, in listing order. Takes `folder` over.
std::vector<std::string> names_in(fd::Owned folder) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return names;
  // fdopendir takes the descriptor over only when it succeeds. Releasing it earlier would leak it
  // on failure; not releasing it would close it twice, once by closedir and once by `folder`.
  folder.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// With O_NOFOLLOW a link as the last part of the name makes the open fail, so a link is not
// entered even if it replaced a folder after the listing.
fd::Owned open_folder(int at, const char* name) {
  return fd::Owned(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool system_volume_information(std::string_view name) { return text::ascii_lower(name) == "system volume information"; }

// Checks the entries of the open folder `at` in listing order, until 2,000 files are checked in
// all. `shown` is empty for the top folder, whose folders go on `stack`, else the first-level
// folder's name and "/".
void read_folder(int at, const std::string& shown, std::vector<std::string>& stack, UsbReport& report) {
  const bool top = shown.empty();
  // closedir closes the descriptor it was given, but `at` is still needed for fstatat here and by
  // check for opening subfolders, so a duplicate is listed. Duplicates share one read position, so
  // listing the same `at` again would not start from the beginning.
  fd::Owned listing(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  listing.release();
  // Folders do not count towards the limit. Once it is reached, folders still on the stack are
  // opened but none of their entries are read.
  while (report.filesChecked < kMaxFiles) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    // Links are not followed, so a link to a folder counts as a file and is judged by its name.
    if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string name = text::utf8_lossy(raw);
    if (S_ISDIR(st.st_mode)) {
      // Only the top folder adds to the stack, which keeps the check to two levels. The raw name
      // is kept because the cleaned one might not match the entry on disk.
      if (top && !name.starts_with('.') && !system_volume_information(name)) stack.emplace_back(raw);
      continue;
    }
    ++report.filesChecked;
    // Past 20 findings, files are still judged and counted but no longer recorded.
    if (auto why = judge(name, top); why && report.findings.size() < kMaxFindings) {
      report.findings.push_back({shown + name, std::move(*why)});
    }
  }
  ::closedir(dir);
}

}  // namespace

json::Value UsbReport::to_json() const {
  json::Value list = json::Value::array();
  for (const UsbFinding& f : findings) list.push_back({{"name", f.name}, {"why", f.why}});
  return {{"drive", drive}, {"filesChecked", filesChecked}, {"findings", std::move(list)}, {"label", label}};
}

namespace platform {

std::vector<std::filesystem::path> roots() { return sprawl::drive_bases(); }

std::vector<Volume> drives(const std::vector<std::filesystem::path>& roots) {
  std::vector<Volume> volumes;
  for (const std::filesystem::path& root : roots) {
    fd::Owned folder = open_folder(AT_FDCWD, root.c_str());
    if (!folder) continue;
    const int at = folder.get();
    // names_in uses up the descriptor it gets, so it gets a duplicate and `at` stays open for the
    // fstatat calls below.
    fd::Owned listing(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!listing) continue;
    for (const std::string& name : names_in(std::move(listing))) {
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      // The path keeps the raw name so that it can be opened; only the display name is cleaned.
      volumes.push_back({root / name, text::utf8_lossy(name)});
    }
  }
  return volumes;
}

std::vector<Volume> drives() { return drives(roots()); }

}  // namespace platform

UsbReport check(const std::filesystem::path& path, std::string_view label) {
  UsbReport report;
  report.drive = text::utf8_lossy(path.native());
  report.label = std::string(label);
  const fd::Owned top = open_folder(AT_FDCWD, path.c_str());
  if (!top) return report;
  // First-level folders by name, opened one at a time from the top folder when their turn comes.
  std::vector<std::string> stack;
  read_folder(top.get(), "", stack, report);
  while (!stack.empty()) {
    // Taken from the back, so folders listed as A, B, C are checked as C, B, A. This order decides
    // which files are left out when the limit is hit.
    const std::string name = std::move(stack.back());
    stack.pop_back();
    if (const fd::Owned folder = open_folder(top.get(), name.c_str())) {
      // The added "/" means `shown` is never empty here, which is how read_folder knows it is not
      // at the top.
      read_folder(folder.get(), text::utf8_lossy(name) + "/", stack, report);
    }
  }
  return report;
}

}  // namespace corvane::usb
