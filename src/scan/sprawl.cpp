#include "scan/sprawl.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/fd.h"
#include "base/text.h"
#include "platform/user_dirs.h"

namespace corvane::sprawl {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFindingsPerFile = 20;
constexpr std::uint64_t kFilesPerReport = 64;
constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";

constexpr std::string_view kExportLabel = "Exported passwords (browser or password manager)";
constexpr std::string_view kPasswordFileLabel = "File named like a password list";

// Folders never entered: tool caches, dependencies, build output, version control, system folders.
constexpr std::array<std::string_view, 27> kSkipExact{
    ".hg",    ".m2",     ".git",    ".svn",     "venv",       "dist",        ".npm",         "Pods",         ".venv",
    "build",  ".next",   ".nuxt",   "target",   ".cache",     ".cargo",      "vendor",       ".Trash",       ".rustup",
    "Library", "AppData", ".gradle", "coverage", ".terraform", "__pycache__", "node_modules", "site-packages",
    "bower_components"};
// The same, for names whose letter case varies between file systems (A to Z only).
constexpr std::array<std::string_view, 17> kSkipIgnoringCase{
    "Windows",    "Program Files", "Program Files (x86)", "ProgramData", "$Recycle.Bin", "System Volume Information",
    "Recovery",   "PerfLogs",      "Config.Msi",          "$WINDOWS.~BT", "$WinREAgent", "MSOCache",
    ".Spotlight-V100", ".fseventsd", ".Trashes", ".DocumentRevisions-V100", "Backups.backupdb"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder that holds a file, or the file's own path when the path names no folder.
std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::optional<std::uint64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

int rank(std::string_view severity) {
  if (severity == "critical") return 0;
  if (severity == "high") return 1;
  if (severity == "medium") return 2;
  return 3;
}

std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// HOME when it is set and absolute.
std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || h[0] != '/') return std::nullopt;
  return fs::path(h);
}

// The user's own Trash, in canonical form: the scan treats it as the Linux counterpart of ".Trash".
std::optional<std::string> home_trash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return canonical(join(data, "Trash"));
  const auto h = home();
  if (!h) return std::nullopt;
  return canonical(join(h->native(), ".local/share/Trash"));
}

// A folder the walk holds open while entries of it wait on the stack: they are looked at and opened
// relative to it, which saves the kernel the walk down the whole path each time and means a folder
// swapped for a link after it was listed cannot send the walk elsewhere.
using Folder = std::shared_ptr<const fd::Owned>;

// Opens the folder `name` in `at` (or AT_FDCWD and a path) without following a link in its place,
// and gives its entries, "." and ".." left out. False when it cannot be opened or listed.
//
// The walk takes a folder's entries last to first, and stops before the entry after its last
// allowed file; so of a folder with more files than the scan may still see, the entries listed
// before the last `files_left` files (by the listing's own type; an unknown type may be a folder)
// would never be taken. They are not kept (but the last of them): a folder of a million files costs
// the memory of the files the scan can reach, not of the million.
bool list(int at, const char* name, Folder& folder, std::vector<std::string>& names,
          std::uint64_t files_left = UINT64_MAX) {
  auto opened = std::make_shared<fd::Owned>(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!*opened) return false;
  const int listing = ::fcntl(opened->get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return false;
  }
  std::vector<bool> is_file;  // beside names
  std::size_t first = 0;      // names before it are out of reach
  std::uint64_t files = 0;    // among names[first...]
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    // What the walk counts as a file: neither a folder nor a link (which it passes over uncounted).
    const bool file = entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN;
    names.emplace_back(n);
    is_file.push_back(file);
    if (file && ++files > files_left) {
      while (!is_file[first]) ++first;
      ++first;
      --files;
      if (first > 4096 && first > names.size() / 2) {
        const auto gone = static_cast<std::ptrdiff_t>(first - 1);
        names.erase(names.begin(), names.begin() + gone);
        is_file.erase(is_file.begin(), is_file.begin() + gone);
        first = 1;
      }
    }
  }
  ::closedir(dir);
  // The last entry out of reach stays: taking it up is where the walk finds its limit reached.
  if (first > 0) names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(first - 1));
  folder = std::move(opened);
  return true;
}

bool list(const std::string& path, std::vector<std::string>& names) {
  Folder unused;
  return list(AT_FDCWD, path.c_str(), unused, names);
}

// One entry of the walk: its path (what findings show), its depth, and the open folder that holds
// it with the offset of its name in the path; a root has no folder and is reached by its path.
struct Entry {
  std::string path;
  std::uint64_t depth;
  Folder folder;
  std::size_t name_at = 0;

  int at() const { return folder ? folder->get() : AT_FDCWD; }
  const char* name() const { return path.c_str() + name_at; }

  static Entry in(const std::string& parent, const std::string& name, std::uint64_t depth, const Folder& folder) {
    std::string path = join(parent, name);
    const std::size_t name_at = path.size() - name.size();
    return {std::move(path), depth, folder, name_at};
  }
};

class Walk {
 public:
  Walk(const Limits& limits, Observer& observer, const Probe& probe)
      : limits_(limits), observer_(observer), probe_(probe), started_(std::chrono::steady_clock::now()),
        home_trash_(home_trash()) {}

  Report run(const std::vector<fs::path>& roots) {
    std::vector<Entry> units;
    for (const fs::path& root : roots) add_units(root.native(), units);

    enum class End { Done, Truncated, Cancelled } end = End::Done;
    for (std::size_t u = 0; u < units.size() && end == End::Done; ++u) {
      observer_.unit(u, units.size(), units[u].path);
      std::vector<Entry> stack{std::move(units[u])};
      while (!stack.empty()) {
        const Entry entry = std::move(stack.back());
        stack.pop_back();
        if (observer_.cancelled()) {
          end = End::Cancelled;
          break;
        }
        if (files_seen_ >= limits_.max_files || findings_.size() >= limits_.max_findings ||
            std::chrono::steady_clock::now() - started_ > limits_.time_limit) {
          end = End::Truncated;
          break;
        }
        struct stat st {};
        if (::fstatat(entry.at(), entry.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
          if (entry.depth >= limits_.max_depth || skipped(name_of(entry.path), entry.path)) continue;
          Folder folder;
          std::vector<std::string> names;
          if (!list(entry.at(), entry.name(), folder, names, limits_.max_files - files_seen_)) continue;
          for (const std::string& name : names) stack.push_back(Entry::in(entry.path, name, entry.depth + 1, folder));
          continue;
        }
        ++files_seen_;
        if (files_seen_ % kFilesPerReport == 0) {
          observer_.files(files_seen_, findings_.size(), fs::path(std::string(folder_of(entry.path))));
        }
        examine(entry, st);
      }
    }
    observer_.unit(units.size(), units.size(), fs::path());
    secret::wipe(text_.data(), text_.size());

    Report report;
    if (findings_.size() > limits_.max_findings) findings_.resize(static_cast<std::size_t>(limits_.max_findings));
    std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
      const int ra = rank(a.severity);
      const int rb = rank(b.severity);
      return ra != rb ? ra < rb : a.path < b.path;
    });
    report.findings = std::move(findings_);
    report.files_scanned = files_seen_;
    for (const fs::path& root : roots) report.roots.push_back(text::utf8_lossy(root.native()));
    report.truncated = end == End::Truncated;
    report.cancelled = end == End::Cancelled;
    return report;
  }

 private:
  // A root that is a regular file is one unit; a folder gives one unit per entry, in byte order.
  static void add_units(const std::string& root, std::vector<Entry>& units) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      units.push_back({root, 1, nullptr, 0});
    } else if (S_ISDIR(st.st_mode)) {
      Folder folder;
      std::vector<std::string> names;
      if (!list(AT_FDCWD, root.c_str(), folder, names)) return;
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) units.push_back(Entry::in(root, name, 1, folder));
    }
  }

  bool skipped(std::string_view name, const std::string& path) const {
    if (std::find(kSkipExact.begin(), kSkipExact.end(), name) != kSkipExact.end()) return true;
    if (std::any_of(kSkipIgnoringCase.begin(), kSkipIgnoringCase.end(),
                    [&](std::string_view s) { return equal_ignoring_case(name, s); })) {
      return true;
    }
    // The Linux Trash folders: ".Trash-<uid>" at the top of a volume, and the user's own.
    constexpr std::string_view kVolumeTrash = ".Trash-";
    if (name.substr(0, kVolumeTrash.size()) == kVolumeTrash && name.size() > kVolumeTrash.size() &&
        std::all_of(name.begin() + kVolumeTrash.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
    return name == "Trash" && home_trash_ && canonical(path) == home_trash_;
  }

  Finding finding(const std::string& path, std::uint64_t line, std::string_view rule, std::string_view label,
                  std::string_view severity, std::string preview) const {
    return {text::utf8_lossy(path), line, std::string(rule), std::string(label), std::string(severity),
            std::move(preview), std::nullopt, 0};
  }

  void examine(const Entry& entry, const struct stat& st) {
    const std::string& path = entry.path;
    const std::string_view name = name_of(path);
    const bool named = named_like_passwords_name(name);
    const bool readable_name = candidate_name(name);
    const bool is_dataless = dataless(st) || (probe_.dataless && probe_.dataless(path, st));
    if (named && (!readable_name || is_dataless)) {
      Finding f = finding(path, 0, "password_file", kPasswordFileLabel, "medium", "not opened");
      f.modified = modified_ms(st);
      f.size = static_cast<std::uint64_t>(st.st_size);
      findings_.push_back(std::move(f));
      return;
    }
    if (!readable_name || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes || is_dataless) return;
    struct stat read_st {};
    if (!load_text(entry.at(), entry.name(), path, text_, read_st, probe_.dataless)) return;
    if (probe_.files_read != nullptr) ++*probe_.files_read;
    if (probe_.bytes_read != nullptr) *probe_.bytes_read += static_cast<std::uint64_t>(read_st.st_size);

    const std::string_view t = text_.view();
    std::vector<Finding> mine;
    if (password_export(fs::path(std::string(name)), first_line(t))) {
      std::uint64_t lines = 0;
      for (std::size_t pos = 0; pos < t.size();) {
        const Line l = line_at(t, pos);
        if (!text::trim(t.substr(l.begin, l.end - l.begin)).empty()) ++lines;
        pos = l.next;
      }
      const std::uint64_t logins = lines == 0 ? 0 : lines - 1;
      mine.push_back(finding(path, 1, "password_export", kExportLabel, "critical",
                             std::to_string(logins) + " saved logins"));
    } else {
      std::bitset<kRuleCount> rows;
      const bool settings = settings_like_name(name);
      for (std::size_t r = 0; r < kRuleCount; ++r) rows[r] = settings || !RULES[r].settings_only;
      bool has_key = false;
      std::optional<bool> key_protected;  // decided once, at the first private-key line
      each_line_hit(t, SIZE_MAX, rows, [&](const LineHit& hit) {
        const Rule& rule = RULES[hit.row];
        std::string preview;
        if (hit.row == kPrivateKeyRow) {
          if (has_key) return Verdict::NextRow;
          if (!key_protected) {
            key_protected = t.find("ENCRYPTED") != std::string_view::npos ||
                            (t.find(kOpensshBegin) != std::string_view::npos && !unprotected_ssh_key(t));
          }
          if (*key_protected) return Verdict::NextRow;
          has_key = true;
          preview = "unprotected private key";
        } else {
          if (placeholder(hit.value)) return Verdict::NextRow;
          preview = mask(hit.value);
        }
        mine.push_back(finding(path, hit.line, rule.id, rule.label, rule.severity, std::move(preview)));
        return mine.size() >= kFindingsPerFile ? Verdict::Stop : Verdict::Taken;
      });
      if (mine.empty() && named) {
        mine.push_back(finding(path, 0, "password_file", kPasswordFileLabel, "medium", "check its contents"));
      }
    }
    for (Finding& f : mine) {
      f.modified = modified_ms(read_st);
      f.size = static_cast<std::uint64_t>(read_st.st_size);
      findings_.push_back(std::move(f));
    }
  }

  const Limits& limits_;
  Observer& observer_;
  const Probe& probe_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::string> home_trash_;
  std::uint64_t files_seen_ = 0;
  std::vector<Finding> findings_;
  secret::String text_;  // the file being examined; one buffer for the whole scan, wiped at the end
};

template <class T>
std::optional<T> element(const json::Value& array, std::size_t i);

template <>
std::optional<std::string> element(const json::Value& array, std::size_t i) {
  const json::Value& v = array[i];
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

template <>
std::optional<std::uint64_t> element(const json::Value& array, std::size_t i) {
  return json::as_u64(array[i]);
}

}  // namespace

json::Ordered to_json(const Finding& finding) {
  json::Ordered out = json::Ordered::object();
  out["path"] = finding.path;
  out["line"] = finding.line;
  out["rule"] = finding.rule;
  out["label"] = finding.label;
  out["severity"] = finding.severity;
  out["preview"] = finding.preview;
  out["modified"] = finding.modified ? json::Ordered(*finding.modified) : json::Ordered(nullptr);
  out["size"] = finding.size;
  return out;
}

json::Ordered to_json(const Report& report) {
  json::Ordered findings = json::Ordered::array();
  for (const Finding& f : report.findings) findings.push_back(to_json(f));
  json::Ordered out = json::Ordered::object();
  out["findings"] = std::move(findings);
  out["filesScanned"] = report.files_scanned;
  out["roots"] = report.roots;
  out["truncated"] = report.truncated;
  out["cancelled"] = report.cancelled;
  return out;
}

std::string write(const Report& report) { return json::compact(to_json(report)); }

std::optional<Finding> finding_from_json(const json::Value& value) {
  std::optional<std::string> path, rule, label, severity, preview;
  std::optional<std::uint64_t> line, size;
  const json::Value* modified = nullptr;
  if (value.is_object()) {
    path = json::get_string(value, "path");
    line = json::get_u64(value, "line");
    rule = json::get_string(value, "rule");
    label = json::get_string(value, "label");
    severity = json::get_string(value, "severity");
    preview = json::get_string(value, "preview");
    size = json::get_u64(value, "size");
    if (const auto it = value.find("modified"); it != value.end()) modified = &*it;
  } else if (value.is_array() && value.size() == 8) {
    path = element<std::string>(value, 0);
    line = element<std::uint64_t>(value, 1);
    rule = element<std::string>(value, 2);
    label = element<std::string>(value, 3);
    severity = element<std::string>(value, 4);
    preview = element<std::string>(value, 5);
    modified = &value[6];
    size = element<std::uint64_t>(value, 7);
  } else {
    return std::nullopt;
  }
  if (!path || !line || !rule || !label || !severity || !preview || !size) return std::nullopt;
  Finding f{std::move(*path), *line, std::move(*rule), std::move(*label), std::move(*severity),
            std::move(*preview), std::nullopt, *size};
  if (modified != nullptr && !modified->is_null()) {
    f.modified = json::as_u64(*modified);
    if (!f.modified) return std::nullopt;
  }
  return f;
}

Report scan_observed(const std::vector<fs::path>& roots, const Limits& limits, Observer& observer, const Probe& probe) {
  return Walk(limits, observer, probe).run(roots);
}

void Results::record(const std::vector<Finding>& findings) {
  decltype(entries_) fresh;
  for (const Finding& f : findings) fresh.emplace(f.path, f.line, f.rule);
  entries_ = std::move(fresh);
}

bool Results::contains(std::string_view path, std::uint64_t line, std::string_view rule) const {
  return entries_.find(Key{path, line, rule}) != entries_.end();
}

bool Results::contains_path(std::string_view path) const {
  const auto it = entries_.lower_bound(Key{path, 0, {}});
  return it != entries_.end() && std::get<0>(*it) == path;
}

void Results::forget_path(std::string_view path) {
  auto it = entries_.lower_bound(Key{path, 0, {}});
  while (it != entries_.end() && std::get<0>(*it) == path) it = entries_.erase(it);
}

std::vector<fs::path> default_roots() {
  const auto h = home();
  if (!h) return {};
  std::vector<fs::path> roots;
  std::set<fs::path> taken;  // as written, without a trailing "/": a folder named twice is scanned once
  std::error_code ec;
  const auto add_folder = [&](fs::path p) {
    if (!p.has_filename()) p = p.parent_path();
    if (fs::is_directory(p, ec) && taken.insert(p.lexically_normal()).second) roots.push_back(std::move(p));
  };
  // The desktop, documents and downloads folders where the desktop keeps them (the same names under
  // HOME when it names none, or names one outside HOME).
  add_folder(platform::user_dir("DESKTOP", "Desktop", *h));
  add_folder(platform::user_dir("DOCUMENTS", "Documents", *h));
  add_folder(platform::user_dir("DOWNLOAD", "Downloads", *h));
  for (const char* name : {"code", "src", "dev", "projects", "Projects", "repos", "git", "workspace", "source/repos",
                           "go/src", ".ssh", ".aws", ".docker"}) {
    add_folder(*h / name);
  }
  for (const char* name : {".netrc", ".npmrc", ".pypirc", ".git-credentials"}) {
    const fs::path p = *h / name;
    if (fs::is_regular_file(p, ec)) roots.push_back(p);
  }
  return roots;
}

std::vector<fs::path> full_roots() {
  std::vector<fs::path> roots;
  if (const auto h = home()) {
    std::error_code ec;
    if (fs::is_directory(*h, ec)) {
      // The walk does not enter a root that is a link, so a linked home is given resolved.
      if (fs::is_symlink(*h, ec)) {
        if (auto resolved = canonical(h->native())) roots.emplace_back(std::move(*resolved));
      } else {
        roots.push_back(*h);
      }
    }
  }
  for (fs::path& drive : data_drives()) roots.push_back(std::move(drive));
  return roots;
}

std::vector<fs::path> drives_in(const std::vector<fs::path>& bases) {
  std::vector<fs::path> drives;
  for (const fs::path& base : bases) {
    std::vector<std::string> names;
    if (!list(base.native(), names)) continue;
    for (const std::string& name : names) {
      const std::string path = join(base.native(), name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      std::string folded(name);
      std::transform(folded.begin(), folded.end(), folded.begin(), lower);
      const std::string_view n = folded;
      if (n.find("time machine") != n.npos || n.find("backup") != n.npos || n.find("recovery") != n.npos ||
          n.substr(0, 9) == "com.apple") {
        continue;
      }
      drives.emplace_back(path);
    }
  }
  return drives;
}

std::vector<fs::path> drive_bases() {
  std::string user;
  if (const char* u = std::getenv("USER"); u != nullptr && u[0] != '\0') {
    user = u;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      user = found->pw_name;
    }
  }
  if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..") return {};
  return {fs::path("/media") / user, fs::path("/run/media") / user};
}

std::vector<fs::path> data_drives() { return drives_in(drive_bases()); }

std::vector<fs::path> allowed_roots() {
  std::vector<fs::path> roots;
  for (const fs::path& root : full_roots()) {
    if (auto resolved = canonical(root.native())) roots.emplace_back(std::move(*resolved));
  }
  return roots;
}

}  // namespace corvane::sprawl
