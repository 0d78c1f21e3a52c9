/*
 * Checks what happens when the vault locks, whichever way the lock is reached: menu, shortcut,
 * command, guard thread or quitting. The LockRoads fixture fills the state with things a lock must
 * deal with, runs one road, then compares the page events, clipboard, hidden windows, auto-type
 * target and SSH key with what that road should leave. The second half covers the lock guard,
 * first its rule alone with made-up times, then its thread on a simulated clock. UI work is posted
 * to the fake shell, so the tests drain it before they look at the results.
 */
#include "app/lock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "cli/cli_server.h"
#include "settings/secure_store.h"
#include "platform/keychain.h"
#include "shield/clipboard.h"
#include "app/guard.h"
#include "app/page_events.h"
#include "app/main_window.h"
#include "app/menus.h"
#include "platform/clipboard.h"
#include "shell/fake/fake_shell.h"
#include "ssh/ssh_agent.h"
#include "ssh/sshkey.h"
#include "support/ipc_support.h"

namespace corvane {
namespace {

using shell::FakeShell;
using Scripts = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kLockScript = "window.dispatchEvent(new Event('corvane:lock'));";
const std::string kPanicScript = "window.dispatchEvent(new Event('corvane:panic'));";

// The program with its state, the three windows and a recording clipboard; the program's secret
// "s3cret" or the user's "hello" on the clipboard, and an auto-type target captured.
class LockRoads : public ::testing::Test {
 public:
  // The raw pointer is taken before the registry receives the state; moving the unique_ptr leaves
  // the object where it is, so the pointer stays good as long as the registry keeps the state.
  void SetUp() override {
    auto s = std::make_unique<AppState>();
    s->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
    s->clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
    s->agent = ssh_agent::Agent::create(rt, std::nullopt);
    state = s.get();
    registry.put(std::move(s));
    fake.run_sync([&] {
      for (const char* label : {"main", "alert", "toast"}) {
        shell::WindowSpec spec;
        spec.label = label;
        fake.create_window(spec);
      }
    });
    // Menu choices and chords go through the program's own handlers, so a road that starts at
    // choose_menu or press_shortcut also checks how the id or chord is mapped to its action.
    fake.on_menu([this](std::string_view id) { menus::on_menu(app, id, {}); });
    fake.on_shortcut([this](std::string_view chord) { menus::on_shortcut(app, chord, {}); });
    fake.run_sync([&] { apply_hotkeys(app); });
  }

  // Must run before each road, since a lock uses up what is set here: the key is wiped, the target
  // forgotten and perhaps quick mode ended. Clearing the log comes last, so that the checks see
  // the operations of the road alone.
  void prepare(bool user_text) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 1;
    std::vector<ssh_agent::KeyInput> keys(1);
    keys[0].id = "k";
    keys[0].name = "Deploy";
    keys[0].private_key = sshkey::encode(sshkey::from_seed(seed, "c"));
    state->agent->load(std::move(keys));
    ASSERT_TRUE(ssh_key_unlocked());
    ASSERT_TRUE(state->clipboard->copy("s3cret", 300).ok());
    // Put on the clipboard behind the program's back: the program still remembers "s3cret", but
    // the content is no longer its own, so an ordinary lock must leave it there.
    if (user_text) clip.put_text("hello");
    token = state->autotype.remember({"xterm", 42}, "Terminal", "xterm", std::nullopt).token;
    fake.run_sync([&] { main_window::quick_access_window(app); });
    fake.drain();
    fake.clear_log();
  }

  bool ssh_key_unlocked() { return state->agent->status()["keys"].at(0)["unlocked"].get<bool>(); }

  // A set, so order and repeats are lost; the order of hiding is checked in the panic test.
  std::set<std::string> hidden() {
    std::set<std::string> out;
    for (const auto& op : fake.log()) {
      if (op.op == "hide") out.insert(op.label);
    }
    return out;
  }

  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  platform::RecordingClipboard clip;
  AppState* state = nullptr;
  std::string token;
};

// Every road into the lock, with what it raises, clears, wipes and forgets.
TEST_F(LockRoads, EachRoadRaisesClearsAndForgetsAsItShould) {
  // One way into the lock and what it must leave behind. An empty exit means that the program
  // keeps running, and ends_quick tells whether the quick mode opened by prepare is over
  // afterwards.
  struct Road {
    const char* name;
    std::function<void(LockRoads&)> run;
    Scripts events;
    bool clears_our_secret;
    bool clears_user_text;
    std::set<std::string> hides;
    bool ends_quick;
    std::optional<int> exit;
  };
  // Takes the id by value and copies it into the returned function, which runs long after this
  // call has ended.
  auto menu = [](std::string id) { return [id](LockRoads& t) { t.fake.choose_menu(id); }; };
  const std::set<std::string> all = {"main", "alert", "toast"};
  const Road roads[] = {
      {"menu Lock vault / tray Lock vault", menu("lock"), {kLockScript}, true, false, {}, false, {}},
      {"menu Lock and hide", menu("hide"), {kLockScript}, false, false, {"main"}, false, {}},
      {"tray Panic lock", menu("panic"), {kPanicScript, kLockScript}, true, true, all, true, {}},
      {"panic global shortcut", [](LockRoads& t) { t.fake.press_shortcut(menus::kPanicChord); },
       {kPanicScript, kLockScript}, true, true, all, true, {}},
      {"command shield_panic", [](LockRoads& t) { t.fake.run_sync([&] { shield_panic(t.app); }); },
       {kPanicScript, kLockScript}, true, true, all, true, {}},
      {"lock guard (a 30 s gap between two ticks)",
       [](LockRoads& t) {
         // One tick after a sleep, then the guard thread ends.
         auto ticks = std::make_shared<std::atomic<int>>(0);
         auto finished = std::make_shared<std::promise<void>>();
         auto now = std::make_shared<std::atomic<std::int64_t>>(0);
         guard::Sources s;
         s.now = [now] { return guard::WallClock::time_point(std::chrono::seconds(now->load())); };
         s.screen_locked = [] { return false; };
         s.sleep = [ticks, finished, now](std::chrono::nanoseconds) {
           // The first sleep moves the clock from 0 to 32 s and lets the thread go on, and that
           // gap causes the lock. The second sleep sets the promise and ends the thread, by which
           // time the gap has been judged.
           if (ticks->fetch_add(1) == 1) {
             finished->set_value();
             return false;
           }
           *now += 32;
           return true;
         };
         auto done = finished->get_future();
         service::Owner owner;
         start_lock_guard(t.app, owner.starter(), std::move(s));
         ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
       },
       {kLockScript}, true, false, {}, false, {}},
      {"command lock_screen (from the blocking pool)",
       [](LockRoads& t) {
         // Runs off the UI thread while the test waits for the answer. The tool is a shell that
         // exits with 0, which counts as a locked screen.
         auto answer = t.rt.spawn_blocking([&] { return lock_screen(t.app, {"/bin/sh", {"-c", "exit 0"}}); });
         EXPECT_EQ(answer.get(), "locked");
       },
       {kLockScript}, true, false, {}, false, {}},
      {"close button and focus loss (lock_vault without the clipboard)",
       [](LockRoads& t) { t.fake.run_sync([&] { lock_vault(t.app, false); }); }, {kLockScript}, false, false, {},
       false, {}},
  };
  for (const Road& road : roads) {
    // Twice per road, because the clipboard rule differs: panic empties it whatever it holds, the
    // other clearing roads remove just the program's own secret.
    for (bool user_text : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + (user_text ? ", the user's text on the clipboard" : ", our secret"));
      prepare(user_text);
      road.run(*this);
      fake.drain();
      EXPECT_EQ(fake.scripts("main"), road.events);
      const bool cleared = user_text ? road.clears_user_text : road.clears_our_secret;
      EXPECT_EQ(clip.content().text, cleared ? "" : (user_text ? "hello" : "s3cret"));
      EXPECT_EQ(hidden(), road.hides);
      EXPECT_FALSE(state->autotype.take(token)) << "the auto-type target is forgotten";
      // prepare leaves quick mode on, so it must still be on unless the road ends it.
      EXPECT_EQ(state->quick_mode.load(), !road.ends_quick);
      EXPECT_EQ(fake.exit_code(), road.exit);
      EXPECT_FALSE(ssh_key_unlocked()) << "the SSH agent's private key is wiped";
      // Panic hides the windows, and the same ones serve the next round, so they are shown again.
      fake.run_sync([&] {
        for (const char* label : {"main", "alert", "toast"}) fake.show(label);
      });
    }
  }
}

// Quit, from the menu or from a request to end from outside (SIGTERM, SIGINT), locks, stops both
// socket servers — their files are gone before the loop ends, not left for the next start — and
// ends with status 0.
TEST(QuitRoad, MenuAndSignalsLockStopTheServersAndEnd) {
  // Everything is built anew for each round, since a round ends the program and stops its servers.
  for (bool from_signal : {false, true}) {
    SCOPED_TRACE(from_signal ? "SIGTERM" : "menu Quit");
    testing::TempHome home;
    FakeShell fake;
    runtime::Runtime rt{1};
    StateRegistry registry;
    App app{fake, rt, &registry};
    platform::RecordingClipboard clip;
    auto s = std::make_unique<AppState>();
    s->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
    s->clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
    s->agent = ssh_agent::Agent::create(rt, std::nullopt);
    s->cli = std::make_shared<cli_server::CliServer>(rt);
    AppState& state = *s;
    registry.put(std::move(s));
    const auto agent_socket = state.agent->start([](json::Value) {});
    const auto cli_socket = state.cli->start([](json::Value) {});
    ASSERT_TRUE(agent_socket.ok() && cli_socket.ok());
    // Both files must exist beforehand, or their absence at the end would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(agent_socket.value()) && std::filesystem::exists(cli_socket.value()));
    ASSERT_TRUE(state.clipboard->copy("s3cret", 300).ok());
    fake.run_sync([&] {
      shell::WindowSpec spec;
      spec.label = "main";
      fake.create_window(spec);
    });
    // Both ways in are connected, but each round uses one: the menu id goes through the menu
    // handler, the request from outside calls quit directly.
    fake.on_menu([&](std::string_view id) { menus::on_menu(app, id, {}); });
    fake.on_terminate([&] { quit(app); });

    if (from_signal) {
      fake.terminate();
    } else {
      fake.choose_menu("quit");
    }
    fake.drain();
    EXPECT_EQ(fake.exit_code(), 0);
    EXPECT_EQ(fake.scripts("main"), Scripts{kLockScript});
    EXPECT_EQ(clip.content().text, "");
    EXPECT_FALSE(std::filesystem::exists(agent_socket.value()));
    EXPECT_FALSE(std::filesystem::exists(cli_socket.value()));
    EXPECT_FALSE(state.agent->endpoint() || state.cli->running());
  }
}

TEST_F(LockRoads, LockAndHideLeavesOurSecretWhichLockVaultThenClears) {
  prepare(false);
  fake.choose_menu("hide");
  // Hiding leaves the secret on the clipboard on purpose of this road, and the program must still
  // remember it as its own, or the lock that follows could not clear it.
  EXPECT_EQ(clip.content().text, "s3cret");
  EXPECT_FALSE(fake.window_state("main")->visible);
  EXPECT_TRUE(fake.window_state("main").has_value());  // hidden, not closed
  fake.choose_menu("lock");
  EXPECT_EQ(clip.content().text, "");
}

TEST_F(LockRoads, PanicOrderIsClearPanicLockNativeStepsThenWindows) {
  prepare(true);
  fake.choose_menu("panic");
  fake.drain();
  std::vector<std::string> ops;
  for (const auto& op : fake.log()) ops.push_back(op.op + " " + op.label);
  // The two scripts are the panic event and then the lock event. The windows are hidden after
  // them, so the pages have been told before they disappear.
  EXPECT_EQ(ops, (std::vector<std::string>{"eval main", "eval main", "keep_above main", "hide main", "hide alert",
                                           "hide toast"}));
  // clear_all first (no read), then clear_if_ours finds nothing remembered.
  EXPECT_EQ(clip.calls(), (std::vector<std::string>{"open", "write", "clear"}));
}

TEST_F(LockRoads, PanicWithOnlyTheMainWindowHidesItAndSkipsTheOthers) {
  // Closed before prepare, whose clearing of the log removes any trace of it.
  fake.run_sync([&] {
    fake.close("alert");
    fake.close("toast");
  });
  prepare(false);
  shield_panic(app);
  fake.drain();
  EXPECT_EQ(hidden(), (std::set<std::string>{"main"}));
}

TEST_F(LockRoads, WithoutTheMainWindowTheNativeStepsStillRun) {
  fake.run_sync([&] { fake.close("main"); });
  prepare(false);
  // There is no page to tell, but the clipboard, the target and the key don't depend on a window
  // and must be dealt with all the same.
  lock(app);
  fake.drain();
  EXPECT_TRUE(fake.scripts("main").empty());
  EXPECT_EQ(clip.content().text, "");
  EXPECT_FALSE(state->autotype.take(token));
  EXPECT_FALSE(ssh_key_unlocked());
}

TEST(LockWithoutState, OnlyThePageEventsAndForPanicTheWindows) {
  FakeShell fake;
  runtime::Runtime rt{1};
  // An app without a registry has no state, so there is no clipboard or agent to reach.
  App app{fake, rt};
  fake.run_sync([&] {
    for (const char* label : {"main", "toast"}) {
      shell::WindowSpec spec;
      spec.label = label;
      fake.create_window(spec);
    }
  });
  fake.clear_log();
  lock(app);
  panic_lock(app);
  fake.drain();
  // lock sends one event, panic_lock two, its own and then the lock event. The last operation
  // hides "toast", and the absent "alert" window causes no failure.
  EXPECT_EQ(fake.scripts("main"), (Scripts{kLockScript, kPanicScript, kLockScript}));
  EXPECT_EQ(fake.log().back(), (FakeShell::Op{"hide", "toast", ""}));
}

TEST_F(LockRoads, LockScreenAnswersByTheToolAndLocksFirstInEveryCase) {
  // An array and not a literal, because mkdtemp writes the final name over the X's.
  char dir_template[] = "/tmp/cv-lock-screen-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string marker = std::string(dir_template) + "/ran";
  struct Case {
    const char* name;
    screen_lock::Tool tool;
    const char* answer;
  } cases[] = {
      {"exit 0", {"/bin/sh", {"-c", "touch " + marker}}, "locked"},
      {"exit 1", {"/bin/sh", {"-c", "exit 1"}}, "unsupported"},
      {"missing tool", {std::string(dir_template) + "/missing", {}}, "unsupported"},
      {"too slow: killed after 5 s", {"/bin/sh", {"-c", "sleep 10; touch " + marker + ".late"}}, "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_screen(app, c.tool), c.answer);
    // Lies between the 5 s limit and the 10 s the slow tool would take, so it fails if the tool is
    // waited for instead of killed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    fake.drain();
    // Expected even where the answer is "unsupported": the vault locks whether or not the screen
    // does.
    EXPECT_EQ(fake.scripts("main"), Scripts{kLockScript});
    EXPECT_EQ(clip.content().text, "");
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(screen_lock::display_sleep_tool().program, "/usr/bin/loginctl");
  std::filesystem::remove_all(dir_template);
}

// --- The lock guard ---------------------------------------------------------------------------

using guard::Rule;
using guard::WallClock;

// Far from the epoch, so that the cases which set the clock back still give times after it.
const WallClock::time_point kStart = WallClock::time_point{} + std::chrono::hours(24 * 365 * 50);

// The durations are what the wall clock shows since the previous tick, so a change of the clock is
// added to the 2 s that really passed. Back by one hour gives 2 - 3600 = -3598 s and a call; back
// by 1 s still gives +1 s and none. Forward gaps call once they exceed 22 s, not at 22 s itself.
TEST(GuardRule, WallClockGapsAndBackwardSteps) {
  struct Case {
    const char* name;
    WallClock::duration since_previous;
    int calls;
  } cases[] = {
      {"an ordinary tick", 2s, 0},
      {"a gap of 22 s exactly", 22s, 0},
      {"22 s and one nanosecond", 22s + 1ns, 1},
      {"a gap of 23 s (a sleep)", 23s, 1},
      {"clock set back by one hour", 2s - 1h, 1},
      {"clock set back by 1 s", 2s - 1s, 0},
      {"clock set back by exactly the time that passed", 0s, 0},
      {"clock set forward by 30 s", 2s + 30s, 1},
  };
  for (const auto& c : cases) {
    Rule rule(kStart);
    EXPECT_EQ(rule.tick(kStart + c.since_previous, false), c.calls) << c.name;
  }
}

TEST(GuardRule, ScreenLockCallsOnceEachTimeItTurnsOn) {
  struct Case {
    const char* name;
    std::vector<bool> screen;  // one reading per tick
    int calls;
  } cases[] = {
      {"stays unlocked", {false, false, false}, 0},
      {"locks and stays locked for an hour", std::vector<bool>(1800, true), 1},
      {"locked, unlocked, locked again", {true, true, false, true, true}, 2},
      {"already locked when the guard starts", {true}, 1},
  };
  for (const auto& c : cases) {
    Rule rule(kStart);
    int calls = 0;
    auto now = kStart;
    // The clock moves by an ordinary tick before each reading, so no call here can come from a
    // gap.
    for (bool locked : c.screen) calls += rule.tick(now += 2s, locked);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(GuardRule, GapAndScreenInOneTickCallTwice) {
  Rule rule(kStart);
  // The gap and the screen are counted separately, hence 2. The next tick is 2 s after this one
  // and the screen was already locked, so neither counts again.
  EXPECT_EQ(rule.tick(kStart + 5min, true), 2);
  EXPECT_EQ(rule.tick(kStart + 5min + 2s, true), 0);
}

// The guard thread with a simulated wall clock: each sleep moves the clock by the tick plus whatever
// the scenario adds, and the screen question may stall. The thread shares the desktop, which lives
// until both are done with it.
struct SimulatedDesktop {
  // Guards the clock, the ticks and the screen fields, which the guard's callbacks use. The lock
  // counter is atomic instead, because the lock action does not take this mutex.
  std::mutex mutex;
  WallClock::time_point now = kStart;
  std::vector<std::function<void(SimulatedDesktop&)>> ticks;  // run at each tick's sleep
  std::size_t next = 0;
  bool screen = false;
  WallClock::duration stall{};  // how long each screen question takes
  std::atomic<int> locks{0};
  std::string thread_name;
  std::promise<void> done;

  // Returns how often the guard locked. Can be called once per desktop, since a promise gives out
  // its future a single time.
  static int run(const std::shared_ptr<SimulatedDesktop>& desktop) {
    guard::Sources s;
    s.now = [d = desktop] {
      std::lock_guard lock(d->mutex);
      return d->now;
    };
    s.screen_locked = [d = desktop] {
      std::lock_guard lock(d->mutex);
      // The stall is added to the simulated clock, so a slow answer costs no real time but widens
      // the gap the rule sees.
      d->now += d->stall;
      return d->screen;
    };
    s.sleep = [d = desktop](std::chrono::nanoseconds tick) {
      std::unique_lock lock(d->mutex);
      if (d->thread_name.empty()) {
        // Linux limits thread names to 15 characters and the closing zero, so 16 bytes hold any of
        // them.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        d->thread_name = name;
      }
      // With the steps used up, the last one has already been judged, so the count is complete
      // when the promise is set. Returning false ends the thread.
      if (d->next == d->ticks.size()) {
        lock.unlock();
        d->done.set_value();
        return false;
      }
      d->now += tick;
      // Called with the mutex held, so a step must change the fields directly; locking again would
      // deadlock.
      d->ticks[d->next++](*d);
      return true;
    };
    auto finished = desktop->done.get_future();
    service::Owner owner;
    guard::start([d = desktop] { ++d->locks; }, owner.starter(), std::move(s));
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
    owner.stop();
    return desktop->locks.load();
  }
};

TEST(GuardThread, LocksOnTheEdgeCasesOfTheRule) {
  auto quiet = [](SimulatedDesktop&) {};
  struct Case {
    const char* name;
    std::function<void(SimulatedDesktop&)> setup;
    std::vector<std::function<void(SimulatedDesktop&)>> ticks;
    int locks;
  } cases[] = {
      {"ticks every 2 s", nullptr, {quiet, quiet, quiet}, 0},
      {"a sleep of 20 s more than the tick (22 s)", nullptr, {quiet, [](SimulatedDesktop& d) { d.now += 20s; }}, 0},
      {"a sleep of 21 s more than the tick (23 s)", nullptr, {quiet, [](SimulatedDesktop& d) { d.now += 21s; }}, 1},
      {"the clock set back by an hour", nullptr, {quiet, [](SimulatedDesktop& d) { d.now -= 1h; }, quiet}, 1},
      {"the clock set back by 1 s", nullptr, {quiet, [](SimulatedDesktop& d) { d.now -= 1s; }, quiet}, 0},
      {"the screen lock turns on and stays on",
       nullptr,
       {quiet, [](SimulatedDesktop& d) { d.screen = true; }, quiet, quiet, quiet},
       1},
      {"a screen question that stalls 0.9 s at every tick",
       [](SimulatedDesktop& d) { d.stall = 900ms; },
       std::vector<std::function<void(SimulatedDesktop&)>>(20, quiet),
       0},
  };
  for (auto& c : cases) {
    auto desktop = std::make_shared<SimulatedDesktop>();
    if (c.setup) c.setup(*desktop);
    desktop->ticks = c.ticks;
    EXPECT_EQ(SimulatedDesktop::run(desktop), c.locks) << c.name;
    // Can be read without the mutex: the name is written before the promise is set, and run has
    // waited for that.
    EXPECT_EQ(desktop->thread_name, "cv-lock-guard");
  }
}

}  // namespace
}  // namespace corvane
