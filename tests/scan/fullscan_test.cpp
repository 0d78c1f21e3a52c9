#include "scan/fullscan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "scan/scan_support.h"

namespace corvane::fullscan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::chars;
using testing::read_file;
using testing::write_file;

const std::string kAkia = "AKIA" + chars(16, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");

// A clock the test sets.
struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
  WallClock clock() const {
    return [n = now] { return n->load(); };
  }
};

sprawl::Finding finding(std::string path, std::string severity) {
  return {std::move(path), 3, "aws_access_key", "AWS access key", std::move(severity), "AKIA…", std::nullopt, 10};
}

// Runs a scan and waits for its outcome.
std::optional<Stored> scan(const std::shared_ptr<Job>& job, bool full, bool scheduled, std::vector<fs::path> roots) {
  auto promise = std::make_shared<std::promise<Stored>>();
  auto outcome = promise->get_future();
  if (!start(job, full, scheduled, std::move(roots), [promise](Stored s) { promise->set_value(std::move(s)); })) {
    return std::nullopt;
  }
  return outcome.get();
}

TEST(SystemCheckFile, ReaderTable) {
  const std::string finding_json =
      R"({"path":"/h/a.env","line":3,"rule":"aws_access_key","label":"AWS access key","severity":"high",)"
      R"("preview":"AKIA…","modified":null,"size":10})";
  struct Case {
    std::string text;
    bool readable;
    std::uint64_t last_full = 0;
    std::size_t findings = 0;
  };
  const Case cases[] = {
      {"{}", true},
      {" \n{}\t\n", true},
      {R"({"lastFullAt":5,"later":{"x":[1,2]}})", true, 5},
      {R"({"summary":null,"findings":[)" + finding_json + R"(],"lastFullAt":7,"lastScheduledAttempt":1})", true, 7, 1},
      // The array form, also for a nested summary and a finding; missing trailing members default.
      {R"([["quick","manual",1,2,3,4,0],[["/h/a.env",3,"aws_access_key","l","high","p",null,1]],9])", true, 9, 1},
      {"[]", true},
      {"[null,[],1,2,3]", false},  // more elements than members
      {R"({"lastFullAt":-1})", false},
      {R"({"lastFullAt":1.5})", false},
      {R"({"lastFullAt":1.0})", false},
      {R"({"lastFullAt":"1"})", false},
      {R"({"lastFullAt":18446744073709551616})", false},
      {R"({"findings":[],"findings":[]})", false},
      {R"({"summary":{"mode":"full","mode":"quick"}})", false},
      {R"({"summary":{"findings":-2}})", false},
      {R"({"summary":{"roots":["/h",1]}})", false},
      {R"({"summary":"full"})", false},
      {R"({"findings":null})", false},
      {R"({"lastFullAt":null})", false},
      {R"({"findings":[{"path":"/h/a.env"}]})", false},
      {R"({"lastFullAt":1}x)", false},
      {R"({"lastFullAt":1}{})", false},
      {"", false},
      {"\"text\"", false},
      {"{\"summary\":{\"mode\":\"\xff\"}}", false},
  };
  for (const Case& c : cases) {
    const auto stored = read(c.text);
    ASSERT_EQ(stored.has_value(), c.readable) << c.text;
    if (!stored) continue;
    EXPECT_EQ(stored->last_full_at, c.last_full) << c.text;
    EXPECT_EQ(stored->findings.size(), c.findings) << c.text;
  }
  // The array form fills the summary's members in order.
  const auto arrays = read(R"([["quick","manual",1,2,3,4,0],[],9,8])");
  ASSERT_TRUE(arrays && arrays->summary);
  EXPECT_EQ(arrays->summary->trigger, "manual");
  EXPECT_EQ(arrays->summary->finished_at, 2u);
  EXPECT_EQ(arrays->summary->files_scanned, 4u);
  EXPECT_TRUE(arrays->summary->roots.empty());
  EXPECT_EQ(arrays->last_scheduled_attempt, 8u);
}

TEST(SystemCheckFile, WrittenReportReadsBackEqual) {
  Stored stored;
  stored.summary = Summary{"full", "scheduled", 1, 2, 3, 4, 5, 1, 2, 1, 1, true, false, {"/h", "/media/u/d"}};
  stored.findings = {finding("/h/a.env", "high"), finding("/h/b.env", "medium")};
  stored.findings[1].modified = 1'700'000'000'000;
  stored.last_full_at = 2;
  stored.last_scheduled_attempt = 1;
  const auto back = read(write(stored));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stored);
  EXPECT_EQ(write(*back), write(stored));
}

TEST(SystemCheckFile, UnreadableFilesLoadAsTheEmptyReportAndStayAsTheyWere) {
  TempDir dir;
  const fs::path file = dir.path() / std::string(kFileName);
  for (const std::string bad : {R"({"lastFullAt":-1})", R"({"findings":[],"findings":[]})", "{}x", "\x00\x01"}) {
    write_file(file, bad);
    const auto job = Job::load(file);
    EXPECT_EQ(job->stored(), Stored{}) << bad;
    EXPECT_EQ(read_file(file), bad);
  }
  // A report larger than the program ever writes is refused unread, however valid its JSON.
  Stored big;
  big.last_full_at = 7;
  std::string exact = write(big);
  exact.insert(1, std::string(kMaxFileBytes - exact.size(), ' '));
  std::string over = exact;
  over.insert(1, " ");
  ASSERT_TRUE(read(over));
  write_file(file, over);
  EXPECT_EQ(Job::load(file)->stored(), Stored{});
  EXPECT_EQ(fs::file_size(file), over.size());
  write_file(file, exact);
  EXPECT_EQ(Job::load(file)->stored().last_full_at, 7u);

  fs::remove(file);
  EXPECT_EQ(Job::load(file)->stored(), Stored{});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Job::load(std::nullopt)->stored(), Stored{});
}

// A path of `levels` folders below `root`, each named with 255 bytes of `fill` and its level; every
// third name also holds 40 control bytes, which the report holds escaped (six bytes each).
std::string deep_path(std::string root, int levels, char fill, bool controls) {
  for (int level = 0; level < levels; ++level) {
    std::string name = std::to_string(level) + std::string(255, fill);
    if (controls && level % 3 == 0) name.replace(10, 40, std::string(40, '\x01'));
    root += "/" + name.substr(0, 255);
  }
  return root;
}

// The summary's counts of the first `kept` findings, as a scan would give them.
void recount(Summary& s, const std::vector<sprawl::Finding>& findings, std::size_t kept) {
  s.findings = kept;
  s.critical = s.high = s.medium = s.low = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const std::string& severity = findings[i].severity;
    if (severity == "critical") ++s.critical;
    if (severity == "high") ++s.high;
    if (severity == "medium") ++s.medium;
    if (severity == "low") ++s.low;
  }
}

TEST(SystemCheckFile, AReportTooLargeForTheFileIsSavedWithTheFirstFindingsThatFit) {
  TempDir dir;
  const fs::path file = dir.path() / std::string(kFileName);
  // 2,000 findings, as many as a full scan keeps, in files 18 folders deep: about 9 MB.
  const char* severities[] = {"critical", "high", "medium", "low", "info"};
  Stored stored;
  stored.last_full_at = 5;
  stored.last_scheduled_attempt = 4;
  for (int i = 0; i < 2000; ++i) {
    stored.findings.push_back(finding(deep_path("/home/u", 18, static_cast<char>('a' + i % 26), i % 2 == 0) +
                                          "/f" + std::to_string(i) + ".env",
                                      severities[i % 5]));
  }
  stored.summary = Summary{"full", "scheduled", 1, 2, 3, 4, 0, 0, 0, 0, 0, false, false, {"/home/u", "/media/u/d"}};
  recount(*stored.summary, stored.findings, stored.findings.size());
  ASSERT_GT(write(stored).size(), 2 * kMaxFileBytes);

  Job(file, {}, wall_ms).save(stored);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LE(fs::file_size(file), kMaxFileBytes);
  const Stored back = Job::load(file)->stored();
  const std::size_t kept = back.findings.size();
  ASSERT_GT(kept, 500u);
  ASSERT_LT(kept, 1000u);
  // The first findings in their order, and the summary counts those.
  Stored expected = stored;
  expected.findings.resize(kept);
  recount(*expected.summary, stored.findings, kept);
  expected.summary->truncated = true;
  EXPECT_EQ(back, expected);
  // As many as fit: one more would not.
  Stored more = expected;
  more.findings.push_back(stored.findings[kept]);
  recount(*more.summary, stored.findings, kept + 1);
  EXPECT_GT(write(more).size(), kMaxFileBytes);

  // fit cuts the report in memory just so; a report that fits stays as it is.
  Stored cut = stored;
  EXPECT_TRUE(fit(cut));
  EXPECT_EQ(cut, expected);
  EXPECT_TRUE(fit(cut));
  EXPECT_EQ(cut, expected);
  // A report too large even without findings is not saved: the file keeps the last one.
  Stored huge;
  huge.summary = Summary{};
  huge.summary->roots.assign(2, std::string(kMaxFileBytes / 2, 'r'));
  huge.findings = {finding("/h/a.env", "high")};
  EXPECT_FALSE(fit(huge));
  EXPECT_TRUE(huge.findings.empty());
  const std::string before = read_file(file);
  Job(file, {}, wall_ms).save(huge);
  EXPECT_EQ(read_file(file), before);
}

TEST(JobStatus, ScheduleAndNextDueTable) {
  TempDir dir;
  const fs::path file = dir.path() / "s.json";
  struct Case {
    std::string schedule;
    std::uint64_t last_full;
    std::string shown;
    std::uint64_t next_due;
  };
  const Case cases[] = {
      {"weekly", 0, "weekly", 1},
      {"weekly", 1'700'000'000'000, "weekly", 1'700'604'800'000},
      {"daily", 1'700'000'000'000, "daily", 1'700'086'400'000},
      {"off", 1'700'000'000'000, "off", 0},
      {"", 0, "off", 0},
      {"Weekly", 0, "off", 0},
      {"daily ", 0, "off", 0},
  };
  for (const Case& c : cases) {
    write_file(file, R"({"lastFullAt":)" + std::to_string(c.last_full) + "}");
    const Status s = Job::load(file)->status(c.schedule);
    EXPECT_EQ(s.schedule, c.shown) << c.schedule;
    EXPECT_EQ(s.next_due_at, c.next_due) << c.schedule;
    EXPECT_EQ(s.last_full_at, c.last_full);
  }
}

TEST(JobStatus, ElapsedTimeOnlyWhileRunningAndNeverNegative) {
  FakeClock clock;
  const auto job = Job::load(std::nullopt, clock.clock());
  clock.now->store(5000);
  EXPECT_EQ(job->status("off").progress.elapsed_ms, 0u);
  job->set([](Progress& p) {
    p.running = true;
    p.started_at = 1000;
  });
  EXPECT_EQ(job->status("off").progress.elapsed_ms, 4000u);
  clock.now->store(900);  // the clock was set back
  EXPECT_EQ(job->status("off").progress.elapsed_ms, 0u);
  job->set([](Progress& p) { p.running = false; });
  clock.now->store(9000);
  EXPECT_EQ(job->status("off").progress.elapsed_ms, 0u);
  EXPECT_EQ(json::compact(to_json(job->status("off"))),
            R"({"progress":{"running":false,"mode":"","trigger":"","phase":"","percent":0,"filesScanned":0,)"
            R"("foldersDone":0,"foldersTotal":0,"found":0,"current":"","startedAt":1000,"elapsedMs":0,)"
            R"("cancelling":false},"last":null,"schedule":"off","lastFullAt":0,"nextDueAt":0})");
}

TEST(JobDue, WindowAndAttemptTable) {
  TempDir dir;
  const fs::path file = dir.path() / "s.json";
  const std::uint64_t t = 1'700'000'000'000;
  struct Case {
    std::string schedule;
    std::uint64_t last_full;
    std::uint64_t last_attempt;
    std::uint64_t now;
    bool due;
  };
  const Case cases[] = {
      {"daily", t - 86'399'999, 0, t, false},
      {"daily", t - 86'400'000, 0, t, true},
      {"daily", t - 86'400'000, t - 21'599'999, t, false},
      {"daily", t - 86'400'000, t - 21'600'000, t, true},
      {"daily", 0, t - 21'599'999, t, false},
      {"weekly", t - 86'400'000, 0, t, false},
      {"weekly", t - 604'800'000, 0, t, true},
      {"weekly", 0, 0, t, true},
      {"weekly", 0, 0, 0, false},            // no clock: nothing is due
      {"daily", t + 1, 0, t, false},         // a full scan stamped in the future
      {"daily", 0, t + 1, t, false},         // an attempt stamped in the future counts as just made
      {"off", 0, 0, t, false},
      {"", 0, 0, t, false},
      {"Daily", 0, 0, t, false},
  };
  for (const Case& c : cases) {
    write_file(file, R"({"lastFullAt":)" + std::to_string(c.last_full) + R"(,"lastScheduledAttempt":)" +
                         std::to_string(c.last_attempt) + "}");
    EXPECT_EQ(Job::load(file)->due(c.schedule, c.now), c.due)
        << c.schedule << " full " << c.last_full << " attempt " << c.last_attempt << " now " << c.now;
  }
  // Never while a scan runs.
  write_file(file, "{}");
  const auto job = Job::load(file);
  ASSERT_TRUE(job->due("weekly", t));
  job->set([](Progress& p) { p.running = true; });
  EXPECT_FALSE(job->due("weekly", t));
}

TEST(JobWatch, ProgressTable) {
  const auto job = Job::load(std::nullopt);
  Watch watch(*job, std::chrono::milliseconds(0));
  struct Case {
    std::uint64_t done, total;
    std::string current;
    std::uint8_t percent;
    std::string phase;
    std::string shown;
  };
  const Case cases[] = {
      {0, 0, "/h/a", 99, "saving", "/h/a"},
      {3, 4, "/h/b", 75, "scanning", "/h/b"},
      {1, 3, "", 33, "scanning", "/h/b"},  // an empty path keeps the one before
      {999, 1000, "/h/c", 99, "scanning", "/h/c"},
      {4, 4, "", 99, "saving", "/h/c"},
      {2, 1, "/h/\xff", 99, "saving", "/h/\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    watch.unit(c.done, c.total, c.current);
    const Progress p = job->status("off").progress;
    EXPECT_EQ(p.percent, c.percent) << c.done << "/" << c.total;
    EXPECT_EQ(p.phase, c.phase) << c.done << "/" << c.total;
    EXPECT_EQ(p.current, c.shown) << c.done << "/" << c.total;
    EXPECT_EQ(p.folders_done, c.done);
    EXPECT_EQ(p.folders_total, c.total);
  }
  watch.files(128, 2, "/h/d");
  Progress p = job->status("off").progress;
  EXPECT_EQ(p.files_scanned, 128u);
  EXPECT_EQ(p.found, 2u);
  EXPECT_EQ(p.current, "/h/d");
  watch.files(192, 2, "");  // unlike unit, files clears the path
  EXPECT_EQ(job->status("off").progress.current, "");

  // A cancel asked while nothing runs is dropped.
  job->cancel();
  EXPECT_FALSE(watch.cancelled());
  EXPECT_FALSE(job->status("off").progress.cancelling);
  job->set([](Progress& q) { q.running = true; });
  job->cancel();
  EXPECT_TRUE(watch.cancelled());
  EXPECT_TRUE(job->status("off").progress.cancelling);
}

TEST(JobWatch, PausesAndLimitsByModeAndTrigger) {
  EXPECT_EQ(pause_for(true, true), std::chrono::milliseconds(6));
  EXPECT_EQ(pause_for(false, true), std::chrono::milliseconds(6));
  EXPECT_EQ(pause_for(true, false), std::chrono::milliseconds(1));
  EXPECT_EQ(pause_for(false, false), std::chrono::milliseconds(0));
  EXPECT_EQ(limits_for(true).max_files, 3'000'000u);
  EXPECT_EQ(limits_for(true).max_depth, 18u);
  EXPECT_EQ(limits_for(false).max_findings, 500u);
  EXPECT_EQ(limits_for(false).time_limit, std::chrono::seconds(90));
}

TEST(Summarize, CountsSeveritiesByExactWordAndCopiesTheReport) {
  sprawl::Report report;
  report.findings = {finding("/a", "critical"), finding("/b", "high"), finding("/c", "high"),
                     finding("/d", "medium"), finding("/e", "low"), finding("/f", "Low"), finding("/g", "info")};
  report.files_scanned = 40;
  report.roots = {"/h", "/x"};
  report.truncated = true;
  const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  const std::uint64_t before = wall_ms();
  const Summary s = summarize(true, false, 77, started, report);
  EXPECT_EQ(s.mode, "full");
  EXPECT_EQ(s.trigger, "manual");
  EXPECT_EQ(s.started_at, 77u);
  EXPECT_GE(s.finished_at, before);
  EXPECT_GE(s.duration_ms, 1500u);
  EXPECT_LT(s.duration_ms, 60'000u);
  EXPECT_EQ(s.findings, 7u);
  EXPECT_EQ(s.critical, 1u);
  EXPECT_EQ(s.high, 2u);
  EXPECT_EQ(s.medium, 1u);
  EXPECT_EQ(s.low, 1u);
  EXPECT_EQ(s.files_scanned, 40u);
  EXPECT_TRUE(s.truncated);
  EXPECT_FALSE(s.cancelled);
  EXPECT_EQ(s.roots, report.roots);
  EXPECT_EQ(summarize(false, true, 0, std::chrono::steady_clock::now(), {}).trigger, "scheduled");
}

TEST(FullScan, QuickScanOfAnEmptyTreeStoresTheCompactReportAndSurvivesARestart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = data / std::string(kFileName);
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree);
  const auto job = Job::load(file);
  const auto outcome = scan(job, false, false, {tree});
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->summary);
  const Summary& s = *outcome->summary;
  EXPECT_EQ(s.mode, "quick");
  EXPECT_EQ(s.trigger, "manual");

  const std::string expected = R"({"summary":{"mode":"quick","trigger":"manual","startedAt":)" +
                               std::to_string(s.started_at) + R"(,"finishedAt":)" + std::to_string(s.finished_at) +
                               R"(,"durationMs":)" + std::to_string(s.duration_ms) +
                               R"(,"filesScanned":0,"findings":0,"critical":0,"high":0,"medium":0,"low":0,)"
                               R"("truncated":false,"cancelled":false,"roots":[")" +
                               tree.string() + R"("]},"findings":[],"lastFullAt":0,"lastScheduledAttempt":0})";
  EXPECT_EQ(read_file(file), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // After the end the progress is idle at 100 and keeps the last scan's mode.
  const Progress p = job->status("off").progress;
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.phase, "");
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.elapsed_ms, 0u);
  EXPECT_EQ(p.mode, "quick");

  EXPECT_EQ(write(Job::load(file)->stored()), expected);
}

TEST(FullScan, FullScansSetTheLastFullTimeQuickOnesReplaceOnlyTheFindings) {
  TempDir dir;
  const fs::path file = dir.path() / std::string(kFileName);
  const fs::path tree = dir.path() / "tree";
  write_file(tree / "a.env", "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  const auto job = Job::load(file);

  const auto full = scan(job, true, false, {tree});
  ASSERT_TRUE(full && full->summary);
  ASSERT_EQ(full->findings.size(), 1u);
  EXPECT_EQ(full->summary->high, 1u);
  const std::uint64_t last_full = job->stored().last_full_at;
  EXPECT_EQ(last_full, full->summary->finished_at);
  EXPECT_GT(last_full, 0u);

  fs::remove(tree / "a.env");
  const auto quick = scan(job, false, false, {tree});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->findings.empty());
  const Stored after = Job::load(file)->stored();
  EXPECT_TRUE(after.findings.empty());
  EXPECT_EQ(after.summary->mode, "quick");
  EXPECT_EQ(after.last_full_at, last_full);
}

TEST(FullScan, TheLastProgressMatchesTheReportItEndsWith) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  // 70 files in three units: the scan's last report of files came at the 64th, before any finding.
  for (int i = 0; i < 67; ++i) write_file(tree / "a" / ("f" + std::to_string(i) + ".txt"), "x");
  write_file(tree / "b" / "keys.env", "ONE=" + kAkia + "\nTWO=" + kAkia + "\nTHREE=" + kAkia + "\n");
  write_file(tree / "b" / "more.env", "KEY=" + kAkia + "\n");
  write_file(tree / "c.txt", "x");
  const auto job = Job::load(std::nullopt);
  const auto outcome = scan(job, false, false, {tree});
  ASSERT_TRUE(outcome && outcome->summary);
  ASSERT_EQ(outcome->summary->findings, 4u);
  ASSERT_EQ(outcome->summary->files_scanned, 70u);
  const Progress p = job->status("off").progress;
  EXPECT_EQ(p.files_scanned, 70u);
  EXPECT_EQ(p.found, 4u);
  EXPECT_EQ(p.folders_done, 3u);
  EXPECT_EQ(p.folders_total, 3u);
  EXPECT_EQ(p.percent, 100);

  // A scan that its findings limit stops in the second of three units: the first unit is done, the
  // findings are those the report keeps, the files those it counted.
  TempDir cut;
  const fs::path many = cut.path() / "tree";
  write_file(many / "a" / "one.txt", "x");
  std::string lines;
  for (int i = 0; i < 21; ++i) lines += "KEY" + std::to_string(i) + "=" + kAkia + "\n";
  for (int i = 0; i < 30; ++i) write_file(many / "b" / ("k" + std::to_string(i) + ".env"), lines);
  write_file(many / "c.txt", "x");
  const auto stopped = scan(job, false, false, {many});
  ASSERT_TRUE(stopped && stopped->summary);
  ASSERT_TRUE(stopped->summary->truncated);
  ASSERT_EQ(stopped->summary->findings, 500u);  // 20 a file, and the limit is checked before each file
  ASSERT_EQ(stopped->summary->files_scanned, 26u);
  const Progress q = job->status("off").progress;
  EXPECT_EQ(q.files_scanned, 26u);
  EXPECT_EQ(q.found, 500u);
  EXPECT_EQ(q.folders_done, 1u);
  EXPECT_EQ(q.folders_total, 3u);
  EXPECT_EQ(q.percent, 33);
  EXPECT_FALSE(q.running);
}

// Folders `levels` deep below `root`, each named with 255 bytes: a path longer than the system takes
// whole, so they are made, filled and removed one folder at a time.
class DeepFolders {
 public:
  DeepFolders(const fs::path& root, int levels) {
    fs::create_directories(root);
    fds_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels && fds_.back() >= 0; ++level) {
      names_.push_back(std::to_string(level) + std::string(254 - std::to_string(level).size(), 'd') + "x");
      ::mkdirat(fds_.back(), names_.back().c_str(), 0700);
      fds_.push_back(::openat(fds_.back(), names_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    path_ = root.string();
    for (const std::string& name : names_) path_ += "/" + name;
  }
  ~DeepFolders() {
    for (const std::string& name : files_) ::unlinkat(fds_.back(), name.c_str(), 0);
    for (std::size_t i = names_.size(); i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }
  DeepFolders(const DeepFolders&) = delete;
  DeepFolders& operator=(const DeepFolders&) = delete;

  bool ok() const { return fds_.back() >= 0 && path_.size() > PATH_MAX; }
  // The deepest folder's path.
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) {
    const int fd = ::openat(fds_.back(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    files_.push_back(name);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
  std::vector<std::string> files_;
  std::string path_;
};

TEST(FullScan, TwoThousandFindingsOnLongPathsAreKeptAsTheFileCanHoldThem) {
  TempDir dir;
  const fs::path file = dir.path() / "data" / std::string(kFileName);
  const fs::path tree = dir.path() / "tree";
  // The deepest folders a full scan enters, each name 255 bytes; 100 files of 20 findings there.
  DeepFolders deep(tree, static_cast<int>(limits_for(true).max_depth) - 1);
  ASSERT_TRUE(deep.ok());
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "KEY" + std::to_string(i) + "=" + kAkia + "\n";
  for (int i = 0; i < 100; ++i) deep.write("k" + std::to_string(i) + ".env", lines);

  const auto job = Job::load(file);
  const auto outcome = scan(job, true, false, {tree});
  ASSERT_TRUE(outcome && outcome->summary);
  const std::size_t kept = outcome->findings.size();
  EXPECT_GT(kept, 500u);
  EXPECT_LT(kept, 2000u);
  EXPECT_EQ(outcome->summary->findings, kept);
  EXPECT_EQ(outcome->summary->high, kept);
  EXPECT_TRUE(outcome->summary->truncated);
  EXPECT_EQ(outcome->summary->files_scanned, 100u);
  EXPECT_EQ(outcome->findings[0].path.substr(0, deep.path().size() + 1), deep.path() + "/");
  EXPECT_EQ(job->status("off").progress.found, kept);
  // What the program holds is what the file holds, and a start reads it back.
  EXPECT_LE(fs::file_size(file), kMaxFileBytes);
  EXPECT_EQ(job->stored(), *outcome);
  EXPECT_EQ(Job::load(file)->stored(), *outcome);
}

TEST(FullScan, ACancelledScanKeepsTheStoredReportButRewritesTheAttempt) {
  TempDir dir;
  const fs::path file = dir.path() / std::string(kFileName);
  const fs::path tree = dir.path() / "tree";
  write_file(tree / "a.env", "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  FakeClock clock;
  clock.now->store(1'700'000'000'000);
  const auto job = Job::load(file, clock.clock());
  ASSERT_TRUE(scan(job, true, false, {tree}));
  const Stored before = job->stored();
  ASSERT_EQ(before.findings.size(), 1u);

  // A scheduled scan pauses 6 ms every 64 files: thousands of files give the cancel time to land.
  for (int i = 0; i < 4000; ++i) write_file(tree / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "x");
  auto promise = std::make_shared<std::promise<Stored>>();
  auto done = promise->get_future();
  ASSERT_TRUE(start(job, true, true, {tree}, [promise](Stored s) { promise->set_value(std::move(s)); }));
  // A second start while it runs changes nothing.
  clock.now->store(1'700'000'000'999);
  EXPECT_FALSE(start(job, false, true, {tree}, [](Stored) { ADD_FAILURE() << "second scan ran"; }));
  EXPECT_EQ(job->status("off").progress.trigger, "scheduled");
  EXPECT_EQ(job->stored().last_scheduled_attempt, 1'700'000'000'000u);
  job->cancel();
  const Stored outcome = done.get();

  ASSERT_TRUE(outcome.summary);
  EXPECT_TRUE(outcome.summary->cancelled);
  EXPECT_FALSE(outcome.summary->truncated);
  EXPECT_EQ(outcome.summary->findings + outcome.summary->critical + outcome.summary->high +
                outcome.summary->medium + outcome.summary->low,
            0u);
  EXPECT_TRUE(outcome.findings.empty());
  EXPECT_EQ(outcome.summary->roots, std::vector<std::string>{tree.string()});

  Stored expected = before;
  expected.last_scheduled_attempt = 1'700'000'000'000;
  EXPECT_EQ(job->stored(), expected);
  EXPECT_EQ(Job::load(file)->stored(), expected);
  // The last progress is the outcome's, with the units finished before the cancel.
  const Progress p = job->status("off").progress;
  EXPECT_FALSE(p.cancelling);
  EXPECT_EQ(p.files_scanned, outcome.summary->files_scanned);
  EXPECT_EQ(p.found, 0u);
  EXPECT_EQ(p.folders_total, 21u);  // a.env and d0 to d19
  EXPECT_LT(p.folders_done, 21u);
  EXPECT_EQ(p.percent, p.folders_done * 100 / 21);

  // The next scan starts with the flag down, so the old cancel does not stop it.
  const auto next = scan(job, false, false, {tree});
  ASSERT_TRUE(next && next->summary);
  EXPECT_FALSE(next->summary->cancelled);
  EXPECT_EQ(next->summary->files_scanned, 4001u);
}

}  // namespace
}  // namespace corvane::fullscan
