/*
 * Two paths run through this code. Listing takes one pass over the folder to gather cheap
 * metadata, sorts and cuts the result, and only then does the costly work of hashing and reading
 * extended attributes for the files that remain. Moving a file aside first resolves the given path
 * and proves it lies directly in the folder, then tries numbered names until one is free. No state
 * is kept between calls, so each call looks at the disk afresh and a file may change or vanish
 * between its steps.
 */
#include "browser/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/digest.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/user_dirs.h"

namespace corvane::downloads {

namespace {

// Entries must be lower case and without the dot, because they are compared for equality with what
// extension() returns.
constexpr std::array<std::string_view, 43> kRisky = {
    "exe", "msi",  "msix", "appx", "scr", "com", "pif",      "bat",  "cmd",  "ps1",  "vbs",
    "vbe", "js",   "jse",  "wsf",  "hta", "cpl", "jar",      "lnk",  "reg",  "dll",  "app",
    "pkg", "dmg",  "command", "sh", "deb", "rpm", "appimage", "apk", "iso",  "img",  "vhd",
    "vhdx", "zip", "rar",  "7z",   "docm", "xlsm", "pptm",   "dotm", "xlam", "one"};

constexpr std::array<std::string_view, 6> kUnfinished = {"tmp",      "part",       "partial",
                                                         "download", "crdownload", "opdownload"};

// The ASCII-lower-cased text after the last "."; none without a ".".
std::optional<std::string> extension(std::string_view name) {
  // Only the last dot counts: "report.pdf.EXE" gives "exe". "setup." gives an empty string, which
  // matches no list entry.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return text::ascii_lower(name.substr(dot + 1));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::optional<std::string>& ext) {
  return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

// What the directory pass keeps of a file. The path and name hold the raw bytes, since text with
// replaced bytes might not open the same file.
struct Entry {
  std::filesystem::path path;
  std::string name;
  std::uint64_t modified_ms;
  std::uint64_t size;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One extended attribute of the file itself (a link in its place is not followed); none when it is
// missing, unreadable or larger than kAttrMaxBytes.
std::optional<std::string> attribute(const std::filesystem::path& path, const char* name) {
  // The call fails instead of truncating when the value exceeds this buffer, so a cut address is
  // never returned. The value carries no terminator; its length comes from the result alone.
  std::string value(kAttrMaxBytes, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

}  // namespace

json::Ordered DownloadFile::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); };
  json::Ordered o = json::Ordered::object();
  o["path"] = path;
  o["name"] = name;
  o["size"] = size;
  o["modifiedMs"] = modified_ms;
  o["sha256"] = text_or_null(sha256);
  o["sourceUrl"] = text_or_null(source_url);
  o["referrerUrl"] = text_or_null(referrer_url);
  return o;
}

// No files gives an empty array, not null.
json::Ordered to_json(const std::vector<DownloadFile>& files) {
  json::Ordered list = json::Ordered::array();
  for (const DownloadFile& f : files) list.push_back(f.to_json());
  return list;
}

bool risky(std::string_view name) { return listed(kRisky, extension(name)); }

bool unfinished(std::string_view name) { return listed(kUnfinished, extension(name)); }

std::vector<DownloadFile> recent(const std::filesystem::path& folder, std::uint64_t since_ms,
                                 const BeforeHash& before_hash) {
  std::vector<Entry> entries;
  {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (dfd < 0) return {};
    // On success the stream owns the descriptor and closedir() closes it; only the failure branch
    // closes it by hand.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dfd));
    if (!dir) {
      ::close(dfd);
      return {};
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name.empty() || name.front() == '.') continue;  // hidden, and "." and ".."
      struct stat st{};
      // Looked up relative to the open directory, so renaming the folder meanwhile does not
      // matter. A link is described as itself and then fails the regular-file test.
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A time before 1970 would wrap to a huge unsigned number, pass the since_ms test and sort
      // as the newest.
      if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) continue;
      // Rounds down to whole milliseconds: 5 s and 1,999,999 ns give 5001.
      const std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
      // A file modified exactly at since_ms is left out, so passing the newest time already seen
      // does not list that file again.
      if (ms <= since_ms || unfinished(name)) continue;
      entries.push_back({folder / std::string(name), std::string(name), ms, static_cast<std::uint64_t>(st.st_size)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified_ms > b.modified_ms; });
  // Cutting must follow the sort, or newer files could be dropped; it also bounds how many files
  // are hashed.
  if (entries.size() > kMaxFiles) entries.resize(kMaxFiles);

  std::vector<DownloadFile> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    DownloadFile f;
    f.path = text::utf8_lossy(e.path.native());
    f.name = text::utf8_lossy(e.name);
    f.size = e.size;
    f.modified_ms = e.modified_ms;
    // A failed hash leaves the digest absent and the file still listed.
    if (risky(f.name) && e.size <= kHashMaxBytes) {
      // Calling an empty std::function would throw, and the default argument is empty.
      if (before_hash) before_hash(e.path);
      f.sha256 = hash(e.path);
    }
    const Source s = source(e.path);
    if (s.source) f.source_url = clean_url(*s.source);
    if (s.referrer) f.referrer_url = clean_url(*s.referrer);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> hash(const std::filesystem::path& path) {
  const fd::Owned file = files::open_regular(path, files::Links::Refuse);
  if (!file) return std::nullopt;
  std::optional<digest::FileDigest> d = digest::sha256_fd(file.get(), kHashChunk);
  if (!d) return std::nullopt;
  return std::move(d->sha256);
}

Source source(const std::filesystem::path& path) {
  if (!text::valid(path.native())) return {};
  return {attribute(path, kSourceAttr), attribute(path, kReferrerAttr)};
}

std::optional<std::string> clean_url(std::string_view raw) {
  std::string url = text::printable(raw, kUrlMaxChars);
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
  return url;
}

std::optional<std::filesystem::path> inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::filesystem::path file = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  // Compared after links are resolved: a link in the folder to a file elsewhere fails, as do files
  // in subfolders and the folder itself.
  if (file.parent_path() != dir) return std::nullopt;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

std::optional<std::filesystem::path> folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME fails here too, as its first character is the terminator.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return platform::user_dir("DOWNLOAD", "Downloads", home);
}

Result<std::string> quarantine(const std::filesystem::path& folder, const std::filesystem::path& path) {
  // From here on the resolved path is used, so when `path` is a link its target is renamed, not
  // the link.
  const std::optional<std::filesystem::path> file = inside(folder, path);
  if (!file) return Failure{"not_found"};
  const std::string name = text::utf8_lossy(file->filename().native());
  const std::filesystem::path dir = file->parent_path();
  // "setup.exe" becomes "setup.exe.blocked", then "setup.exe.2.blocked" if that is taken. The loop
  // ends without a name only if n wraps round to 0.
  for (std::uint64_t n = 1; n != 0; ++n) {
    const std::string candidate_name =
        n == 1 ? name + ".blocked" : name + "." + std::to_string(n) + ".blocked";
    const std::filesystem::path candidate = dir / candidate_name;
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // The check above and the rename are two steps: whatever appears meanwhile makes the rename fail
    // with EEXIST rather than be replaced, and the next number is tried.
    if (::renameat2(AT_FDCWD, file->c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return text::utf8_lossy(candidate.native());
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return Failure{"rename_failed"};
    // A file system without the flag: a new link refuses an existing name the same way.
    if (::link(file->c_str(), candidate.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return Failure{"rename_failed"};
    }
    // Both names refer to the file until this succeeds. If it fails, the new name is taken away
    // again, leaving the file under its old one.
    if (::unlink(file->c_str()) != 0) {
      ::unlink(candidate.c_str());
      return Failure{"rename_failed"};
    }
    return text::utf8_lossy(candidate.native());
  }
  return Failure{"rename_failed"};
}

}  // namespace corvane::downloads
