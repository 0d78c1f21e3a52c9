// The file secret scan: walks chosen folders and reports files that hold plaintext secrets,
// password exports, files named like password lists and private keys without a passphrase. It
// never changes a file and never shows a found secret: a finding carries a masked preview only.
// Also the records that leave a scan, the set of findings the user may act on, and the root lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "scan/exports.h"
#include "scan/rules.h"

namespace corvane::sprawl {

// The bounds of one scan.
struct Limits {
  std::uint64_t max_files;     // stop once this many files were seen (every entry but a folder)
  std::uint64_t max_findings;  // stop once this many findings were gathered; the list is cut to it
  std::uint64_t max_depth;     // folders at this depth or deeper are not entered (a root's entries: 1)
  std::chrono::steady_clock::duration time_limit;  // stop once more than this has passed
};

// The scan command and the quick full scan; the deep full scan.
inline constexpr Limits kQuickLimits{60'000, 500, 8, std::chrono::seconds(90)};
inline constexpr Limits kFullLimits{3'000'000, 2'000, 18, std::chrono::hours(4)};

// One reported file or line.
struct Finding {
  std::string path;   // the file's path (invalid UTF-8 as U+FFFD)
  std::uint64_t line; // 1-based line of a rule finding; 1 for an export; 0 for a file named alone
  std::string rule;   // a rule id, "password_export" or "password_file"
  std::string label;
  std::string severity;
  std::string preview;                    // the masked value or a fixed note, never the secret
  std::optional<std::uint64_t> modified;  // ms since the Unix epoch; none when unknown or earlier
  std::uint64_t size;

  bool operator==(const Finding&) const = default;
};

// The outcome of one scan.
struct Report {
  std::vector<Finding> findings;  // sorted: critical, high, medium, then any other word; then by path
  std::uint64_t files_scanned = 0;
  std::vector<std::string> roots;  // as given, whether they existed or not
  bool truncated = false;          // a limit stopped the scan
  bool cancelled = false;          // the observer stopped the scan
};

// The JSON forms, written member by member in this order: a finding's "path", "line", "rule",
// "label", "severity", "preview", "modified" (null when absent), "size"; a report's "findings",
// "filesScanned", "roots", "truncated", "cancelled".
json::Ordered to_json(const Finding& finding);
json::Ordered to_json(const Report& report);
// The report as the scan command answers it: compact, no trailing newline.
std::string write(const Report& report);

// Reads a finding back (the stored full-scan report holds them): an object with every member
// but "modified" (missing or null: absent), or an array of the eight in order; members of another
// type (a negative or fractional number, a text for a number) refuse it; other members are
// ignored.
std::optional<Finding> finding_from_json(const json::Value& value);

// What a scan reports to its caller and asks of it; called on the scanning thread.
class Observer {
 public:
  virtual ~Observer() = default;
  // Before each work unit (done so far, all units, the unit's path), and once at the end with done
  // equal to all and an empty path.
  virtual void unit(std::uint64_t done, std::uint64_t total, const std::filesystem::path& current) = 0;
  // After every 64th file: files seen, findings so far (the file's own not yet counted), its folder.
  virtual void files(std::uint64_t scanned, std::uint64_t found, const std::filesystem::path& current) = 0;
  // Asked before every entry; true stops the scan.
  virtual bool cancelled() = 0;
};

// The observer that wants nothing.
class Silent final : public Observer {
 public:
  void unit(std::uint64_t, std::uint64_t, const std::filesystem::path&) override {}
  void files(std::uint64_t, std::uint64_t, const std::filesystem::path&) override {}
  bool cancelled() override { return false; }
};

// What tests and the benchmark can ask of a scan besides its roots and limits.
struct Probe {
  DatalessCheck dataless;                // added to the platform's dataless check; called on any of
                                         // the scan's threads, so it must be safe to call at once
  std::uint64_t* files_read = nullptr;   // counts the files whose text was read
  std::uint64_t* bytes_read = nullptr;   // and their bytes
  std::size_t threads = 0;               // threads that read and match files; 0: the scan's choice
  bool serial = false;                   // no such threads: the walk examines each file itself when
                                         // it takes it up, and walks no entry ahead
};

// Scans `roots` in order, each root looked at without following a link (a link, a missing root
// or a special file contributes nothing). Never fails: what cannot be read is passed over.
//
// The calling thread walks the folders and takes up every entry in the walk's order; a few threads
// of the scan's own (one per processor, at most 8, started as files come and joined before the
// call returns) read and match the files meanwhile, a bounded number of files ahead. The observer
// is called on the calling thread only, and the report, the progress and the points where a limit
// or a cancel stops the scan are those of a walk that examined each file itself.
Report scan_observed(const std::vector<std::filesystem::path>& roots, const Limits& limits, Observer& observer,
                     const Probe& probe = {});

// The findings the user may act on: the (path, line, rule) of each finding of the last scan shown.
// Paths compare byte for byte. No lock of its own: its holder keeps it under one.
class Results {
 public:
  void record(const std::vector<Finding>& findings);  // replaces the whole set
  bool contains(std::string_view path, std::uint64_t line, std::string_view rule) const;
  bool contains_path(std::string_view path) const;  // with any line and rule
  void forget_path(std::string_view path);

 private:
  using Entry = std::tuple<std::string, std::uint64_t, std::string>;
  using Key = std::tuple<std::string_view, std::uint64_t, std::string_view>;
  // Orders entries and looked-up keys alike, so that a look-up copies no text.
  struct Less {
    using is_transparent = void;
    static Key key(const Entry& e) { return {std::get<0>(e), std::get<1>(e), std::get<2>(e)}; }
    static Key key(const Key& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) < key(b);
    }
  };
  std::set<Entry, Less> entries_;
};

// The roots of a scan command that names none: the user's desktop, documents and downloads folders
// (as the desktop's user-dirs.dirs names them, see platform::user_dir), the usual folders for code,
// and the credential folders and files, under HOME; each folder once.
std::vector<std::filesystem::path> default_roots();
// HOME (resolved when HOME itself is a link, which the walk would not enter) and the data drives.
std::vector<std::filesystem::path> full_roots();
// The mounted data volumes: the folders in /media/$USER, then /run/media/$USER, leaving out links
// and backup or recovery volumes.
std::vector<std::filesystem::path> data_drives();
// Where the desktop mounts this user's volumes: /media/$USER, then /run/media/$USER; none when the
// user's name cannot be had.
std::vector<std::filesystem::path> drive_bases();
// The volumes in each of `bases`, in that order, by the rule of data_drives.
std::vector<std::filesystem::path> drives_in(const std::vector<std::filesystem::path>& bases);
// full_roots in canonical form: the folders inside which findings may be acted on.
std::vector<std::filesystem::path> allowed_roots();

}  // namespace corvane::sprawl
