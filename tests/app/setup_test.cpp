/*
 * Runs the program's set-up routine against a fake shell, with most of its outside effects
 * replaced by functions that write a word to a shared trace. A fresh temporary home is made for
 * each test; the test then puts settings, marker files, policy or failure flags in place, and only
 * after that calls the routine. What the routine did is judged from the trace, from the files left
 * in the data folder and from the state it put in the registry. Delayed work is stored instead of
 * timed, so a test runs it by hand and waits for no timer.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/watchers.h"
#include "platform/keychain.h"
#include "settings/secure_store.h"
#include "shell/fake/fake_shell.h"
#include "watch/network_watch.h"

namespace corvane::setup {
namespace {

namespace fs = std::filesystem;
using shell::FakeShell;

// Gives an empty string for a file that can't be opened, so a missing marker and an empty one look
// the same here; tests that care check that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts what the set-up routine asks of the keychain.
class CountingKeychain : public platform::MemoryKeychain {
 public:
  // Counts the call before passing it on, so a lookup that finds nothing counts too.
  Lookup get(std::string_view service, std::string_view account) override {
    ++reads;
    return MemoryKeychain::get(service, account);
  }
  bool add(std::string_view service, std::string_view account, std::string_view password) override {
    ++writes;
    return MemoryKeychain::add(service, account, password);
  }

  // Atomic, so the counts stay sound if the store is used from a thread other than the test's.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
};

class SetupRoutine : public ::testing::Test {
 protected:
  // Only works out where the data folder would be and doesn't create it: tests that need files
  // there make it first, and one test checks that it never appears.
  void SetUp() override {
    char tmpl[] = "/tmp/cv-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    data = fs::path(shell::data_dir_under(home.string()));
    fake.set_folders(data.string(), (home / "Downloads").string());
    fake.set_tray_host(true);
    services = recording_services();
  }
  void TearDown() override { fs::remove_all(home); }

  // The functions capture the fixture and read policy, menus_ok and tray_ok when they are called,
  // so a test can still change these after SetUp, up to run_setup.
  Services recording_services() {
    Services s;
    s.load_policy = [this] {
      trace.push_back("policy");
      return policy;
    };
    s.make_keychain = [] { return std::make_unique<platform::MemoryKeychain>(); };
    s.build_menus = [this](App&) {
      trace.push_back("menus");
      return menus_ok;
    };
    s.create_tray = [this](App&) {
      trace.push_back("tray");
      return tray_ok;
    };
    // Records a different word when the main window doesn't exist yet, so attaching the handlers
    // too early breaks the expected trace.
    s.attach_window_handlers = [this](App& a) {
      trace.push_back(a.shell.has_window("main") ? "window-handlers" : "window-handlers without a window");
    };
    s.start_guard = [this](App&, service::Owner&) { trace.push_back("guard"); };
    s.apply_hotkeys = [this](App&, const settings::Settings&) { trace.push_back("hotkeys"); };
    s.start_watchers = [this](App&, service::Owner&) { trace.push_back("watchers"); };
    s.schedule_system_check = [this](App&, service::Owner&) { trace.push_back("system-check"); };
    s.apply_ssh_agent = [this](App&, bool on) -> Status {
      trace.push_back(on ? "ssh-agent on" : "ssh-agent off");
      return Failure{"endpoint_unavailable"};  // a failure is ignored
    };
    s.apply_command_line = [this](App&, bool on) -> Status {
      trace.push_back(on ? "cli on" : "cli off");
      return success();
    };
    s.set_autostart = [this](bool on) -> Status {
      trace.push_back(on ? "autostart on" : "autostart off");
      return success();
    };
    s.apply_browser_link = [this](App&, const settings::Settings&) -> Status {
      trace.push_back("browser-link");
      return success();
    };
    // Keeps the task without running it and writes its delay as text: a delay of 8 seconds becomes
    // "later 8s". The entries of later_calls stand in the order they were scheduled.
    s.later = [this](App&, std::chrono::seconds delay, std::function<void()> fn) {
      trace.push_back("later " + std::to_string(delay.count()) + "s");
      later_calls.push_back(std::move(fn));
    };
    // Toasts go to their own list, so they never show up in the trace.
    s.show_toast = [this](App&, const nlohmann::json& toast) { toasts.push_back(toast); };
    s.check_for_update = [this](App&) { trace.push_back("update-check"); };
    return s;
  }

  // Runs the routine through the shell's run_sync. The result is written to a local by reference,
  // which works because run_sync returns only once the function has finished.
  bool run_setup(bool hidden) {
    bool ok = false;
    fake.run_sync([&] { ok = run(app, registry, owner, hidden, services); });
    return ok;
  }

  // Must come before run_setup, which loads the settings; it also creates the data folder.
  void write_settings(const std::string& json) {
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << json;
  }

  // The order of these members matters: app refers to fake, rt and registry, so it is declared
  // after them and destroyed before them, and owner goes before all four.
  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  service::Owner owner;
  fs::path home, data;
  managed::Policy policy;
  bool menus_ok = true;
  bool tray_ok = true;
  Services services;
  std::vector<std::string> trace;
  std::vector<std::function<void()>> later_calls;
  std::vector<nlohmann::json> toasts;
};

// The settings file doesn't mention autostart and there is no marker, so this counts as a first
// start: the routine turns autostart on, writes the marker and schedules the toast.
TEST_F(SetupRoutine, FirstStartRunsEveryStepInOrderAndTurnsAutostartOnOnce) {
  write_settings(R"({"sshAgent":true,"commandLine":true})");
  ASSERT_TRUE(run_setup(false));
  const std::vector<std::string> expected = {
      "policy", "menus", "tray", "window-handlers", "guard", "hotkeys", "watchers", "system-check",
      "ssh-agent on", "cli on", "later 8s", "autostart on", "browser-link", "later 20s"};
  EXPECT_EQ(trace, expected);
  ASSERT_NE(app.state(), nullptr);
  EXPECT_TRUE(app.state()->tray_present);
  EXPECT_EQ(read_file(data / "background-protection-1.7"), "1");
  EXPECT_TRUE(app.state()->settings->personal().autoStart);
  EXPECT_TRUE(app.state()->settings->personal().sshAgent);

  // The 8-s task shows the background-protection toast; the 20-s task checks for an update.
  ASSERT_EQ(later_calls.size(), 2u);
  later_calls[0]();
  later_calls[1]();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["title"], "Corvane now starts with your computer");
  // The size is in bytes, not characters, so changing any of the toast's wording is likely to
  // break this.
  EXPECT_EQ(toasts[0]["detail"].get<std::string>().size(), 154u);
  EXPECT_EQ(toasts[0].dump(), background_toast().dump());
  EXPECT_EQ(trace.back(), "update-check");

  // The main window: visible, full size, protected.
  auto state = fake.window_state("main");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->content_protected);
  EXPECT_EQ(state->width, 1240);
  EXPECT_EQ(state->height, 820);
}

// The starter refuses one thread by returning false and never runs a body. The names recorded
// after the refused one show that start_all carries on, and the last trace entry shows that the
// routine does too.
TEST_F(SetupRoutine, AWatcherThatCannotStartLeavesTheOthersAndTheRestOfTheRoutine) {
  std::vector<std::string> started;
  services.start_watchers = [this, &started](App& a, service::Owner&) {
    trace.push_back("watchers");
    watchers::start_all(a, [&started](std::string name, service::Body) {
      if (name == std::string_view(network_watch::kPlan.thread)) return false;
      started.push_back(name);
      return true;
    });
  };
  ASSERT_TRUE(run_setup(false));
  EXPECT_EQ(started, (std::vector<std::string>{"cv-shield-clip", "cv-shield-env", "cv-browser-wch", "cv-sys-watch",
                                                      "cv-usb-watch"}));
  EXPECT_EQ(trace.back(), "later 20s");
  ASSERT_NE(app.state(), nullptr);
}

// The keyring's connection is opened ahead, on another thread; the secure store and its key are
// still read only at their first use.
TEST_F(SetupRoutine, TheKeychainIsConnectedAheadButNothingIsReadBeforeTheFirstUse) {
  // The raw pointer is taken before ownership moves into the routine, to read the counts later.
  // The factory can hand the keychain over only once; a second call would return null.
  auto owned = std::make_unique<CountingKeychain>();
  CountingKeychain* keychain = owned.get();
  services.make_keychain = [&owned] { return std::move(owned); };
  // Shared, because the thread that sets the flag may outlast this test's body.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  services.connect_keychain = [connected] { connected->store(true); };
  ASSERT_TRUE(run_setup(false));
  // Waits at most 500 times 10 ms, about 5 s, for the other thread.
  for (int i = 0; i < 500 && !connected->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(connected->load());
  EXPECT_EQ(keychain->reads.load(), 0);
  EXPECT_EQ(keychain->writes.load(), 0);

  (void)registry.get()->secure->is_persistent();
  // Asking whether the store is persistent counts as its first use and costs exactly one keychain
  // read.
  EXPECT_EQ(keychain->reads.load(), 1);
}

// With the marker there, autostart stays off and no settings file is written, yet the current
// value is still applied to the system once, hence "autostart off".
TEST_F(SetupRoutine, MarkerPresentMeansNoChangeAndNoToast) {
  fs::create_directories(data);
  std::ofstream(data / "background-protection-1.7") << "1";
  ASSERT_TRUE(run_setup(false));
  EXPECT_FALSE(app.state()->settings->personal().autoStart);
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "later 8s"), 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "autostart off"), 1);
}

// The file is compared as text before and after, so even rewriting it with the same values in
// another layout would fail.
TEST_F(SetupRoutine, AutostartAlreadyOnWritesOnlyTheMarker) {
  write_settings(R"({"autoStart":true})");
  const auto before = read_file(data / "settings.json");
  ASSERT_TRUE(run_setup(false));
  EXPECT_TRUE(fs::exists(data / "background-protection-1.7"));
  EXPECT_EQ(read_file(data / "settings.json"), before);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "later 8s"), 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "autostart on"), 1);
}

// The user's own setting is still turned on and the marker written, but get() puts the policy on
// top of personal(). The system is given the policy's value, and no toast claims otherwise.
TEST_F(SetupRoutine, PolicyForcingAutostartOffWins) {
  policy.managed = true;
  policy.autoStart = false;
  ASSERT_TRUE(run_setup(false));
  EXPECT_TRUE(fs::exists(data / "background-protection-1.7"));
  EXPECT_TRUE(app.state()->settings->personal().autoStart);
  EXPECT_FALSE(app.state()->settings->get().autoStart);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "autostart off"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "later 8s"), 0);
}

// No settings file is written, so the agent and the command line keep their defaults and must not
// be switched on.
TEST_F(SetupRoutine, DisabledUpdatesScheduleNoCheckAndOffServicesAreNotStarted) {
  policy.managed = true;
  policy.disableUpdates = true;
  ASSERT_TRUE(run_setup(false));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "later 20s"), 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "ssh-agent on"), 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "cli on"), 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "browser-link"), 1);  // always
}

TEST_F(SetupRoutine, HiddenOnlyWithATray) {
  ASSERT_TRUE(run_setup(true));
  EXPECT_FALSE(fake.window_state("main")->visible);
}

// With no tray icon to open it from, a hidden window would be out of the user's reach, so the
// request to start hidden is overruled.
TEST_F(SetupRoutine, HiddenWithoutATrayStillShowsTheWindow) {
  tray_ok = false;
  ASSERT_TRUE(run_setup(true));
  EXPECT_FALSE(app.state()->tray_present);
  EXPECT_TRUE(fake.window_state("main")->visible);
}

TEST_F(SetupRoutine, MenusThatFailEndTheRoutineBeforeAnyWindow) {
  menus_ok = false;
  EXPECT_FALSE(run_setup(false));
  EXPECT_FALSE(fake.has_window("main"));
}

// A run killed while it wrote leaves the temporary files of its private writes; the next start
// removes them, in the data folder and in its unlock folder, and keeps everything else.
TEST_F(SetupRoutine, TemporaryFilesOfInterruptedWritesAreRemovedAtStart) {
  write_settings(R"({"lockOnBlur":true})");
  fs::create_directories(data / "unlock");
  // The stale names are a dot, the target's name, 24 hex digits and ".tmp". The kept file shares
  // only the ending, which shows that the ending alone isn't enough for removal.
  const fs::path stale = data / ".settings.json.00112233445566778899aabb.tmp";
  const fs::path stale_unlock = data / "unlock" / ".account.ffeeddccbbaa998877665544.tmp";
  const fs::path kept = data / "notes.tmp";
  for (const auto& p : {stale, stale_unlock, kept}) std::ofstream(p) << "half";
  ASSERT_TRUE(run_setup(false));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_unlock));
  EXPECT_TRUE(fs::exists(kept));
  // The real settings file was still read after the clean-up.
  EXPECT_TRUE(app.state()->settings->personal().lockOnBlur);
}

// Without a data folder there is nowhere to keep the marker, so the first-start step is skipped:
// otherwise its toast would come back at every start.
TEST_F(SetupRoutine, UnknownFolderKeepsEverythingInMemory) {
  fake.set_folders(std::nullopt, std::nullopt);
  ASSERT_TRUE(run_setup(false));
  EXPECT_FALSE(app.state()->settings->settings_path());
  EXPECT_FALSE(app.state()->unlock_dir);
  EXPECT_FALSE(app.state()->unattended_path);
  EXPECT_FALSE(app.state()->secure->is_persistent());
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "later 8s"), 0);
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace corvane::setup
