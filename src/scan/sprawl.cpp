#include "scan/sprawl.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "platform/user_dirs.h"

namespace corvane::sprawl {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFindingsPerFile = 20;
constexpr std::uint64_t kFilesPerReport = 64;
// The examiners: at most one per processor and at most this many; each may be this many files
// ahead of the entry being taken up; and at most this many walked entries wait to be taken up.
constexpr std::size_t kMaxExaminers = 8;
constexpr std::size_t kFilesPerThread = 32;
constexpr std::size_t kMaxSteps = 16384;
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
struct OpenFolder {
  fd::Owned fd;
  // Whether the folder may be searched: whether the status of its entries can be had at all. Found
  // at the first entry the walk looks at, and kept by the walk alone.
  enum class Search : std::uint8_t { Unknown, Yes, No };
  mutable Search search = Search::Unknown;
};
using Folder = std::shared_ptr<const OpenFolder>;

// An entry of a folder listing: its name and its type as the listing gives it (DT_UNKNOWN when the
// file system does not say).
struct Listed {
  std::string name;
  unsigned char type;
};

// Opens the folder `name` in `at` (or AT_FDCWD and a path) without following a link in its place,
// and gives its entries, "." and ".." left out. False when it cannot be opened or listed.
//
// The walk takes a folder's entries last to first, and stops before the entry after its last
// allowed file; so of a folder with more files than the scan may still see, the entries listed
// before the last `files_left` files (by the listing's own type; an unknown type may be a folder)
// would never be taken. They are not kept (but the last of them): a folder of a million files costs
// the memory of the files the scan can reach, not of the million.
bool list(int at, const char* name, Folder& folder, std::vector<Listed>& entries,
          std::uint64_t files_left = UINT64_MAX) {
  auto opened = std::make_shared<OpenFolder>();
  opened->fd = fd::Owned(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened->fd) return false;
  // What the walk counts as a file: neither a folder nor a link (which it passes over uncounted).
  const auto is_file = [](unsigned char type) { return type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN; };
  std::size_t first = 0;    // entries before it are out of reach
  std::uint64_t files = 0;  // among entries[first...]
  // The kernel's records straight from the folder's descriptor (a directory stream would cost a
  // second descriptor and three calls more per folder).
  alignas(dirent64) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t got = ::getdents64(opened->fd.get(), buffer.data(), buffer.size());
    if (got <= 0) break;  // the end, or a failure part way: what was listed stands
    for (std::size_t at_byte = 0; at_byte < static_cast<std::size_t>(got);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at_byte);
      at_byte += entry->d_reclen;
      const std::string_view n = entry->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), entry->d_type});
      if (is_file(entry->d_type) && ++files > files_left) {
        while (!is_file(entries[first].type)) ++first;
        ++first;
        --files;
        if (first > 4096 && first > entries.size() / 2) {
          entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first - 1));
          first = 1;
        }
      }
    }
  }
  // The last entry out of reach stays: taking it up is where the walk finds its limit reached.
  if (first > 0) entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first - 1));
  folder = std::move(opened);
  return true;
}

bool list(const std::string& path, std::vector<Listed>& entries) {
  Folder unused;
  return list(AT_FDCWD, path.c_str(), unused, entries);
}

// One entry of the walk: its path (what findings show), its depth, its type as listed, and the open
// folder that holds it with the offset of its name in the path; a root has no folder and is reached
// by its path.
struct Entry {
  std::string path;
  std::uint64_t depth;
  Folder folder;
  std::size_t name_at = 0;
  unsigned char type = DT_UNKNOWN;

  int at() const { return folder ? folder->fd.get() : AT_FDCWD; }
  const char* name() const { return path.c_str() + name_at; }

  static Entry in(const std::string& parent, const Listed& listed, std::uint64_t depth, const Folder& folder) {
    std::string path = join(parent, listed.name);
    const std::size_t name_at = path.size() - listed.name.size();
    return {std::move(path), depth, folder, name_at, listed.type};
  }
};

// What examining one file gave: its findings, in the order made, with the file's time and size.
struct Examined {
  std::vector<Finding> findings;
  bool read = false;       // its text was read
  std::uint64_t bytes = 0;  // the size of what was read
};

Finding finding(const std::string& path, std::uint64_t line, std::string_view rule, std::string_view label,
                std::string_view severity, std::string preview) {
  return {text::utf8_lossy(path), line, std::string(rule), std::string(label), std::string(severity),
          std::move(preview), std::nullopt, 0};
}

// Reads a candidate file and applies the rules to its text (steps 3 to 8 of examining a file; the
// walk has decided the first two). `text` is the caller's buffer, reused from file to file.
Examined read_and_match(const Entry& entry, const DatalessCheck& is_dataless, secret::String& text) {
  Examined out;
  const std::string& path = entry.path;
  const std::string_view name = name_of(path);
  struct stat read_st {};
  if (!load_text(entry.at(), entry.name(), path, text, read_st, is_dataless)) return out;
  out.read = true;
  out.bytes = static_cast<std::uint64_t>(read_st.st_size);

  const std::string_view t = text.view();
  std::vector<Finding>& mine = out.findings;
  if (password_export(fs::path(std::string(name)), first_line(t))) {
    std::uint64_t lines = 0;
    for (std::size_t pos = 0; pos < t.size();) {
      const Line l = line_at(t, pos);
      if (!text::trim(t.substr(l.begin, l.end - l.begin)).empty()) ++lines;
      pos = l.next;
    }
    const std::uint64_t logins = lines == 0 ? 0 : lines - 1;
    mine.push_back(
        finding(path, 1, "password_export", kExportLabel, "critical", std::to_string(logins) + " saved logins"));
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
    if (mine.empty() && named_like_passwords_name(name)) {
      mine.push_back(finding(path, 0, "password_file", kPasswordFileLabel, "medium", "check its contents"));
    }
  }
  for (Finding& f : mine) {
    f.modified = modified_ms(read_st);
    f.size = static_cast<std::uint64_t>(read_st.st_size);
  }
  return out;
}

// A file of the walk, once it is taken up: the entry, and what examining it gave once `done`.
struct FileJob {
  Entry entry;
  Examined result;
  std::atomic<bool> done{false};  // set once `result` is complete
};

// The threads that read and match files while the walk goes on: at most `size` of them, started as
// work comes. They take files in the order given, a few at a time; the walk takes the results up in
// its own order. Files are handed over in batches, since waking a thread costs more than examining
// a small file. Owned by one scan: stop() (or the destructor) drops the files not yet begun, lets
// the running ones end and joins every thread, so nothing of the scan outlives it.
class Examiners {
 public:
  Examiners(std::size_t size, const DatalessCheck& is_dataless) : size_(size), is_dataless_(is_dataless) {}
  ~Examiners() { stop(); }
  Examiners(const Examiners&) = delete;
  Examiners& operator=(const Examiners&) = delete;

  // Queues a file. Files reach the threads a batch at a time, or at flush().
  void submit(FileJob* job) {
    batch_.push_back(job);
    if (batch_.size() >= kBatch) hand_over(false);
  }

  // Sets the queued files going however few they are (the walk is about to wait).
  void flush() { hand_over(true); }

  // Examines a file on the calling thread (the walk's own, when it has no examiners).
  void examine_here(FileJob& job) { work(job, own_text_); }

  // Waits until `job`, queued and flushed, is done.
  void wait(FileJob* job) {
    if (job->done.load()) return;
    std::unique_lock lock(mutex_);
    awaited_.store(job);
    job_done_.wait(lock, [&] { return job->done.load(); });
    awaited_.store(nullptr);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      files_.clear();
    }
    batch_.clear();
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // A thread takes this many files at a time; the walk hands them over this many at a time.
  static constexpr std::size_t kChunk = 8;
  static constexpr std::size_t kBatch = 16;
  static constexpr std::string_view kThreadName = "cv-scan-files";

  // Moves the batch to the queue and sees that a thread takes it up: a thread that is awake will;
  // one asleep is woken when none is awake, when the queue grows beyond what the awake ones take
  // in turn, and at a flush; one more is started when none sleeps. When no thread could be started
  // at all, the files are examined here.
  void hand_over(bool flushing) {
    std::unique_lock lock(mutex_);
    files_.insert(files_.end(), batch_.begin(), batch_.end());
    batch_.clear();
    if (files_.empty()) return;
    if (idle_ > 0) {
      if (flushing || idle_ == threads_.size() || files_.size() >= 2 * kBatch) {
        lock.unlock();
        work_ready_.notify_one();
      }
      return;
    }
    if (threads_.size() < size_) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        log::failed("scan", "starting a file reader");
        size_ = threads_.size();  // the threads there are will do
      }
    }
    if (threads_.empty()) {
      std::deque<FileJob*> files;
      files.swap(files_);
      lock.unlock();
      for (FileJob* job : files) work(*job, own_text_);
    }
  }

  void serve() {
    runtime::set_thread_name(std::string(kThreadName));
    secret::String text;  // this thread's file buffer: wiped before each file is loaded and at the end
    std::array<FileJob*, kChunk> taken{};
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_ready_.wait(lock, [&] { return stopping_ || !files_.empty(); });
      --idle_;
      if (stopping_) break;
      const std::size_t n = std::min(kChunk, files_.size());
      std::copy_n(files_.begin(), n, taken.begin());
      files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(n));
      const bool more = files_.size() >= kBatch && idle_ > 0;  // passes the rest on to another thread
      lock.unlock();
      if (more) work_ready_.notify_one();
      for (std::size_t i = 0; i < n; ++i) {
        work(*taken[i], text);
        notify_if_awaited(taken[i]);
      }
      lock.lock();
    }
  }

  void notify_if_awaited(FileJob* job) {
    if (awaited_.load() != job) return;
    // Taking the lock first means the walk is either before its check of the job or asleep.
    std::lock_guard held(mutex_);
    job_done_.notify_one();
  }

  void work(FileJob& job, secret::String& text) {
    try {
      job.result = read_and_match(job.entry, is_dataless_, text);
    } catch (...) {
      // Out of memory, most likely: the file is passed over, as one that cannot be read.
      job.result = {};
      log::failed("secret-scan", "examining a file, which is passed over");
    }
    job.done.store(true);
  }

  std::size_t size_;
  const DatalessCheck& is_dataless_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<FileJob*> batch_;  // queued by the walk, not yet handed over; the walk's own
  std::deque<FileJob*> files_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  // The job the walk waits for. Sequentially consistent with each job's `done`: of a thread that
  // marks a job done and then reads this, and the walk that sets this and then reads `done`, at
  // least one sees the other's write.
  std::atomic<FileJob*> awaited_{nullptr};
  secret::String own_text_;
};

// The walk. One thread (the caller's) walks the folders in the order of the algorithm and hands the
// files to read to the examiners; it takes up the entries in the walk's order and asks the observer
// and checks the limits before each, exactly where a walk that examined each file itself would.
// The walk runs ahead of what is taken up by a bounded window, so the examiners have work while the
// first file still waits; what lies past the point where a limit or a cancel stops the scan is
// dropped unseen.
class Walk {
 public:
  Walk(const Limits& limits, Observer& observer, const Probe& probe)
      : limits_(limits), observer_(observer), probe_(probe), started_(std::chrono::steady_clock::now()),
        home_trash_(home_trash()), serial_(probe.serial),
        threads_(serial_ ? 0 : probe.threads != 0 ? probe.threads : default_threads()),
        examiners_(threads_, probe.dataless) {}

  Report run(const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) add_units(root.native(), units_);
    for (const Entry& unit : units_) unit_paths_.push_back(unit.path);
    const std::size_t window = kFilesPerThread * threads_;

    End end = End::Done;
    bool walked = false;
    while (end == End::Done) {
      // Take up every entry whose outcome is known.
      while (!steps_.empty() && end == End::Done) {
        Step& step = steps_.front();
        if (step.kind == Step::Kind::File && step.job && !step.job->done.load() && !serial_) break;
        end = take_up(step);
        if (step.sent) sent_.pop_front();
        steps_.pop_front();
      }
      if (end != End::Done) break;
      // A serial walk takes up each entry before it walks the next.
      if (!walked && (serial_ ? steps_.empty() : sent_.size() < window && steps_.size() < kMaxSteps)) {
        walked = !walk_one();
        continue;
      }
      if (steps_.empty()) break;  // walked, and every entry taken up
      // The first entry waits for its file. Rather than wake for each file, the walk waits until
      // half the window is done (the examiners take files in order, so that is where the walk can
      // take up half the window at once), unless that is done and the first file is not.
      examiners_.flush();
      FileJob* until = sent_[std::min(sent_.size() - 1, window / 2)];
      if (until->done.load()) until = sent_.front();
      examiners_.wait(until);
    }
    examiners_.stop();
    observer_.unit(units_.size(), units_.size(), fs::path());

    Report report;
    if (findings_.size() > limits_.max_findings) findings_.resize(static_cast<std::size_t>(limits_.max_findings));
    std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
      const int ra = rank(a.severity);
      const int rb = rank(b.severity);
      return ra != rb ? ra < rb : a.path < b.path;
    });
    report.findings = std::move(findings_);
    report.files_scanned = files_taken_;
    for (const fs::path& root : roots) report.roots.push_back(text::utf8_lossy(root.native()));
    report.truncated = end == End::Truncated;
    report.cancelled = end == End::Cancelled;
    return report;
  }

 private:
  enum class End { Done, Truncated, Cancelled };

  // One step of the walk as it is taken up: the start of a work unit, or an entry taken off the
  // stack (a file, with its job when it has a path to report or something to examine; or anything
  // else, which only asks and checks).
  struct Step {
    enum class Kind : std::uint8_t { Unit, Other, File } kind;
    bool sent = false;  // the job went to the examiners; it counts in the window until taken up
    std::uint64_t unit = 0;
    std::unique_ptr<FileJob> job;
  };

  static std::size_t default_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n == 0 ? 1 : n, 1, kMaxExaminers);
  }

  // Asks and checks before an entry, as the algorithm does before each one, then counts a file,
  // reports progress every 64 files and adds the file's findings.
  End take_up(Step& step) {
    if (step.kind == Step::Kind::Unit) {
      observer_.unit(step.unit, units_.size(), unit_paths_[step.unit]);
      return End::Done;
    }
    if (observer_.cancelled()) return End::Cancelled;
    if (files_taken_ >= limits_.max_files || findings_.size() >= limits_.max_findings ||
        std::chrono::steady_clock::now() - started_ > limits_.time_limit) {
      return End::Truncated;
    }
    if (step.kind == Step::Kind::Other) return End::Done;
    ++files_taken_;
    // The walk gave every 64th file a job, so that its path is at hand here.
    if (files_taken_ % kFilesPerReport == 0 && step.job) {
      observer_.files(files_taken_, findings_.size(), fs::path(std::string(folder_of(step.job->entry.path))));
    }
    if (step.job) {
      if (!step.job->done.load()) examiners_.examine_here(*step.job);  // a serial walk's file
      Examined& result = step.job->result;
      if (result.read) {
        if (probe_.files_read != nullptr) ++*probe_.files_read;
        if (probe_.bytes_read != nullptr) *probe_.bytes_read += result.bytes;
      }
      for (Finding& f : result.findings) findings_.push_back(std::move(f));
    }
    return End::Done;
  }

  // Walks one step further: starts the next unit, or takes the next entry off the stack. False once
  // nothing is left to walk.
  bool walk_one() {
    if (stack_.empty()) {
      if (next_unit_ == units_.size()) return false;
      stack_.push_back(std::move(units_[next_unit_]));
      steps_.push_back({Step::Kind::Unit, false, next_unit_++, nullptr});
      return true;
    }
    if (files_walked_ >= limits_.max_files) {
      // The scan stops before this entry, whatever it is: nothing past it is walked.
      steps_.push_back({Step::Kind::Other, false, 0, nullptr});
      return false;
    }
    Entry entry = std::move(stack_.back());
    stack_.pop_back();
    // The entry's status, without following a link, as the algorithm reads it; but where the
    // listing's type tells all that is needed (a folder; a link; a regular file not named like a
    // password list, which is counted and read, if at all, through a descriptor that is checked
    // itself), the status is not asked for. The first entry
    // of each folder is always looked at, to learn whether the status of the folder's entries can
    // be had at all: where it cannot, every entry is passed over uncounted, as its status fails.
    struct stat st {};
    bool stated = false;
    if (entry.folder && entry.folder->search != OpenFolder::Search::Yes) {
      if (entry.folder->search == OpenFolder::Search::No) return other();
      if (::fstatat(entry.at(), entry.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EACCES) entry.folder->search = OpenFolder::Search::No;
        return other();
      }
      entry.folder->search = OpenFolder::Search::Yes;
      stated = true;
    }
    unsigned char type = stated ? static_cast<unsigned char>(IFTODT(st.st_mode)) : entry.type;
    bool named = false;
    if (type != DT_DIR && type != DT_LNK) {
      named = named_like_passwords_name(name_of(entry.path));
      if (!stated && (type != DT_REG || named)) {
        if (::fstatat(entry.at(), entry.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return other();
        stated = true;
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
    }
    if (type == DT_LNK) return other();
    if (type == DT_DIR) {
      enter(entry);
      return other();
    }
    ++files_walked_;
    steps_.push_back(file_step(std::move(entry), named, stated ? &st : nullptr));
    return true;
  }

  // Pushes a folder's entries unless it lies at the depth limit or below or is on a skip list.
  void enter(const Entry& entry) {
    if (entry.depth >= limits_.max_depth || skipped(name_of(entry.path), entry.path)) return;
    Folder folder;
    std::vector<Listed> listed;
    if (!list(entry.at(), entry.name(), folder, listed, limits_.max_files - files_walked_)) return;
    for (const Listed& l : listed) stack_.push_back(Entry::in(entry.path, l, entry.depth + 1, folder));
  }

  bool other() {
    steps_.push_back({Step::Kind::Other, false, 0, nullptr});
    return true;
  }

  // A file (steps 1 and 2 of examining it): a finding by its name alone, nothing, or a job for the
  // examiners. `st` is its status, which a file named like a password list always has; the others
  // need none here, as reading the file checks its type, size and whether it is dataless on the
  // open file.
  Step file_step(Entry entry, bool named, const struct stat* st) {
    Step step{Step::Kind::File, false, 0, nullptr};
    const bool reported = files_walked_ % kFilesPerReport == 0;  // its folder goes to the observer
    const bool readable_name = candidate_name(name_of(entry.path));
    const bool is_dataless = named && (dataless(*st) || (probe_.dataless && probe_.dataless(entry.path, *st)));
    if (named && (!readable_name || is_dataless)) {
      step.job = std::make_unique<FileJob>();
      Finding f = finding(entry.path, 0, "password_file", kPasswordFileLabel, "medium", "not opened");
      f.modified = modified_ms(*st);
      f.size = static_cast<std::uint64_t>(st->st_size);
      step.job->result.findings.push_back(std::move(f));
      step.job->entry = std::move(entry);
      step.job->done.store(true, std::memory_order_relaxed);
    } else if (!readable_name || (named && static_cast<std::uint64_t>(st->st_size) > kMaxFileBytes)) {
      if (reported) {
        step.job = std::make_unique<FileJob>();
        step.job->entry = std::move(entry);
        step.job->done.store(true, std::memory_order_relaxed);
      }
    } else {
      step.job = std::make_unique<FileJob>();
      step.job->entry = std::move(entry);
      if (!serial_) {  // else examined when taken up
        step.sent = true;
        sent_.push_back(step.job.get());
        examiners_.submit(step.job.get());
      }
    }
    return step;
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

  // A root that is a regular file is one unit; a folder gives one unit per entry, in byte order.
  static void add_units(const std::string& root, std::vector<Entry>& units) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      units.push_back({root, 1, nullptr, 0, DT_UNKNOWN});  // looked at again when taken up
    } else if (S_ISDIR(st.st_mode)) {
      Folder folder;
      std::vector<Listed> listed;
      if (!list(AT_FDCWD, root.c_str(), folder, listed)) return;
      std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
      for (const Listed& l : listed) units.push_back(Entry::in(root, l, 1, folder));
    }
  }

  const Limits& limits_;
  Observer& observer_;
  const Probe& probe_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::string> home_trash_;
  bool serial_;
  std::size_t threads_;
  std::vector<Entry> units_;
  std::vector<std::string> unit_paths_;
  std::size_t next_unit_ = 0;
  std::vector<Entry> stack_;
  std::uint64_t files_walked_ = 0;  // files the walk has come to
  std::uint64_t files_taken_ = 0;   // files taken up: the files seen of the report
  std::deque<FileJob*> sent_;       // files given to the examiners and not yet taken up, in order
  std::deque<Step> steps_;          // walked, not yet taken up
  std::vector<Finding> findings_;
  Examiners examiners_;  // last: stopped and joined before the jobs it may be working on go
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
    std::vector<Listed> listed;
    if (!list(base.native(), listed)) continue;
    for (const Listed& l : listed) {
      const std::string& name = l.name;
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
