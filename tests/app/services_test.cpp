// The program's services together, as the desktop program runs them: every watcher over fake
// sources, the lock guard, the scan scheduler and a full scan in progress, all under one owner whose
// waits are shortened a thousandfold. Stopping the owner joins every thread; the state is destroyed
// after that, as the desktop program does, so that ASan and TSan see any thread that outlived it.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/lock.h"
#include "app/scan_control.h"
#include "app/watchers.h"
#include "platform/clipboard.h"
#include "scan/fullscan.h"
#include "shell/fake/fake_shell.h"
#include "shield/clipboard.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names of this process's threads, as the system shows them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

const std::set<std::string> kServiceThreads = {"cv-shield-clip", "cv-shield-env", "cv-browser-wch", "cv-net-watch",  "cv-sys-watch",
                                               "cv-usb-watch",   "cv-lock-guard", "cv-scan-sched", "cv-system-check"};

std::set<std::string> running_services() {
  std::set<std::string> out;
  for (const std::string& name : thread_names()) {
    if (kServiceThreads.contains(name)) out.insert(name);
  }
  return out;
}

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Sets HOME for the life of the object.
class Home {
 public:
  explicit Home(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Home() { old_ ? ::setenv("HOME", old_->c_str(), 1) : ::unsetenv("HOME"); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

 private:
  std::optional<std::string> old_;
};

// Sources that always have something to report, so that every watcher's pass reaches the state,
// the shell and the runtime.
watchers::Sources busy_sources(const fs::path& drive) {
  watchers::Sources s;
  s.environment.processes = [] { return std::vector<std::string>{"obs"}; };
  s.environment.notes = [] { return sticky::StickyReport{}; };
  s.environment.wifi = [] {
    wifi::WifiStatus w;
    w.connected = true;
    w.insecure = true;
    w.security = "WEP";
    return w;
  };
  s.network = [] {
    network::Snapshot snap;
    snap.supported = true;
    // A new key at every pass, so that each one is reported.
    static std::atomic<int> n{0};
    network::Finding f{"remote_service_open", "high", "VNC is open", "detail", "x11vnc", ""};
    f.key = "remote_service_open:" + std::to_string(n++);
    snap.findings.push_back(f);
    return snap;
  };
  auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.system.stamp = [stamp] { return ++*stamp; };
  s.system.extensions = [stamp] {
    extensions::BrowserExtension e;
    e.browser = "chrome";
    e.id = "ext" + std::to_string(stamp->load());
    e.name = "Extension";
    e.source = "unpacked";
    return std::vector<extensions::BrowserExtension>{e};
  };
  s.system.programs = [] { return std::vector<endpoint::Program>{{"Program", "1", "Maker"}}; };
  // A drive that comes and goes, and a check that finds a risky file on it.
  auto present = std::make_shared<std::atomic<bool>>(false);
  s.drives = [drive, present] {
    present->store(!present->load());
    return present->load() ? std::vector<usb::Volume>{{drive, "STICK"}} : std::vector<usb::Volume>{};
  };
  s.check_drive = [](const fs::path& p, std::string_view label) {
    usb::UsbReport r;
    r.drive = p.string();
    r.label = std::string(label);
    r.filesChecked = 1;
    r.findings.push_back({"autorun.inf", "Runs a program when the drive is opened."});
    return r;
  };
  return s;
}

// The thread of this process named `name`: its voluntary context switches so far, from
// /proc/self/task/<tid>/status; none when no thread has that name.
std::optional<long> voluntary_switches(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::optional<long> out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string comm_name;
    if (!std::getline(comm, comm_name) || comm_name != name) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) out = std::stol(line.substr(line.find(':') + 1));
    }
  }
  ::closedir(dir);
  return out;
}

// The desktop program's parts around its services: a shell with the hidden main window, a
// runtime, the registered state with its settings, clipboard owner, findings and scan job, and the
// owner of the services, whose waits are a thousand times shorter.
struct Program {
  test_support::TempDir dir{"cv-services"};
  fs::path home = dir.path() / "home";
  shell::FakeShell fake;
  runtime::Runtime rt{2};
  std::unique_ptr<StateRegistry> registry = std::make_unique<StateRegistry>();
  App app{fake, rt, registry.get()};
  platform::RecordingClipboard desk;
  service::Owner owner{[](service::Clock::duration d) { return d / 1000; }};

  Program() {
    fs::create_directories(home);
    fs::create_directories(dir.path() / "STICK");
    shell::WindowSpec main;
    main.label = "main";
    main.visible = false;
    fake.run_sync([&] { fake.create_window(main); });
    auto state = std::make_unique<AppState>();
    state->settings = settings::SettingsStore::load(dir.path() / "settings.json", managed::Policy{});
    state->clipboard = clipboard::SecretClipboard::create(desk.opener(), clipboard::runtime_timers(rt));
    state->results = std::make_unique<scan_control::ShownFindings>();
    state->scan = fullscan::Job::load(dir.path() / std::string(fullscan::kFileName));
    registry->put(std::move(state));
  }
  AppState& state() { return *registry->get(); }
  // Whether a script sent to the main window holds `what`.
  bool seen(std::string_view what) {
    fake.drain();
    for (const std::string& script : fake.scripts("main")) {
      if (script.find(what) != std::string::npos) return true;
    }
    return false;
  }
  // The desktop program's end: the services, the runtime, then the state; the shell goes last.
  void end() {
    owner.stop();
    rt.stop();
    fake.drain();
    registry.reset();
  }
};

TEST(ProgramServices, StoppingTheOwnerJoinsEveryServiceBeforeTheStateGoes) {
  Program p;
  // Enough files that a scheduled full scan (which pauses every 64 files) is still running.
  for (int i = 0; i < 3000; ++i) {
    fs::create_directories(p.home / "tree" / std::to_string(i % 30));
    std::ofstream(p.home / "tree" / std::to_string(i % 30) / std::to_string(i)) << "x";
  }
  const Home home_env(p.home);
  settings::OrgBaseline baseline;
  baseline.full_system_scan = "daily";
  p.state().settings->set_baseline(baseline);
  AppState& s = p.state();
  p.desk.put_text("4111 1111 1111 1111");

  // As the set-up routine starts them.
  auto locked = std::make_shared<std::atomic<bool>>(false);
  guard::Sources guard_sources;
  guard_sources.screen_locked = [locked] { return locked->exchange(!locked->load()); };
  start_lock_guard(p.app, p.owner.starter(), guard_sources);
  watchers::start_all(p.app, p.owner.starter(), busy_sources(p.dir.path() / "STICK"));
  scan_control::schedule_system_check(p.app, p.owner);
  ASSERT_TRUE(scan_control::start_scan(p.app, true, true));

  // Every service runs under its name, and each has reached the shell.
  EXPECT_TRUE(eventually([] { return running_services() == kServiceThreads; }));
  EXPECT_TRUE(eventually([&] { return p.seen("card_number"); })) << "the clipboard watcher";
  EXPECT_TRUE(eventually([&] { return p.seen("unsafe_wifi"); })) << "the environment watcher";
  EXPECT_TRUE(eventually([&] { return p.seen("remote_service_open"); })) << "the network watcher";
  EXPECT_TRUE(eventually([&] { return p.seen("corvane:system-change"); })) << "the system watcher";
  EXPECT_TRUE(eventually([&] { return p.seen("usb_risky_files"); })) << "the drive watcher";
  EXPECT_TRUE(eventually([&] { return p.seen("corvane:lock"); })) << "the lock guard";
  EXPECT_TRUE(s.scan->status("").progress.running) << "the full scan is still running";

  const auto before = std::chrono::steady_clock::now();
  p.owner.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(running_services().empty());
  EXPECT_FALSE(s.scan->status("").progress.running);
  EXPECT_FALSE(scan_control::start_scan(p.app, true, false)) << "a stopped job starts nothing";
  p.end();
}

TEST(ProgramServices, SwitchedOffWatchersSleepUntilTheSettingsSwitchThemOn) {
  Program p;
  settings::Settings off;
  off.clipboardShield = off.linkCheck = false;
  off.presentationAuto = off.stickyScan = off.blockCopyWhileSharing = off.wifiCheck = false;
  off.networkWatch = off.systemWatch = off.downloadProtection = false;
  ASSERT_TRUE(p.state().settings->set(off).ok());
  p.desk.put_text("4111 1111 1111 1111");

  // Sources that count their reads.
  struct Reads {
    std::atomic<int> processes{0}, network{0}, stamp{0}, drives{0};
  };
  auto reads = std::make_shared<Reads>();
  watchers::Sources sources = busy_sources(p.dir.path() / "STICK");
  sources.environment.processes = [reads, f = sources.environment.processes] {
    ++reads->processes;
    return f();
  };
  sources.network = [reads, f = sources.network] {
    ++reads->network;
    return f();
  };
  sources.system.stamp = [reads, f = sources.system.stamp] {
    ++reads->stamp;
    return f();
  };
  sources.drives = [reads, f = sources.drives] {
    ++reads->drives;
    return f();
  };
  watchers::start_all(p.app, p.owner.starter(), sources);
  const std::vector<std::string> watchers = {"cv-shield-clip", "cv-shield-env", "cv-net-watch", "cv-sys-watch",
                                             "cv-usb-watch"};
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(watchers, [](const std::string& w) { return voluntary_switches(w).has_value(); });
  }));
  // Past every first wait (the longest is 45 ms here), each is asleep on the settings: no thread
  // wakes while its switch stays off, though its pause would be a few milliseconds at most.
  std::this_thread::sleep_for(150ms);
  std::map<std::string, long> before;
  for (const std::string& w : watchers) before[w] = voluntary_switches(w).value_or(-1);
  std::this_thread::sleep_for(300ms);
  for (const std::string& w : watchers) EXPECT_EQ(voluntary_switches(w).value_or(-2), before[w]) << w << " woke";
  EXPECT_EQ(reads->processes + reads->network + reads->stamp, 0);
  EXPECT_EQ(reads->drives, 1) << "the drive watcher lists only at its start";
  EXPECT_TRUE(p.desk.calls().empty()) << "nothing read the clipboard";

  // Switched on: each is woken and passes.
  ASSERT_TRUE(p.state().settings->set(settings::Settings{}).ok());
  EXPECT_TRUE(eventually([&] { return p.seen("card_number"); })) << "the clipboard watcher";
  EXPECT_TRUE(eventually([&] { return reads->processes > 0; })) << "the environment watcher";
  EXPECT_TRUE(eventually([&] { return reads->network > 0; })) << "the network watcher";
  EXPECT_TRUE(eventually([&] { return reads->stamp > 0; })) << "the system watcher";
  EXPECT_TRUE(eventually([&] { return reads->drives > 1; })) << "the drive watcher";
  p.end();
  EXPECT_TRUE(running_services().empty());
}

}  // namespace
}  // namespace corvane
