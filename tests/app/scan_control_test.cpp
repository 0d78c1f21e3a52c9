/*
 * Follows secret scans from their start to what users see and may do afterwards: the scheduler,
 * the toast and page event at the end, and the commands that scan, extract, trash and report. The
 * link between them is the set of findings last shown: a completed scan replaces it, and the file
 * actions accept only entries in it. HOME and the data folder point into a temporary directory.
 * Background scans end on another thread, so tests wait on a promise or poll the status, and drain
 * the fake shell before reading its scripts.
 */
#include "app/scan_control.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/commands.h"
#include "host/dispatcher.h"
#include "scan/scan_support.h"
#include "shell/fake/fake_shell.h"

namespace corvane::scan_control {
namespace {

namespace fs = std::filesystem;
using fullscan::Summary;
using shell::FakeShell;
using shell::Reply;
using testing::chars;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// AKIA followed by 16 capitals or digits is the shape that the aws_access_key rule finds in these
// tests.
const std::string kAkia = "AKIA" + chars(16, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const std::string kExport = "name,url,username,password\nsite,https://a.example,me,Zq9pLk2wXr\n";

// Sets an environment variable for the life of the object.
class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind as an empty string.
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The program's state as far as the scans need it, over a fake shell with a main window.
class Scans : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is resolved because findings and roots are compared as text, and a link in the
    // temporary path would give a second spelling.
    home = fs::canonical(dir.path()) / "home";
    fs::create_directories(home);
    auto state = std::make_unique<AppState>();
    // No settings file and an empty policy, so the scan schedule comes solely from set_baseline.
    state->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
    state->results = std::make_unique<ShownFindings>();
    // The stored results sit beside the home folder, not in it, so a scan of home does not read
    // the job's own file.
    state->scan = fullscan::Job::load(dir.path() / "data" / std::string(fullscan::kFileName));
    // The state moves into the registry here; from now on it is reached through s().
    registry.put(std::move(state));
    shell::WindowSpec main;
    main.label = "main";
    main.visible = false;
    fake.run_sync([&] { fake.create_window(main); });
    fake.on_command(table.handler(app));
  }
  // Posted work may still refer to the fixture's members, so it is run before they are destroyed.
  void TearDown() override { fake.drain(); }

  AppState& s() { return *app.state(); }
  // Passing nullopt means that the organisation gives no schedule, which is different from the
  // text "off".
  void set_schedule(std::optional<std::string> schedule) {
    settings::OrgBaseline baseline;
    baseline.full_system_scan = std::move(schedule);
    s().settings->set_baseline(baseline);
  }
  Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    // This does not drain, so an event caused by a command may still be waiting when the reply is
    // returned.
    return fake.invoke({"main", "corvane://localhost/index.html", command, std::move(args)});
  }
  // A scan as start_scan runs it, over an empty folder in place of the machine's roots, waited for.
  bool start_and_wait(App a, bool full, bool scheduled) {
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    // The promise is shared with the callback, so it stays alive until the callback has finished
    // with it, even if the waiting thread has already moved on.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    const bool ok = fullscan::start(a.state()->scan, full, scheduled, {empty}, [a, done](fullscan::Stored outcome) {
      // The end is handled before the promise is set, so a caller that wakes up finds the findings
      // recorded and the page event posted. The toast function does nothing here.
      scan_finished(a, outcome, [](App&, nlohmann::json) {});
      done->set_value();
    });
    // Waiting makes sense only if the scan was accepted; after a refusal the future might never
    // become ready.
    if (ok) ended.wait();
    return ok;
  }
  // scan_status once the running scan has ended (within 10 s).
  Reply status_when_idle() {
    Reply status;
    // If time runs out, the last status is returned with running still true, so callers have to
    // check that flag themselves.
    for (int i = 0; i < 500; ++i) {
      status = call("scan_status");
      if (!status.value["progress"]["running"].get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
  }
  std::vector<std::string> done_events() {
    // Events are posted to the UI thread, so they are run first. The result covers everything
    // since the log was last cleared, not just new events.
    fake.drain();
    std::vector<std::string> out;
    for (const std::string& script : fake.scripts("main")) {
      if (script.find(kScanDoneEvent) != std::string::npos) out.push_back(script);
    }
    return out;
  }

  TempDir dir;
  fs::path home;
  // home is still empty while members are being constructed, since SetUp fills it later, so these
  // two work out the same path from dir. They come before the shell and the app so that those
  // already see the changed environment.
  Env home_env{"HOME", (fs::canonical(dir.path()) / "home").string()};
  Env data_env{"XDG_DATA_HOME", (fs::canonical(dir.path()) / "home" / ".local" / "share").string()};
  FakeShell fake;
  runtime::Runtime rt{2};
  StateRegistry registry;
  App app{fake, rt, &registry};
  dispatcher::Table table{commands::rows()};
};

Summary summary(std::string mode, std::string trigger, std::uint64_t findings, std::uint64_t high = 0) {
  Summary s;
  s.mode = std::move(mode);
  s.trigger = std::move(trigger);
  s.findings = findings;
  s.high = high;
  // Keeps the severities adding up to the total. high must not exceed findings, because the
  // unsigned subtraction would wrap around.
  s.medium = findings - high;
  s.files_scanned = 1234;
  return s;
}

TEST(ScanToast, LevelTitleAndDetailTable) {
  const std::string open =
      "Open Corvane \u203a This computer \u203a Secret scan to see where each one is and how to fix it.";
  struct Case {
    Summary summary;
    std::string level, title, detail;
  };
  Summary critical = summary("full", "manual", 2);
  // Turns the two medium findings into one critical and one medium, keeping the total at 2.
  critical.critical = 1;
  critical.medium = 1;
  // The worst severity sets the level: none gives info, medium gives suspicious, high or critical
  // gives dangerous. Only the exact text "full" is titled Full, so "Full" with a capital is titled
  // Quick.
  const Case cases[] = {
      {summary("quick", "manual", 0), "info", "Secret scan (Quick) finished: nothing found",
       "1234 files checked. No passwords or keys are lying around in plain files."},
      {summary("full", "manual", 1), "suspicious", "Secret scan (Full): 1 secret found in plain files", open},
      {summary("full", "scheduled", 3), "suspicious", "Secret scan (Full): 3 secrets found in plain files", open},
      {summary("quick", "manual", 2, 1), "dangerous", "Secret scan (Quick): 2 secrets found in plain files", open},
      {critical, "dangerous", "Secret scan (Full): 2 secrets found in plain files", open},
      {summary("Full", "manual", 0), "info", "Secret scan (Quick) finished: nothing found",
       "1234 files checked. No passwords or keys are lying around in plain files."},
  };
  for (const Case& c : cases) {
    const nlohmann::json t = toast_payload(c.summary);
    EXPECT_EQ(t["level"].get<std::string>(), c.level) << c.title;
    EXPECT_EQ(t["title"].get<std::string>(), c.title);
    EXPECT_EQ(t["detail"].get<std::string>(), c.detail);
    EXPECT_EQ(t["site"], "");
    // Exactly four members, so an added field would be noticed.
    EXPECT_EQ(t.size(), 4u);
  }
}

TEST_F(Scans, TheEndIsAlwaysToldToThePageAndToastedUnlessTheUserIsLooking) {
  struct Case {
    const char* name;
    Summary summary;
    bool visible, focused;
    bool toast;
  };
  Summary cancelled = summary("full", "manual", 0);
  cancelled.cancelled = true;
  // A toast is left out in three situations: the window is both visible and focused, the scan was
  // cancelled, or a scheduled scan found nothing. Visible without focus still gets one.
  const Case cases[] = {
      {"hidden quick, nothing found", summary("quick", "manual", 0), false, false, true},
      {"visible, not focused", summary("full", "manual", 1), true, false, true},
      {"visible and focused", summary("full", "manual", 4, 2), true, true, false},
      {"scheduled, nothing found", summary("full", "scheduled", 0), false, false, false},
      {"scheduled with findings", summary("full", "scheduled", 1), false, false, true},
      {"cancelled", cancelled, false, false, false},
  };
  for (const Case& c : cases) {
    // Cleared for every case, so that exactly one event can be expected below.
    fake.clear_log();
    fake.set_state("main", {.visible = c.visible, .focused = c.focused});
    std::vector<nlohmann::json> toasts;
    std::mutex m;
    fullscan::Stored outcome;
    outcome.summary = c.summary;
    // Toasts are collected instead of shown. The lock covers the callback running on a different
    // thread from the checks.
    scan_finished(app, outcome, [&](App&, nlohmann::json t) {
      std::lock_guard lock(m);
      toasts.push_back(std::move(t));
    });
    const auto events = done_events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_NE(events[0].find(json::compact(event_detail(c.summary))), std::string::npos) << c.name;
    std::lock_guard lock(m);
    ASSERT_EQ(toasts.size(), c.toast ? 1u : 0u) << c.name;
    if (c.toast) {
      EXPECT_EQ(toasts[0], toast_payload(c.summary)) << c.name;
    }
    // The event does not bring the window up.
    EXPECT_EQ(fake.window_state("main")->visible, c.visible) << c.name;
  }
  // The event detail has the summary's members, sorted.
  const nlohmann::json detail = event_detail(cancelled);
  std::vector<std::string> keys;
  for (const auto& [key, value] : detail.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cancelled", "critical", "durationMs", "filesScanned", "findings",
                                            "finishedAt", "high", "low", "medium", "mode", "roots", "startedAt",
                                            "trigger", "truncated"}));
}

TEST_F(Scans, WithoutAMainWindowTheToastStillShows) {
  // With the window gone there is no page to tell, but the toast must not depend on it.
  fake.run_sync([&] { fake.close("main"); });
  std::atomic<int> toasts{0};
  fullscan::Stored outcome;
  outcome.summary = summary("quick", "manual", 1);
  scan_finished(app, outcome, [&](App&, nlohmann::json) { ++toasts; });
  fake.drain();
  EXPECT_EQ(toasts, 1);
}

// The scheduler on a clock that moves only when it sleeps.
struct Pass {
  // Time on the test's own clock when the scan was started, counted from the beginning of the
  // scheduler run.
  std::uint64_t at_seconds;
  bool full, scheduled;
};

TEST_F(Scans, WeeklyWithNoFullScanStartsAScheduledFullScanAtTheFirstLook) {
  set_schedule("weekly");
  const std::uint64_t epoch = 1'700'000'000'000;
  std::uint64_t elapsed = 0;
  std::vector<std::uint64_t> sleeps;
  std::vector<Pass> starts;
  SchedulerHooks hooks;
  hooks.now_ms = [&] { return epoch + elapsed * 1000; };
  // The job gets the same clock as the scheduler; otherwise its stamped attempt would be in real
  // time and could not be compared. Without a file it knows of no earlier full scan, so a weekly
  // scan is due immediately.
  s().scan = fullscan::Job::load(std::nullopt, hooks.now_ms);
  hooks.sleep = [&](std::chrono::seconds d) {
    sleeps.push_back(d.count());
    elapsed += d.count();
    // Returning false ends run_scheduler. The fourth sleep does so, leaving three looks, at 600,
    // 900 and 1200 seconds.
    return sleeps.size() < 4;
  };
  hooks.start = [&](App a, bool full, bool scheduled) {
    starts.push_back({elapsed, full, scheduled});
    // Waiting for the scan keeps the clock still while it runs, so the next look sees a finished
    // job.
    return start_and_wait(a, full, scheduled);
  };
  run_scheduler(app, hooks);
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{600, 300, 300, 300}));
  // One start at the first look; the attempt it stamped keeps the later looks from another.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at_seconds, 600u);
  EXPECT_TRUE(starts[0].full);
  EXPECT_TRUE(starts[0].scheduled);
  EXPECT_EQ(s().scan->stored().last_scheduled_attempt, epoch + 600'000);
  EXPECT_EQ(s().scan->stored().summary->trigger, "scheduled");
  EXPECT_EQ(done_events().size(), 1u);
}

TEST_F(Scans, TheSchedulerAsksTheJobAndReadsTheBaselineAtEveryLook) {
  // A full scan two days ago: due daily, not weekly; the baseline changes after the first look.
  const std::uint64_t now0 = 1'700'000'000'000;
  // Two days is 2 times 86,400,000 ms: more than the daily interval and less than the weekly one.
  write_file(dir.path() / "data" / std::string(fullscan::kFileName),
             R"({"lastFullAt":)" + std::to_string(now0 - 2 * 86'400'000) + "}");
  set_schedule("weekly");
  std::uint64_t elapsed = 0;
  int looks = 0;
  std::vector<std::uint64_t> started_at;
  SchedulerHooks hooks;
  hooks.now_ms = [&] { return now0 + elapsed * 1000; };
  // Loaded again because the job made in SetUp was read before this file existed.
  s().scan = fullscan::Job::load(dir.path() / "data" / std::string(fullscan::kFileName), hooks.now_ms);
  hooks.sleep = [&](std::chrono::seconds d) {
    elapsed += d.count();
    // The second sleep ends at 900 seconds, so the look right after it is the first to find
    // "daily". A scheduler that read the baseline once at the start would never start a scan here.
    if (++looks == 2) set_schedule("daily");
    return looks < 5;
  };
  hooks.start = [&](App a, bool full, bool scheduled) {
    started_at.push_back(elapsed);
    return start_and_wait(a, full, scheduled);
  };
  run_scheduler(app, hooks);
  // 600 s: weekly, not due. 900 s: daily, due; the full scan it ran postpones the later looks.
  EXPECT_EQ(started_at, std::vector<std::uint64_t>{900});
  EXPECT_GT(s().scan->stored().last_full_at, 0u);
  EXPECT_EQ(s().scan->stored().last_scheduled_attempt, now0 + 900'000);
  EXPECT_EQ(s().scan->stored().summary->trigger, "scheduled");

  // "off" or no baseline never starts anything.
  for (std::optional<std::string> schedule : {std::optional<std::string>("off"), std::optional<std::string>()}) {
    set_schedule(schedule);
    // A job without history would be due at once under a weekly or daily schedule, so an empty
    // list can only be the schedule's doing.
    s().scan = fullscan::Job::load(std::nullopt, hooks.now_ms);
    started_at.clear();
    looks = 0;
    // The earlier sleep function switches the schedule to "daily" on its second call, so it has to
    // be replaced for this part.
    hooks.sleep = [&](std::chrono::seconds d) {
      elapsed += d.count();
      return ++looks < 5;
    };
    run_scheduler(app, hooks);
    EXPECT_TRUE(started_at.empty());
  }
}

// --- The commands, through the dispatcher -----------------------------------------------------------

TEST_F(Scans, ScanRootsAreTheFirstTwentyInsideHomeAsGiven) {
  fs::create_directories(dir.path() / "outside");
  write_file(dir.path() / "outside" / "a.env", "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  // The link is inside home but leads out, so checking its spelling alone would accept it.
  fs::create_symlink(dir.path() / "outside", home / "link");
  nlohmann::json roots = nlohmann::json::array();
  for (int i = 0; i < 25; ++i) {
    fs::create_directories(home / ("r" + std::to_string(i)));
    roots.push_back((home / ("r" + std::to_string(i))).string());
  }
  roots[3] = (home / "r3" / ".." / "r3").string();  // kept as spelled
  Reply r = call("sprawl_scan", {{"roots", roots}});
  ASSERT_TRUE(r.ok) << r.value;
  // 25 folders are given and the first 20 are used; the rest are dropped without an error.
  ASSERT_EQ(r.value["roots"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(r.value["roots"][i].get<std::string>(), roots[i].get<std::string>());

  // Outside HOME, missing, or a link inside HOME leading out: nothing is scanned, and no fall-back.
  r = call("sprawl_scan", {{"roots", {(dir.path() / "outside").string(), (home / "link").string(),
                                      (home / "missing").string(), "relative"}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value["roots"].empty());
  EXPECT_TRUE(r.value["findings"].empty());
  EXPECT_EQ(call("sprawl_extract", {{"path", (dir.path() / "outside" / "a.env").string()},
                                    {"line", 1},
                                    {"rule", "aws_access_key"}})
                .value,
            "not_allowed");

  // None given: the default roots under HOME.
  fs::create_directories(home / "Documents");
  fs::create_directories(home / ".ssh");
  // A missing argument, null and an empty list all mean the same: use the defaults.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"roots", nullptr}},
                                     nlohmann::json{{"roots", nlohmann::json::array()}}}) {
    r = call("sprawl_scan", args);
    ASSERT_TRUE(r.ok) << args;
    std::vector<std::string> expected;
    // Documents and .ssh are returned because they now exist; the r0 to r24 folders are not
    // default roots.
    for (const fs::path& p : sprawl::default_roots()) expected.push_back(p.string());
    EXPECT_EQ(r.value["roots"].get<std::vector<std::string>>(), expected) << args;
    EXPECT_EQ(expected, (std::vector<std::string>{(home / "Documents").string(), (home / ".ssh").string()}));
  }
  // A single string in place of a list is refused, not treated as one root.
  EXPECT_FALSE(call("sprawl_scan", {{"roots", "~"}}).ok);
}

TEST_F(Scans, ActionsAreAllowedOnlyOnTheFindingsLastShownSpelledTheSame) {
  const fs::path env = home / "projects" / "app" / ".env";
  write_file(env, "# keys\nAWS_ACCESS_KEY_ID=" + kAkia + "\n");
  const fs::path csv = home / "Documents" / "export.csv";
  write_file(csv, kExport);
  fs::create_symlink(env, home / "env-link");
  const Reply scanned = call("sprawl_scan", {{"roots", {(home / "projects").string(), (home / "Documents").string()}}});
  ASSERT_TRUE(scanned.ok);
  ASSERT_EQ(scanned.value["findings"].size(), 2u) << scanned.value;

  const auto extract = [&](const std::string& path, int line, const std::string& rule) {
    const Reply r = call("sprawl_extract", {{"path", path}, {"line", line}, {"rule", rule}});
    // The "= " prefix marks a successful extract, so a returned secret cannot be mistaken for an
    // error word in the table.
    return r.ok ? "= " + r.value.get<std::string>() : r.value.get<std::string>();
  };
  struct Case {
    std::string path;
    int line;
    std::string rule;
    std::string answer;
  };
  // Path, line and rule must all match a shown finding. Each refused row differs from the first in
  // one of them, and paths are compared as written: a trailing slash, a detour through ".." or a
  // link to the same file is refused.
  const Case cases[] = {
      {env.string(), 2, "aws_access_key", "= " + kAkia},
      {env.string(), 3, "aws_access_key", "not_allowed"},
      {env.string(), 2, "password_export", "not_allowed"},
      {env.string() + "/", 2, "aws_access_key", "not_allowed"},
      {(home / "projects" / "app" / ".." / "app" / ".env").string(), 2, "aws_access_key", "not_allowed"},
      {(home / "env-link").string(), 2, "aws_access_key", "not_allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract(c.path, c.line, c.rule), c.answer) << c.path << ":" << c.line;

  const Reply whole = call("sprawl_read_export", {{"path", csv.string()}});
  ASSERT_TRUE(whole.ok) << whole.value;
  EXPECT_EQ(whole.value.get<std::string>(), kExport);
  // This file is a shown finding too, but not of the kind that may be read whole.
  EXPECT_EQ(call("sprawl_read_export", {{"path", env.string()}}).value, "not_allowed");

  // The file changed since: the gate lets it through, the line no longer holds the key.
  write_file(env, "# keys\nAWS_ACCESS_KEY_ID=\n");
  EXPECT_EQ(extract(env.string(), 2, "aws_access_key"), "not_found");

  // A new scan forgets what it no longer finds.
  ASSERT_TRUE(call("sprawl_scan", {{"roots", {(home / "projects").string()}}}).ok);
  // The file is unchanged on disk. The second scan covered only projects, and its findings
  // replaced the earlier ones.
  EXPECT_EQ(call("sprawl_read_export", {{"path", csv.string()}}).value, "not_allowed");
}

TEST_F(Scans, TrashMovesAShownFileOnceAndAGoneFileIsNotFound) {
  // GLib takes the Trash folder from the environment once per process.
  if (fs::path(g_get_user_data_dir()) != home / ".local" / "share") GTEST_SKIP() << "GLib kept an earlier data folder";
  const fs::path env = home / "projects" / "app" / ".env";
  const fs::path gone = home / "projects" / "old" / ".env";
  write_file(env, "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  write_file(gone, "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  ASSERT_EQ(call("sprawl_scan", {{"roots", {(home / "projects").string()}}}).value["findings"].size(), 2u);

  // Removed after the scan, so its finding is still allowed and the missing file itself is what
  // gets reported.
  fs::remove(gone);
  EXPECT_EQ(call("sprawl_trash", {{"path", gone.string()}}).value, "not_found");
  EXPECT_EQ(call("sprawl_trash", {{"path", (home / "projects" / "app" / "." / ".env").string()}}).value,
            "not_allowed");
  const Reply moved = call("sprawl_trash", {{"path", env.string()}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_TRUE(moved.value.is_null());
  EXPECT_FALSE(fs::exists(env));
  // Trashed files go to Trash/files below the user data folder, and this one keeps its name.
  EXPECT_TRUE(fs::exists(home / ".local" / "share" / "Trash" / "files" / ".env"));
  write_file(env, "AWS_ACCESS_KEY_ID=" + kAkia + "\n");  // the same path again, not shown again
  // Moving the file also drops its finding, so the old permission does not carry over to a new
  // file with the same path.
  EXPECT_EQ(call("sprawl_trash", {{"path", env.string()}}).value, "not_allowed");
  EXPECT_TRUE(fs::exists(env));
}

TEST_F(Scans, ScanStartRunsTheJobAndTheReportIsTheStoredFile) {
  // Modes must match exactly: other letter case, an empty string and a trailing space are all
  // refused.
  for (const char* mode : {"Full", "", "QUICK", "full "}) {
    const Reply r = call("scan_start", {{"mode", mode}});
    EXPECT_FALSE(r.ok) << mode;
    EXPECT_EQ(r.value, "invalid") << mode;
  }
  // A refused start must leave no running job and send no event.
  EXPECT_FALSE(s().scan->status("").progress.running);
  EXPECT_TRUE(done_events().empty());

  write_file(home / "projects" / "app" / ".env", "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  set_schedule("daily");
  const Reply started = call("scan_start", {{"mode", "quick"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value["progress"]["mode"], "quick");
  EXPECT_EQ(started.value["progress"]["trigger"], "manual");
  EXPECT_EQ(started.value["schedule"], "daily");
  EXPECT_EQ(started.value["nextDueAt"], 1);

  const Reply status = status_when_idle();
  ASSERT_FALSE(status.value["progress"]["running"].get<bool>());
  EXPECT_EQ(status.value["progress"]["percent"], 100);
  EXPECT_EQ(status.value["last"]["findings"], 1);
  // A quick scan does not count as a full one, so the time of the last full scan stays 0.
  EXPECT_EQ(status.value["lastFullAt"], 0);
  // The end reaches the page, and the new findings are the shown ones.
  for (int i = 0; i < 200 && done_events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The status can turn idle before the event is posted, hence the wait above of up to 200 times
  // 10 ms, about 2 seconds.
  EXPECT_EQ(done_events().size(), 1u);
  EXPECT_TRUE(call("sprawl_extract", {{"path", (home / "projects" / "app" / ".env").string()},
                                      {"line", 1},
                                      {"rule", "aws_access_key"}})
                  .ok);

  const Reply report = call("scan_report");
  ASSERT_TRUE(report.ok);
  // The reply is the stored file parsed and written again in compact form, so the two agree byte
  // for byte only while the file is compact and its keys are in the same order.
  EXPECT_EQ(json::compact(report.value), read_file(dir.path() / "data" / std::string(fullscan::kFileName)));
  EXPECT_TRUE(call("scan_cancel").ok);  // nothing runs: nothing happens
  EXPECT_FALSE(call("scan_status").value["progress"]["cancelling"].get<bool>());
}

TEST_F(Scans, ACancelledScanKeepsTheShownFindingsAndShowsNoToast) {
  const fs::path env = home / "projects" / "app" / ".env";
  write_file(env, "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  // Puts one finding in the shown set, which the cancelled scan must then leave alone.
  ASSERT_EQ(call("sprawl_scan", {{"roots", {(home / "projects").string()}}}).value["findings"].size(), 1u);
  // A scheduled scan pauses every 64 files: thousands of them give the cancel time to land.
  for (int i = 0; i < 4000; ++i) write_file(home / "bulk" / std::to_string(i % 20) / std::to_string(i), "x");

  ASSERT_TRUE(start_scan(app, true, true));
  // Sent right after the start, while the scan is still expected to be running.
  EXPECT_TRUE(call("scan_cancel").ok);
  const Reply status = status_when_idle();
  ASSERT_FALSE(status.value["progress"]["running"].get<bool>());
  EXPECT_TRUE(status.value["last"].is_null());  // a cancelled scan stores no summary
  std::vector<std::string> events;
  // The condition also fetches: events is assigned on every pass and the loop stops at the first
  // non-empty result, or after about 2 seconds.
  for (int i = 0; i < 200 && (events = done_events()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("cancelled":true)"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("findings":0)"), std::string::npos) << events[0];
  // Had the cancelled scan recorded its empty result, this finding would be gone and the extract
  // refused.
  EXPECT_TRUE(call("sprawl_extract", {{"path", env.string()}, {"line", 1}, {"rule", "aws_access_key"}}).ok);
  // A toast window would be created by posted work, so that has to run before its absence means
  // anything.
  fake.drain();
  EXPECT_FALSE(fake.has_window("toast"));
}

TEST_F(Scans, AfterARestartTheStoredFindingsCanBeActedOnBeforeAnyScan) {
  const fs::path env = home / "projects" / "app" / ".env";
  write_file(env, "AWS_ACCESS_KEY_ID=" + kAkia + "\n");
  // Writes the file that an earlier run would have left, then loads the job from it.
  fullscan::Stored stored;
  stored.findings = {{env.string(), 1, "aws_access_key", "AWS access key", "high", "AKIA…", std::nullopt, 10}};
  write_file(dir.path() / "data" / std::string(fullscan::kFileName), fullscan::write(stored));
  s().scan = fullscan::Job::load(dir.path() / "data" / std::string(fullscan::kFileName));
  const nlohmann::json args = {{"path", env.string()}, {"line", 1}, {"rule", "aws_access_key"}};
  // Loading the job does not by itself make its findings the shown ones.
  EXPECT_EQ(call("sprawl_extract", args).value, "not_allowed");
  // This call takes over the stored findings. The sleep function returns false at once, so the
  // scheduler stops before it looks and no scan can be the source of them.
  schedule_system_check(app, {.sleep = [](std::chrono::seconds) { return false; }});
  // The stored finding holds just a shortened preview, so the full key must have been read from
  // the file.
  EXPECT_EQ(call("sprawl_extract", args).value.get<std::string>(), kAkia);
}

}  // namespace
}  // namespace corvane::scan_control
