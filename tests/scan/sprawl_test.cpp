/*
 * Builds small file trees in a temporary folder, scans them and compares the whole report:
 * findings, counts, stop flags and progress calls. Most scan tests write files under `root`, call
 * Run() or scan_observed(), and flatten the findings with Lines() so that order, rule and preview
 * are checked in one comparison. A Probe passed along lets a test count reads, pick the number of
 * examiner threads or mark files as dataless, while a Recorder captures progress and can cancel.
 * The later tests need no scan fixture: they cover the JSON form of findings, the memory of the
 * last results, and the choice of root folders from HOME and the XDG variables. Those change the
 * process environment, so each change is held by an object that puts the old value back.
 */
#include "scan/sprawl.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "scan/scan_support.h"
#include "support/ipc_support.h"

namespace corvane::sprawl {
namespace {

namespace fs = std::filesystem;
using testing::chars;
using testing::write_file;

// The 36-character alphabet is walked in steps of 7 from index 3, so the token starts AKIA3AHOV2.
// Since 7 and 36 share no factor, the 16 characters are all different.
const std::string kAkia = "AKIA" + chars(16, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
// The default alphabet has 27 characters, so the last 9 of these 36 repeat the first 9. With its
// prefix the token is 40 characters long.
const std::string kGhp = "ghp_" + chars(36);
// Has no telling prefix, so it is reported only where its surroundings give it away, such as
// `password=` in a settings file or a password column in an export.
const std::string kPassword = chars(14);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the pointer `name`, not a copy, so the name must outlive the object; the tests pass
  // string literals. A `value` of none unsets the variable, which is not the same as setting it to
  // an empty text.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before set() runs, because setenv may overwrite or free the storage
    // that getenv points into.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restores the unset state too: `old_` stays none when the variable did not exist. Nested
  // objects on one variable unwind correctly because locals are destroyed in reverse order.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Records what a scan tells its observer; cancels at the given ask.
class Recorder : public Observer {
 public:
  // The default of 0 means no cancelling: `asks` is incremented before the comparison, so the
  // first value compared is 1.
  explicit Recorder(std::size_t cancel_at = 0) : cancel_at_(cancel_at) {}
  void unit(std::uint64_t done, std::uint64_t total, const fs::path& current) override {
    units.emplace_back(done, total, current.string());
  }
  void files(std::uint64_t scanned, std::uint64_t found, const fs::path& current) override {
    files_calls.emplace_back(scanned, found, current.string());
  }
  // True at exactly one ask, not from that ask on. A scan that went on asking after being
  // cancelled would get false again and push `asks` past `cancel_at_`, which the cancel tests
  // would notice.
  bool cancelled() override { return ++asks == cancel_at_; }

  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> units;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> files_calls;
  std::size_t asks = 0;

 private:
  std::size_t cancel_at_;
};

// The base for tests of a single limit: they copy it and lower one field, so a stop can only come
// from that field.
constexpr Limits kUnbounded{UINT64_MAX, UINT64_MAX, UINT64_MAX, std::chrono::steady_clock::duration::max()};

// Gives each test its own empty folder. Results of one test therefore can't leak into the counts
// of another.
class Scan : public ::testing::Test {
 protected:

  Report Run(const Limits& limits = kUnbounded, const Probe& probe = {}) {
    Silent silent;
    // The fixture's folder is the only root, so its direct entries have depth 1 and are the units
    // of progress.
    return scan_observed({root}, limits, silent, probe);
  }

  // "relative path:line:rule:preview" of each finding, in report order.
  std::vector<std::string> Lines(const Report& report) const {
    std::vector<std::string> out;
    for (const Finding& f : report.findings) {
      std::string path = f.path;
      const std::string prefix = root.string() + "/";
      // `rfind(prefix, 0) == 0` is a starts-with test. A path outside the folder is kept whole, so
      // a finding that strayed out of it would show up in the comparison.
      if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
      out.push_back(path + ":" + std::to_string(f.line) + ":" + f.rule + ":" + f.preview);
    }
    return out;
  }

  testing::TempDir temp;
  // Refers into `temp` and must stay declared after it, since members are initialised in
  // declaration order.
  const fs::path& root = temp.path();
};

void SetModified(const fs::path& path, std::int64_t ms) {
  // Splits milliseconds into seconds and nanoseconds: 1'700'000'000'123 becomes 1'700'000'000 s
  // and 123'000'000 ns. `ms` must not be negative, or the remainder would give negative
  // nanoseconds. Access and modification time get the same value.
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(Scan, ReportsSecretsExportsKeysAndPasswordFilesInSeverityAndPathOrder) {
  // Without ssh-keygen the key text is empty and the expected private_key findings could not
  // appear, so the test stops here with a clear cause.
  ASSERT_FALSE(testing::key("openssh").empty());
  write_file(root / "a.env", "AWS=" + kAkia + "\nnothing\npassword=" + kPassword + "\n");
  write_file(root / "notes.md", "password=" + kPassword + "\n" + kGhp + "\n");  // no settings file
  write_file(root / "Node_Modules" / "y.env", kGhp);
  // Differs from the line before only in case. The lower-case folder is skipped, the other one is
  // walked and gives a finding, so this name is compared exactly; WINDOWS and windows below are
  // both skipped.
  write_file(root / "node_modules" / "x.env", kGhp);
  write_file(root / "WINDOWS" / "z.env", kGhp);
  write_file(root / "sub" / "windows" / "z.env", kGhp);
  write_file(root / ".Trash-1000" / "t.env", kGhp);
  write_file(root / "keys" / "id_ed25519", testing::key("openssh"));
  write_file(root / "keys" / "id_enc", testing::key("openssh-encrypted"));
  write_file(root / "keys" / "two.pem", testing::key("pkcs8") + testing::key("rsa"));
  write_file(root / "keys" / "enc.pem", testing::key("rsa-encrypted"));
  // Holds a token that must not be reported: the file is judged by its name alone and its preview
  // says it was not opened.
  write_file(root / "passwords.xlsx", "PK\x03\x04 " + kGhp);
  write_file(root / "passwords.txt", "nothing secret\n");
  // One byte over the size limit. It counts as scanned but gives no finding, not even for its
  // name, unlike the small passwords.txt above.
  write_file(root / "big" / "passwords.txt", std::string(kMaxFileBytes + 1, 'x'));
  // Three rows count as logins: site, b and c. The row of blanks is passed over, and the access
  // key in the last row gives no finding of its own because the export finding stands for the
  // whole file.
  write_file(root / "export.csv",
             "name,url,username,password\nsite,https://a.example,me," + kPassword + "\nb,u,v,w\n  \nc,u,v," + kAkia +
                 "\n");
  write_file(root / "photo.jpg", kGhp);
  // The NUL is added as a one-character string, since a "\0" literal would append nothing. That
  // one byte makes the file binary, and its token goes unreported.
  write_file(root / "bin.env", kGhp + std::string(1, '\0'));
  fs::create_symlink(root / "a.env", root / "link.env");
  // Opening a FIFO for reading normally blocks until a writer comes, so a scan that opened this
  // one in the plain way would hang the test.
  ASSERT_EQ(::mkfifo((root / "fifo.env").c_str(), 0600), 0);
  // Comes after the file is written, since writing would set the time anew.
  SetModified(root / "a.env", 1'700'000'000'123);

  const Report report = Run();
  // Severity comes first (critical, high, medium), then the path in byte order, which puts
  // Node_Modules before a.env because capitals sort lower. The findings of a.env are therefore
  // split between two groups. The expected previews are built with mask(), so this checks which
  // token is shown, not how masking looks.
  EXPECT_EQ(Lines(report), (std::vector<std::string>{
                               "export.csv:1:password_export:3 saved logins",
                               "Node_Modules/y.env:1:github_token:" + mask(kGhp),
                               "a.env:1:aws_access_key:" + mask(kAkia),
                               "keys/id_ed25519:1:private_key:unprotected private key",
                               "keys/two.pem:1:private_key:unprotected private key",
                               "notes.md:2:github_token:" + mask(kGhp),
                               "a.env:3:password_assignment:" + mask(kPassword),
                               "passwords.txt:0:password_file:check its contents",
                               "passwords.xlsx:0:password_file:not opened",
                           }));
  EXPECT_EQ(report.files_scanned, 14u);  // every entry but folders and the link
  EXPECT_EQ(report.roots, std::vector<std::string>{root.string()});
  EXPECT_FALSE(report.truncated);
  EXPECT_FALSE(report.cancelled);

  const Finding& aws = report.findings[2];
  EXPECT_EQ(aws.label, "AWS access key");
  EXPECT_EQ(aws.severity, "high");
  EXPECT_EQ(aws.modified, 1'700'000'000'123u);
  EXPECT_EQ(aws.size, fs::file_size(root / "a.env"));
  EXPECT_EQ(report.findings[0].label, "Exported passwords (browser or password manager)");
  EXPECT_EQ(report.findings[0].severity, "critical");
  EXPECT_EQ(report.findings.back().label, "File named like a password list");
  EXPECT_EQ(report.findings.back().size, fs::file_size(root / "passwords.xlsx"));
}

TEST_F(Scan, AnEmptyRootListReportsNothingAndOneFinalUnit) {
  Recorder recorder;
  const Report report = scan_observed({}, kQuickLimits, recorder);
  EXPECT_TRUE(report.findings.empty());
  EXPECT_EQ(report.files_scanned, 0u);
  EXPECT_TRUE(report.roots.empty());
  EXPECT_FALSE(report.truncated || report.cancelled);
  // The closing call has done equal to total and an empty path. It comes even when there was
  // nothing to do, so an observer can rely on it as the end.
  EXPECT_EQ(recorder.units, (decltype(recorder.units){{0, 0, ""}}));
  EXPECT_TRUE(recorder.files_calls.empty());
}

TEST_F(Scan, LinkedMissingAndFileRootsAreListedAndOnlyFilesAndFoldersWalked) {
  write_file(root / "home" / ".netrc", "machine api.github.com login u password " + kGhp + "\n");
  write_file(root / "real" / "b.env", kGhp);
  write_file(root / "real" / "a.env", kGhp);
  fs::create_symlink(root / "real", root / "linked");
  Recorder recorder;
  // `linked` and `real` lead to the same files. Only `real` is walked, so each file is reported
  // once, while all four roots are still listed in the report as given.
  const std::vector<fs::path> roots{root / "linked", root / "missing", root / "home" / ".netrc", root / "real"};
  const Report report = scan_observed(roots, kUnbounded, recorder);
  EXPECT_EQ(report.roots, (std::vector<std::string>{(root / "linked").string(), (root / "missing").string(),
                                                     (root / "home" / ".netrc").string(), (root / "real").string()}));
  EXPECT_EQ(Lines(report), (std::vector<std::string>{"home/.netrc:1:github_token:" + mask(kGhp),
                                                     "real/a.env:1:github_token:" + mask(kGhp),
                                                     "real/b.env:1:github_token:" + mask(kGhp)}));
  // The .netrc root counts as a file of its own, beside the two in `real`; the link and the
  // missing root add nothing.
  EXPECT_EQ(report.files_scanned, 3u);
  // Units: the file root, then the folder's entries in byte order; then the end.
  EXPECT_EQ(recorder.units, (decltype(recorder.units){{0, 3, (root / "home" / ".netrc").string()},
                                                      {1, 3, (root / "real" / "a.env").string()},
                                                      {2, 3, (root / "real" / "b.env").string()},
                                                      {3, 3, ""}}));
}

TEST_F(Scan, FoldersAtTheDepthLimitAreNotEntered) {
  fs::path deep = root;
  // Builds d1/d2/.../d7. The root's entries have depth 1, so d7 has depth 7 and what lies in it
  // has depth 8.
  for (int depth = 1; depth <= 7; ++depth) deep /= "d" + std::to_string(depth);
  write_file(deep / "f8.env", kGhp);             // depth 8: examined
  write_file(deep / "d8" / "f9.env", kGhp);      // its folder has depth 8: not entered
  write_file(root / "d1" / "f2.env", kGhp);      // depth 2
  Limits limits = kUnbounded;
  // Files at the limit are still examined, but a folder at the limit is not opened: f8.env is
  // found, while d8 beside it stays closed and f9.env at depth 9 is not reached.
  limits.max_depth = 8;
  const Report report = Run(limits);
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].path, (root / "d1" / "d2" / "d3" / "d4" / "d5" / "d6" / "d7" / "f8.env").string());
  EXPECT_EQ(report.findings[1].path, (root / "d1" / "f2.env").string());
  EXPECT_EQ(report.files_scanned, 2u);
}

TEST_F(Scan, SkipListsAndTrashFoldersAreNeverEntered) {
  // Moves the user's trash to data/Trash. That exact folder is skipped, while other/Trash and
  // data/Trashy are walked, so neither the bare name nor a shared prefix is enough.
  const ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  for (const char* folder : {"node_modules", ".git", "Library", ".Trash", "venv", "deep/x/build", "windows", "WINDOWS",
                             "program files", "RECOVERY", "$recycle.bin", ".Trash-0", ".Trash-1000", "data/Trash",
                             "data/Trash/files"}) {
    write_file(root / folder / "s.env", kGhp);
  }
  // Near misses that must be walked: another case of an exactly compared name, and .Trash-
  // followed by nothing or by something other than digits alone.
  for (const char* folder : {"Node_Modules", "Build", "library", ".Trash-", ".Trash-10a", "other/Trash", "data/Trashy"}) {
    write_file(root / folder / "s.env", kGhp);
  }
  std::vector<std::string> found;
  // Binding the loop to a member keeps the whole temporary Report alive until the loop ends. The
  // +1 drops the slash after the root.
  for (const Finding& f : Run().findings) found.push_back(f.path.substr(root.string().size() + 1));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{".Trash-/s.env", ".Trash-10a/s.env", "Build/s.env", "Node_Modules/s.env",
                                             "data/Trashy/s.env", "library/s.env", "other/Trash/s.env"}));
  // A root is never compared with the lists.
  Silent silent;
  // The same folder that was skipped as an entry is scanned when it is asked for as a root.
  EXPECT_EQ(scan_observed({root / "node_modules"}, kUnbounded, silent).findings.size(), 1u);
}

TEST_F(Scan, EachLineGivesOneFindingAndEachFileAtMostTwenty) {
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += "key" + std::to_string(i) + "=" + kGhp + "\n";
  write_file(root / "many.env", lines);
  // Three secrets on one line give one finding. The access key wins although it stands last, so
  // the choice goes by rule and not by position.
  write_file(root / "both.env", "password=" + kPassword + " " + kGhp + " " + kAkia + "\n");
  const Report report = Run();
  // One finding from both.env plus the first twenty of the 25 lines in many.env.
  ASSERT_EQ(report.findings.size(), 21u);
  EXPECT_EQ(Lines(report).front(), "both.env:1:aws_access_key:" + mask(kAkia));
  for (std::size_t i = 1; i < 21; ++i) {
    EXPECT_EQ(report.findings[i].line, i) << "one file's findings stay in line order";
    EXPECT_EQ(report.findings[i].rule, "github_token");
  }
}

TEST_F(Scan, TheFindingsLimitStopsAfterTheFileThatReachedIt) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += kGhp + "\n";
  write_file(root / "a.env", "password=" + kPassword + "\n" + twenty);  // 1 medium, then 19 high
  write_file(root / "b.env", twenty);
  write_file(root / "c.env", twenty);
  Limits limits = kUnbounded;
  // a.env gives 20, so b.env reaches the limit with its first line. It still counts as scanned,
  // hence two files.
  limits.max_findings = 21;
  const Report report = Run(limits);
  EXPECT_TRUE(report.truncated);
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(report.files_scanned, 2u);  // c.env is never reached
  ASSERT_EQ(report.findings.size(), 21u);
  // The first 21 in the order found (all of a.env, the first line of b.env), then sorted.
  EXPECT_EQ(report.findings[0].path, (root / "a.env").string());
  EXPECT_EQ(report.findings[0].line, 2u);
  EXPECT_EQ(report.findings[19].path, (root / "b.env").string());
  EXPECT_EQ(report.findings[19].line, 1u);
  EXPECT_EQ(report.findings[20].rule, "password_assignment");
}

TEST_F(Scan, TheFilesAndTimeLimitsStopTheScan) {
  for (int i = 0; i < 130; ++i) write_file(root / "many" / ("f" + std::to_string(i) + ".txt"), "x");
  Limits limits = kUnbounded;
  limits.max_files = 100;
  const Report files = Run(limits);
  EXPECT_TRUE(files.truncated);
  EXPECT_EQ(files.files_scanned, 100u);

  // Starts again from the unbounded limits, so that the files limit of 100 can't be what stops the
  // second run.
  limits = kUnbounded;
  // A time limit of zero has run out before the first file, so the report is empty but marked as
  // truncated.
  limits.time_limit = std::chrono::steady_clock::duration::zero();
  const Report time = Run(limits);
  EXPECT_TRUE(time.truncated);
  EXPECT_EQ(time.files_scanned, 0u);
}

TEST_F(Scan, AFolderWithMoreFilesThanTheLimitGivesItsLastListedFiles) {
  // Files, folders holding one file each, and links, in one big folder; the walk takes its entries
  // last to first as the listing gives them, so with a files limit the findings are those of the
  // entries at the listing's end, whatever the scan keeps of the listing on the way.
  const fs::path many = root / "many";
  // Of each ten entries one is a folder with a file, one a link and eight are files: 2,700 files
  // to scan, so even the largest limit of 2,000 cuts the walk short.
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    if (i % 10 == 3) {
      write_file(many / ("d" + n) / "in.env", kGhp);
    } else if (i % 10 == 7) {
      fs::create_symlink(many / "f0.env", many / ("l" + n + ".env"));
    } else {
      write_file(many / ("f" + n + ".env"), kGhp);
    }
  }
  // Kept in the raw order of readdir, which depends on the file system. The expected findings are
  // derived from it at run time, and the folder must not change between this listing and the
  // scans.
  std::vector<std::string> listing;
  DIR* dir = ::opendir(many.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") listing.emplace_back(e->d_name);
  }
  ::closedir(dir);

  for (const std::uint64_t max_files : {1u, 37u, 2000u}) {
    std::set<std::string> expected;
    std::uint64_t seen = 0;
    for (auto it = listing.rbegin(); it != listing.rend() && seen < max_files; ++it) {
      // The first letter tells the kind: l for links, which use up none of the limit, d for
      // folders, whose single file counts as one, and f for files.
      if (it->front() == 'l') continue;
      expected.insert((it->front() == 'd' ? many / *it / "in.env" : many / *it).string());
      ++seen;
    }
    Limits limits = kUnbounded;
    limits.max_files = max_files;
    const Report report = Run(limits);
    // Sets, because the report is sorted by path while the expected files were collected from the
    // end of the listing.
    std::set<std::string> found;
    for (const Finding& f : report.findings) found.insert(f.path);
    EXPECT_EQ(found, expected) << max_files;
    EXPECT_EQ(report.files_scanned, max_files);
    EXPECT_TRUE(report.truncated);
  }
}

TEST_F(Scan, ProgressComesPerUnitAndPerSixtyFourFiles) {
  for (int i = 0; i < 130; ++i) write_file(root / "many" / ("f" + std::to_string(i) + ".env"), i < 10 ? kGhp : "x");
  Recorder recorder;
  const Report report = scan_observed({root}, kUnbounded, recorder);
  EXPECT_EQ(report.files_scanned, 130u);
  // Calls come at 64 and 128 files; the next would be at 192, so the last two files get no call of
  // their own.
  ASSERT_EQ(recorder.files_calls.size(), 2u);
  EXPECT_EQ(std::get<0>(recorder.files_calls[0]), 64u);
  EXPECT_EQ(std::get<0>(recorder.files_calls[1]), 128u);
  EXPECT_EQ(std::get<2>(recorder.files_calls[0]), (root / "many").string());
  // The listing's order decides when the ten files with tokens are met, so the exact count found
  // at each call can't be fixed. It may only grow and never pass ten.
  EXPECT_LE(std::get<1>(recorder.files_calls[0]), std::get<1>(recorder.files_calls[1]));
  EXPECT_LE(std::get<1>(recorder.files_calls[1]), 10u);
  // The root has one entry, so the whole run is a single unit however many files the folder holds.
  EXPECT_EQ(recorder.units, (decltype(recorder.units){{0, 1, (root / "many").string()}, {1, 1, ""}}));
  EXPECT_EQ(recorder.asks, 131u);  // before every entry: the folder and its 130 files
}

TEST_F(Scan, ACancelledScanReportsWhatItFoundBefore) {
  for (const char* name : {"a.env", "b.env", "c.env", "d.env"}) write_file(root / name, kGhp);
  // Asks 1 and 2 let a.env and b.env through; ask 3 stops before c.env is taken up.
  Recorder recorder(3);  // the third ask: after two units
  const Report report = scan_observed({root}, kUnbounded, recorder);
  EXPECT_TRUE(report.cancelled);
  EXPECT_FALSE(report.truncated);
  EXPECT_EQ(report.files_scanned, 2u);
  EXPECT_EQ(Lines(report), (std::vector<std::string>{"a.env:1:github_token:" + mask(kGhp),
                                                     "b.env:1:github_token:" + mask(kGhp)}));
  // The closing call reports all four units as done even after a cancel. Whether the scan was
  // complete is told by the `cancelled` flag, not by progress.
  EXPECT_EQ(recorder.units.back(), std::make_tuple(4u, 4u, std::string()));
}

// The ids of this process's threads, as the kernel lists them.
std::set<std::string> ThreadIds() {
  // Linux lists one folder per thread here, named by its id.
  std::set<std::string> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// The threads in `now` that were not in `before`.
std::vector<std::string> NewThreads(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> added;
  // set_difference needs both ranges sorted by the same order, which std::set provides. Threads
  // that ended in between are in `before` only and drop out.
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  return added;
}

TEST_F(Scan, ExaminersGiveTheReportProgressAndStopsOfTheSerialWalk) {
  // Files of every kind in a few folders, with large ones among them that take their examiner long,
  // so that files finish out of the walk's order.
  std::string big;
  while (big.size() < 200'000) big += "plain text of no interest at all, line after line\n";
  // Of the 700 entries 70 are links, leaving 630 files, and top.env makes 631. Findings add up to
  // 1,191: 70 from the key files, 70 from the spreadsheet names, 3 each from 350 settings files
  // and 1 from top.env.
  for (int i = 0; i < 700; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i % 5)) / (i % 3 == 0 ? "deeper" : "");
    const std::string n = std::to_string(i);
    switch (i % 10) {
      // Every third of these files, 24 in all, gets the long filler before its token. An examiner
      // is still busy with one while others finish files that come later in the walk.
      case 0: write_file(dir / ("big" + n + ".env"), (i % 30 == 0 ? big : "") + "key=" + kGhp + "\n"); break;
      case 1: write_file(dir / ("img" + n + ".png"), "x"); break;
      case 2: write_file(dir / ("passwords" + n + ".xlsx"), "x"); break;
      case 3: write_file(dir / ("notes" + n + ".txt"), "nothing\n"); break;
      case 4: fs::create_directories(dir); fs::create_symlink(root / "none", dir / ("link" + n + ".env")); break;
      default: write_file(dir / ("s" + n + ".env"), "a=" + kGhp + "\npassword=" + kPassword + "\nb=" + kAkia + "\n");
    }
  }
  write_file(root / "top.env", "k=" + kAkia + "\n");

  struct Setting {
    const char* what;
    Limits limits;
    std::size_t cancel_at;
  };
  std::vector<Setting> settings{{"unbounded", kUnbounded, 0}};
  // Each value is below the 1,191 findings there are, so each of these runs must end truncated.
  for (const std::uint64_t n : {1u, 37u, 500u, 1000u}) {
    settings.push_back({"findings", kUnbounded, 0});
    settings.back().limits.max_findings = n;
  }
  // 63 and 64 lie on both sides of the progress step of 64 files, and 629 stops just short of the
  // 631 files.
  for (const std::uint64_t n : {1u, 63u, 64u, 333u, 629u}) {
    settings.push_back({"files", kUnbounded, 0});
    settings.back().limits.max_files = n;
  }
  settings.push_back({"depth", kUnbounded, 0});
  // Files directly in d0 to d4 have depth 2 and are examined; the `deeper` folders have depth 2 as
  // well and stay closed. Leaving them out does not mark the report as truncated.
  settings.back().limits.max_depth = 2;
  // 700 is more than the number of files, but it is reached because folders and links are asked
  // about too: 631 files, 70 links and 10 folders make 711 asks.
  for (const std::size_t n : {1u, 2u, 50u, 401u, 700u}) settings.push_back({"cancel", kUnbounded, n});

  // A sanitizer's runtime starts a thread of its own at the first thread a process makes: made here.
  std::thread([] {}).join();
  // A thread that an earlier test of this process left to end on its own may end meanwhile: only the
  // threads that are new at the end count.
  const std::set<std::string> threads_before = ThreadIds();
  for (const Setting& s : settings) {
    const std::string what = std::string(s.what) + " " + std::to_string(s.limits.max_findings) + " " +
                             std::to_string(s.limits.max_files) + " " + std::to_string(s.cancel_at);
    // The serial walk first (each file examined as it is taken up): what the others must give.
    std::optional<std::tuple<Report, Recorder, std::uint64_t>> first;
    // 0 stands for the serial run and must come first, since its result is what the threaded runs
    // are compared with.
    for (const std::size_t threads : {0u, 1u, 3u, 8u}) {
      // Made anew for each run: `asks` counts up, so a used recorder would no longer cancel at the
      // right ask.
      Recorder recorder(s.cancel_at);
      std::uint64_t read = 0;
      Probe probe;
      probe.serial = threads == 0;
      probe.threads = threads;
      probe.files_read = &read;
      const Report report = scan_observed({root}, s.limits, recorder, probe);
      if (!first) {
        first.emplace(report, recorder, read);
        continue;
      }
      const auto& [r, rec, n] = *first;
      EXPECT_EQ(report.findings, r.findings) << what << ", threads " << threads;
      EXPECT_EQ(report.files_scanned, r.files_scanned) << what;
      EXPECT_EQ(report.truncated, r.truncated) << what;
      EXPECT_EQ(report.cancelled, r.cancelled) << what;
      EXPECT_EQ(recorder.units, rec.units) << what;
      EXPECT_EQ(recorder.files_calls, rec.files_calls) << what;
      EXPECT_EQ(recorder.asks, rec.asks) << what;
      // Examiners may work ahead of the walk, but files beyond the stop must not count, or the
      // number would depend on timing.
      EXPECT_EQ(read, n) << what << ": only files taken up count as read";
    }
    // And each stop is where the limit puts it.
    const Report& r = std::get<0>(*first);
    if (std::string(s.what) == "findings") {
      EXPECT_TRUE(r.truncated) << what;
      EXPECT_EQ(r.findings.size(), s.limits.max_findings) << what;  // 1,191 in all
    } else if (std::string(s.what) == "files") {
      EXPECT_TRUE(r.truncated) << what;
      EXPECT_EQ(r.files_scanned, s.limits.max_files) << what;
    } else if (std::string(s.what) == "cancel") {
      EXPECT_TRUE(r.cancelled) << what;
      // No ask follows the one that was answered with yes.
      EXPECT_EQ(std::get<1>(*first).asks, s.cancel_at) << what;
    } else {
      EXPECT_FALSE(r.truncated || r.cancelled) << what;
    }
  }
  EXPECT_EQ(NewThreads(threads_before, ThreadIds()), std::vector<std::string>())
      << "every examiner is joined when the scan returns";
}

TEST_F(Scan, DatalessFilesAreNeverRead) {
  write_file(root / "cloud" / "passwords.txt", "nothing");
  write_file(root / "cloud" / "secrets.env", kGhp);
  write_file(root / "local" / "secrets.env", kGhp);
  Probe probe;
  // Plays the part of a file system that keeps file contents elsewhere, by marking what lies under
  // /cloud/.
  probe.dataless = [](const std::string& path, const struct stat&) { return path.find("/cloud/") != std::string::npos; };
  // For a dataless passwords.txt the name still gives a finding, now with "not opened" where a
  // readable one says to check its contents. The token in cloud/secrets.env goes unseen because
  // finding it would need a read.
  EXPECT_EQ(Lines(Run(kUnbounded, probe)),
            (std::vector<std::string>{"local/secrets.env:1:github_token:" + mask(kGhp),
                                      "cloud/passwords.txt:0:password_file:not opened"}));
}

TEST_F(Scan, BadEntriesGiveNoFindingNoHangAndTheScanChangesNothing) {
  // Only this subfolder is scanned. target.env and outside/ lie beside it, so their tokens could
  // be reported only by following a link.
  const fs::path in = root / "in";
  write_file(in / "big.env", std::string(kMaxFileBytes, ' ') + kGhp);  // larger than 2 MiB
  // The NUL stands before the token, and the whole file is passed over for it, not just the line
  // that holds it.
  write_file(in / "binary.env", std::string(100, 'x') + std::string(1, '\0') + "\n" + kGhp);
  write_file(root / "target.env", kGhp);
  write_file(root / "outside" / "o.env", kGhp);
  // The name alone would make a regular file a finding; a FIFO of that name gives none.
  ASSERT_EQ(::mkfifo((in / "passwords.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((in / "secrets.env").c_str(), 0600), 0);
  fs::create_symlink(root / "target.env", in / "link.env");
  fs::create_symlink(root / "outside", in / "linked-folder");
  fs::create_symlink(in / "loop-b", in / "loop-a");
  fs::create_symlink(in / "loop-a", in / "loop-b");
  // A link to its own folder: a walk that followed it would never come to an end.
  fs::create_symlink(in, in / "self");
  write_file(in / "locked" / "secret.env", kGhp);
  write_file(in / "closed.env", kGhp);
  // Permissions go last, since the files could not be written afterwards. TempDir opens the folder
  // up again before removing it.
  fs::permissions(in / "locked", fs::perms::none);
  fs::permissions(in / "closed.env", fs::perms::none);

  // Maps each path to size, modification time in nanoseconds and mode, so added, removed, changed
  // and re-moded entries all show. Access times are left out, as reading may change them.
  const auto snapshot = [&] {
    std::map<std::string, std::tuple<std::uintmax_t, std::int64_t, unsigned>> state;
    // Lists the three folders by name and does not recurse, because the locked folder can't be
    // listed by an ordinary user.
    for (const fs::path& dir : {root, in, root / "outside"}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        state[entry.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                        st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_mode};
      }
    }
    return state;
  };
  const auto before = snapshot();
  Silent silent;
  const Report report = scan_observed({in}, kUnbounded, silent);
  EXPECT_EQ(snapshot(), before);
  // big, binary, the two FIFOs, closed.env and (when the folder can be listed) locked/secret.env;
  // links are passed over before they count.
  EXPECT_EQ(report.files_scanned, ::geteuid() == 0 ? 6u : 5u);
  if (::geteuid() == 0) {
    // The superuser reads every file, so only the locked entries give findings.
    EXPECT_EQ(Lines(report), (std::vector<std::string>{"in/closed.env:1:github_token:" + mask(kGhp),
                                                       "in/locked/secret.env:1:github_token:" + mask(kGhp)}));
  } else {
    EXPECT_EQ(Lines(report), std::vector<std::string>{});
  }
}

TEST_F(Scan, TheProbeCountsWhatWasRead) {
  write_file(root / "a.env", "12345");
  write_file(root / "b.txt", "123");
  write_file(root / "c.jpg", "1234567");
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  Probe probe;
  probe.files_read = &files;
  probe.bytes_read = &bytes;
  EXPECT_EQ(Run(kUnbounded, probe).files_scanned, 3u);
  // c.jpg counts as scanned but is not opened because of its kind. The 8 bytes are the 5 of a.env
  // and the 3 of b.txt.
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(bytes, 8u);
}

TEST(ScanRecords, FindingsAndReportsAreWrittenMemberByMemberInOrder) {
  Report report;
  // Filled by position, so the values must follow the member order of Finding: path, line, rule,
  // label, severity, preview, modified, size.
  report.findings.push_back({"/h/a.env", 3, "github_token", "GitHub token", "high", "ghp_\u2026 (40 characters)",
                             1'700'000'000'123, 57});
  report.findings.push_back({"/h/\uFFFD.xlsx", 0, "password_file", "File named like a password list", "medium",
                             "not opened", std::nullopt, 0});
  report.files_scanned = 2;
  report.roots = {"/h", "/missing"};
  report.cancelled = true;
  // The exact text is compared, so member order counts. Characters beyond ASCII are written as
  // they are, not as escapes, and a missing time becomes null instead of being left out.
  EXPECT_EQ(write(report),
            "{\"findings\":[{\"path\":\"/h/a.env\",\"line\":3,\"rule\":\"github_token\",\"label\":\"GitHub token\","
            "\"severity\":\"high\",\"preview\":\"ghp_\u2026 (40 characters)\",\"modified\":1700000000123,\"size\":57},"
            "{\"path\":\"/h/\uFFFD.xlsx\",\"line\":0,\"rule\":\"password_file\",\"label\":\"File named like a password "
            "list\",\"severity\":\"medium\",\"preview\":\"not opened\",\"modified\":null,\"size\":0}],"
            "\"filesScanned\":2,\"roots\":[\"/h\",\"/missing\"],\"truncated\":false,\"cancelled\":true}");
  // Read back, the findings are the same.
  const auto tree = json::parse(write(report));
  ASSERT_TRUE(tree);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(finding_from_json((*tree)["findings"][i]), report.findings[i]);
}

TEST(ScanRecords, TheFindingReaderIsStrictAboutTypesAndLenientAboutExtras) {
  // Left without its closing brace so that the cases below can add members before closing it.
  const std::string good =
      R"({"path":"/h/a.env","line":3,"rule":"github_token","label":"GitHub token","severity":"high","preview":"p","modified":5,"size":57)";
  // Text that is no JSON and JSON that is no finding both give none, so `ok` does not tell them
  // apart.
  const auto read = [](const std::string& text) -> std::optional<Finding> {
    const auto v = json::parse(text);
    if (!v) return std::nullopt;
    return finding_from_json(*v);
  };
  const auto f = read(good + "}");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->modified, 5u);
  EXPECT_EQ(f->size, 57u);
  EXPECT_TRUE(read(good + R"(,"extra":[1,{}]})"));
  struct R {
    std::string text;
    bool ok;
    std::optional<std::uint64_t> modified;
  };
  // `modified` may be missing or null, but a wrong type or a negative number there refuses the
  // whole finding. Integers must be written as such: 1.0 is refused like 1.5. An array is read by
  // position and needs all eight elements, so the one with seven fails.
  for (const R& r : std::vector<R>{
           {R"({"path":"p","line":0,"rule":"r","label":"l","severity":"s","preview":"v","size":0})", true, std::nullopt},
           {R"({"path":"p","line":0,"rule":"r","label":"l","severity":"s","preview":"v","modified":null,"size":0})", true,
            std::nullopt},
           {R"(["p",0,"r","l","s","v",9,1])", true, 9},
           {R"(["p",0,"r","l","s","v",null,1])", true, std::nullopt},
           {R"(["p",0,"r","l","s","v",1])", false, std::nullopt},
           {R"({"path":"p","line":0,"rule":"r","label":"l","severity":"s","preview":"v"})", false, std::nullopt},
           {R"({"path":"p","line":-1,"rule":"r","label":"l","severity":"s","preview":"v","size":0})", false, std::nullopt},
           {R"({"path":"p","line":1.5,"rule":"r","label":"l","severity":"s","preview":"v","size":0})", false, std::nullopt},
           {R"({"path":"p","line":1.0,"rule":"r","label":"l","severity":"s","preview":"v","size":0})", false, std::nullopt},
           {R"({"path":"p","line":"1","rule":"r","label":"l","severity":"s","preview":"v","size":0})", false, std::nullopt},
           {R"({"path":7,"line":1,"rule":"r","label":"l","severity":"s","preview":"v","size":0})", false, std::nullopt},
           {R"({"path":"p","line":1,"rule":"r","label":"l","severity":"s","preview":"v","modified":"5","size":0})", false,
            std::nullopt},
           {R"({"path":"p","line":1,"rule":"r","label":"l","severity":"s","preview":"v","modified":-5,"size":0})", false,
            std::nullopt},
           {R"("p")", false, std::nullopt},
       }) {
    const auto got = read(r.text);
    EXPECT_EQ(got.has_value(), r.ok) << r.text;
    if (got) {
      EXPECT_EQ(got->modified, r.modified) << r.text;
    }
  }
}

TEST(ScanRecords, ResultsAdmitOnlyTheExactTriplesOfTheLastScan) {
  Results results;
  results.record({{"/h/a.env", 3, "github_token", "", "", "", std::nullopt, 0},
                  {"/h/a.env", 5, "aws_access_key", "", "", "", std::nullopt, 0},
                  {"/h/b.csv", 1, "password_export", "", "", "", std::nullopt, 0}});
  EXPECT_TRUE(results.contains("/h/a.env", 3, "github_token"));
  EXPECT_FALSE(results.contains("/h/a.env", 4, "github_token"));
  EXPECT_FALSE(results.contains("/h/a.env", 3, "aws_access_key"));
  // Paths are compared as text and not resolved, so another spelling of the same file is not
  // admitted.
  EXPECT_FALSE(results.contains("/h/a.env/", 3, "github_token"));
  EXPECT_FALSE(results.contains("/h/../h/a.env", 3, "github_token"));
  EXPECT_TRUE(results.contains_path("/h/b.csv"));
  EXPECT_FALSE(results.contains_path("/h/b"));
  // Drops both findings of the file at once and leaves those of other files alone.
  results.forget_path("/h/a.env");
  EXPECT_FALSE(results.contains_path("/h/a.env"));
  EXPECT_TRUE(results.contains("/h/b.csv", 1, "password_export"));
  // Replaces the earlier results instead of adding to them.
  results.record({{"/h/c.env", 1, "npm_token", "", "", "", std::nullopt, 0}});
  EXPECT_FALSE(results.contains("/h/b.csv", 1, "password_export"));
  EXPECT_TRUE(results.contains("/h/c.env", 1, "npm_token"));
}

TEST(ScanRoots, DefaultRootsAreTheUsualFoldersAndCredentialFilesUnderHome) {
  testing::TempHome home;
  const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);  // no user-dirs.dirs in HOME/.config
  const fs::path h = home.path();
  for (const char* d : {"Documents", "code", "source/repos", ".ssh", "elsewhere"}) fs::create_directories(h / d);
  fs::create_symlink(h / "elsewhere", h / "projects");  // links are followed here
  write_file(h / ".netrc", "x");
  write_file(h / ".git-credentials", "x");
  fs::create_directories(h / ".npmrc");  // a folder is no credential file
  write_file(h / "Desktop", "a file is no folder");
  // The result has a fixed order, folders before files, and not the order of creation. The link
  // `projects` is returned under its own name, and `elsewhere` is there only as its target.
  EXPECT_EQ(default_roots(), (std::vector<fs::path>{h / "Documents", h / "code", h / "projects", h / "source/repos",
                                                    h / ".ssh", h / ".netrc", h / ".git-credentials"}));
  {
    // A HOME that is not absolute gives no roots at all, instead of folders relative to the
    // working directory.
    const ScopedEnv relative("HOME", "relative/home");
    EXPECT_TRUE(default_roots().empty());
  }
  // Destroyed before `home`, so HOME is set again by the time the temporary home goes away.
  const ScopedEnv unset("HOME", std::nullopt);
  EXPECT_TRUE(default_roots().empty());
}

TEST(ScanRoots, TheDesktopDocumentsAndDownloadsAreWhereTheDesktopKeepsThemEachOnce) {
  testing::TempHome home;
  const fs::path h = home.path();
  const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  testing::TempDir outside;
  for (const char* d : {"Desktop", "Documents", "Downloads", "Schreibtisch", "Dokumente", "code"}) {
    fs::create_directories(h / d);
  }
  // Lies inside HOME by name but leads out of it, so a check of the path text alone would let it
  // pass.
  fs::create_symlink(outside.path(), h / "away");
  const std::string dirs = (h / ".config" / "user-dirs.dirs").string();
  struct Case {
    std::optional<std::string> file;  // user-dirs.dirs; none: no file
    std::vector<fs::path> expected;
  };
  // The second case names Dokumente twice, once with a trailing slash, and expects it once. In the
  // third, code is taken as the documents folder, so it moves up to that place and is not repeated
  // at the end.
  const Case cases[] = {
      {std::nullopt, {h / "Desktop", h / "Documents", h / "Downloads", h / "code"}},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Dokumente/\"\n",
       {h / "Schreibtisch", h / "Dokumente", h / "code"}},
      // Only what the file names moves; a folder already taken is not taken again.
      {"XDG_DOCUMENTS_DIR=\"$HOME/code\"\n", {h / "Desktop", h / "code", h / "Downloads"}},
      {"XDG_DESKTOP_DIR=\"$HOME/Downloads\"\nXDG_DOWNLOAD_DIR=\"" + h.string() + "/Downloads\"\n",
       {h / "Downloads", h / "Documents", h / "code"}},
      // A folder outside HOME, or reached through a link that leaves it, is not taken: HOME's own is.
      {"XDG_DESKTOP_DIR=\"" + outside.path().string() + "\"\nXDG_DOCUMENTS_DIR=\"$HOME/away\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/../x\"\n",
       {h / "Desktop", h / "Documents", h / "Downloads", h / "code"}},
      // HOME itself marks a folder the user does not use; a folder that does not exist is left out.
      {"XDG_DESKTOP_DIR=\"$HOME\"\nXDG_DOCUMENTS_DIR=\"$HOME/Missing\"\n",
       {h / "Desktop", h / "Downloads", h / "code"}},
  };
  for (const Case& c : cases) {
    // Clears what the case before left behind, so that a case without a file really has none.
    // Removing a file that does not exist is no error.
    fs::remove(dirs);
    if (c.file) write_file(dirs, *c.file);
    EXPECT_EQ(default_roots(), c.expected) << c.file.value_or("(no file)");
  }

  // The quick scan finds a key on a desktop that the file names.
  write_file(dirs, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  write_file(h / "Schreibtisch" / "notes.txt", "aws " + kAkia + "\n");
  write_file(h / "Desktop" / "old.txt", "aws " + kAkia + "\n");
  Silent silent;
  const Report report = scan_observed(default_roots(), kQuickLimits, silent);
  // One finding and not two: once the file names another desktop, HOME/Desktop is no root any more
  // and old.txt is not looked at.
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].path, (h / "Schreibtisch" / "notes.txt").string());
  EXPECT_EQ(report.findings[0].rule, "aws_access_key");
}

TEST(ScanRoots, FullAndAllowedRootsResolveALinkedHome) {
  testing::TempHome home;
  const fs::path real = home.path() / "real-home";
  fs::create_directories(real / "docs");
  fs::create_symlink(real, home.path() / "linked-home");
  {
    const ScopedEnv linked("HOME", (home.path() / "linked-home").string());
    const auto full = full_roots();
    ASSERT_FALSE(full.empty());
    // canonical() is applied to the expected path as well, since the temporary folder may itself
    // be reached through a link.
    EXPECT_EQ(full.front(), fs::canonical(real));
    EXPECT_EQ(allowed_roots().front(), fs::canonical(real));
  }
  {
    const ScopedEnv plain("HOME", (real / "docs" / ".." / "docs").string());
    // Paths compare element by element without asking the file system, so this tells docs/../docs
    // from docs. full_roots() keeps the spelling, while allowed_roots() resolves it.
    EXPECT_EQ(full_roots().front(), real / "docs" / ".." / "docs");  // as given, not being a link
    EXPECT_EQ(allowed_roots().front(), fs::canonical(real / "docs"));
  }
  const ScopedEnv missing("HOME", (home.path() / "missing").string());
  const auto roots = full_roots();
  // Other roots may exist on the machine running the test, so it only requires that the missing
  // HOME is not put first.
  EXPECT_TRUE(roots.empty() || roots.front() != home.path() / "missing");
}

TEST(ScanRoots, DataDrivesAreFoldersThatHoldNoBackups) {
  testing::TempHome home;
  const fs::path media = home.path() / "media";
  const fs::path run_media = home.path() / "run-media";
  // Every name but the first and the last is left out. The match finds a word inside a longer
  // name, as in My Backup, and ignores case for the com.apple prefix.
  for (const char* d : {"USB STICK", "Time Machine Backups", "My Backup", "Recovery HD", "com.apple.TimeMachine",
                        "COM.APPLE.x", "data"}) {
    fs::create_directories(media / d);
  }
  fs::create_symlink(media / "data", media / "linked");
  write_file(media / "file", "x");
  fs::create_directories(run_media / "second");
  // The missing folder between the two is passed over without an error and does not stop the one
  // after it.
  auto drives = drives_in({media, home.path() / "none", run_media});
  // The order within one folder is the listing's; the folders come in the order given.
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives.back(), run_media / "second");
  // The drive of the second folder is checked and taken off first, because sorting everything
  // would mix it in with the unordered entries of `media`. The link and the plain file there are
  // not counted as drives.
  drives.pop_back();
  std::sort(drives.begin(), drives.end());
  EXPECT_EQ(drives, (std::vector<fs::path>{media / "USB STICK", media / "data"}));
}

}  // namespace
}  // namespace corvane::sprawl
