/*
 * Checks auto-type from the capture of a target window to the typing, and the sign-in offers that
 * feed the same path. A capture stores the front window in the application state under a token and
 * sends that token to the main page in an event; auto_type_perform later takes the target by token
 * and types the steps through a Typist. A sign-in field waiting in the state becomes such a target
 * on fill, or an event for the page on save. The three fixtures build on each other and share one
 * state, one fake shell and one recording clipboard.
 */
#include "app/autotype_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/menus.h"
#include "platform/clipboard.h"
#include "settings/settings.h"
#include "shield/clipboard.h"
#include "shell/fake/fake_shell.h"
#include "support/tab_tool.h"

namespace corvane {
namespace {

using shell::FakeShell;
using Op = FakeShell::Op;

// A desktop whose front window is fixed. An empty `front` plays a failed capture, and a front
// process with the id `own_pid` plays the program's own window. The value is captured by copy, so
// the result may outlive the arguments.
browser_watch::Desktop front_only(std::optional<browser_watch::FrontProcess> front, std::uint32_t own_pid = 1) {
  return browser_watch::Desktop{.front = [front] { return front; }, .script_tool = "", .own_pid = own_pid};
}

class AutoTypeShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<AppState>();
    s->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
    s->clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
    // The registry takes ownership on the next line; this raw pointer stays valid as long as the
    // registry holds the state.
    state = s.get();
    registry.put(std::move(s));
    shell::WindowSpec spec;
    spec.label = "main";
    spec.width = 1240;
    spec.height = 820;
    fake.run_sync([&] { fake.create_window(spec); });
    // Hidden, and at a size other than the 1240x820 it was made with, so the tests can tell a
    // window that was merely shown from one that was resized.
    fake.set_state("main", {.visible = false, .width = 900, .height = 700});
    fake.clear_log();
  }

  // Runs the program's action to its end, the UI-thread step included; what the shell saw.
  std::vector<Op> begin(browser_watch::Desktop desktop) {
    // get() waits for the capture and rethrows what it threw; the drain after it lets the queued
    // UI step finish before the log is read.
    autotype_control::begin_auto_type(app, std::move(desktop)).get();
    fake.drain();
    auto log = fake.log();
    fake.clear_log();
    return log;
  }

  // Declared before the registry, and so destroyed after it: the state's clipboard works through
  // this object's opener.
  platform::RecordingClipboard clip;
  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  AppState* state = nullptr;
};

TEST_F(AutoTypeShortcut, ATargetIsToldToThePageWithoutShowingTheWindow) {
  const auto log = begin(front_only(browser_watch::FrontProcess{"gedit", "Gedit", 300, "a \"b\" \\ c", 0x2a}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].op, "eval");
  EXPECT_EQ(log[0].label, "main");
  // The detail keeps the target's own key order, token first.
  const std::string prefix = "window.dispatchEvent(new CustomEvent('corvane:auto-type',{detail:{\"token\":\"";
  // The assertion must hold before the token is cut out at a fixed offset behind the prefix.
  ASSERT_TRUE(log[0].arg.starts_with(prefix)) << log[0].arg;
  const std::string token = log[0].arg.substr(prefix.size(), 24);
  // Putting the script together again from the 24 characters cut out proves the token's exact
  // length, and that quotes and backslashes of the window title are escaped.
  EXPECT_EQ(log[0].arg, prefix + token + R"(","title":"a \"b\" \\ c","app":"gedit"}}));)");
  EXPECT_FALSE(fake.window_state("main")->visible);
  // The stored handle comes from the front process's second and last members, while the page was
  // told the first one, "gedit", as the app.
  const auto taken = state->autotype.take(token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->handle, (autotype::Handle{"Gedit", 0x2a}));
}

TEST_F(AutoTypeShortcut, ABrowserTargetNamesItsSite) {
  test_support::TabTool tool;
  tool.put("url", "https://shop.a.b/");
  const auto log = begin(tool.desktop());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].arg.ends_with(R"(","title":"t","app":"chromium","site":"shop.a.b"}}));)")) << log[0].arg;
}

TEST_F(AutoTypeShortcut, FailuresShowTheMainWindowAtItsSizeOrNothingForOurOwnWindow) {
  // A target stored beforehand; the last check takes it again to show that neither failed capture
  // replaced it.
  const std::string kept = state->autotype.remember({"XTerm", 5}, "sh", "xterm", std::nullopt).token;

  // The front process has our own id, 77, so the shortcut was pressed in our window: no event and
  // no error.
  EXPECT_TRUE(begin(front_only(browser_watch::FrontProcess{"corvane", "Corvane", 77, "Corvane", 4}, 77)).empty());

  const auto log = begin(front_only(std::nullopt));
  ASSERT_FALSE(log.empty());
  // The error event is the last operation, after the window has been shown.
  EXPECT_EQ(log.back(), (Op{"eval", "main",
                            "window.dispatchEvent(new CustomEvent('corvane:auto-type',"
                            "{detail:{\"error\":\"accessibility_required\"}}));"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), Op{"show", "main", ""}), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Op& o) { return o.op == "size"; }), 0);
  EXPECT_TRUE(fake.window_state("main")->visible);
  EXPECT_EQ(fake.window_state("main")->width, 900);
  EXPECT_TRUE(state->autotype.take(kept)) << "a failed capture stores nothing";
}

TEST_F(AutoTypeShortcut, WithoutTheApplicationStateTheProgramsFaultIsRaisedAndNothingShown) {
  StateRegistry empty;
  App bare{fake, rt, &empty};
  // The fault leaves the call itself, not the future: get() is never called here.
  EXPECT_THROW((void)autotype_control::begin_auto_type(bare, front_only(std::nullopt)), NoState);
  fake.drain();
  EXPECT_TRUE(fake.log().empty());
}

// --- auto_type_info and auto_type_perform ---------------------------------------------------------------

class AutoTypeCommands : public AutoTypeShortcut {
 protected:
  // Starts from the personal settings in force, so the other settings keep their values. A failed
  // assertion ends only this helper, not the test that called it.
  void set(bool auto_type, bool block_browsers) {
    settings::Settings s = state->settings->personal();
    s.autoType = auto_type;
    s.autoTypeBlockBrowsers = block_browsers;
    ASSERT_TRUE(state->settings->set(s).ok());
  }

  // Stores a target directly, without a desktop or a page event, and returns its token.
  std::string capture(const char* app_name) {
    return state->autotype.remember({"Some", 3}, "title", app_name, std::nullopt).token;
  }

  // The text must decode, since the result is used unchecked. Lists that decode but break a limit,
  // such as a delay of 5001 ms, pass here and are refused by the command.
  static std::vector<autotype::Step> steps(const char* json_text) {
    return *autotype::read_steps(nlohmann::json::parse(json_text));
  }

  // A desktop where the target stays in front; what was typed.
  autotype::Typist typist() {
    autotype::Typist t;
    t.is_foreground = [](const autotype::Handle&) { return true; };
    t.current_host = [](const autotype::Handle&) { return std::optional<std::string>(); };
    t.activate = [](const autotype::Handle&) {};
    t.type_text = [this](std::string_view text) -> Status {
      // The hook is emptied before it is called, so it runs once, and it runs before the refusal
      // check and before the text is recorded.
      if (on_text) std::exchange(on_text, nullptr)();
      if (keyboard_refuses) return Failure{"accessibility_required"};
      typed.emplace_back(text);
      return success();
    };
    t.press = [this](std::string_view key) -> Status {
      // Keys are recorded in angle brackets, which tells the key "<tab>" from a typed text "tab".
      typed.push_back("<" + std::string(key) + ">");
      return success();
    };
    // Pauses between steps cost the tests no time.
    t.sleep = [](std::chrono::milliseconds) {};
    return t;
  }

  // Folds the result into one word: the failure's word, or "null" for success.
  std::string perform(const std::string& token, const char* json_steps) {
    const Status s = autotype_control::auto_type_perform(app, token, steps(json_steps), typist());
    return s.ok() ? "null" : s.error();
  }

  static constexpr const char* kLogin =
      R"([{"type":"text","value":"user"},{"type":"key","key":"tab"},{"type":"text","value":"pw"}])";
  std::vector<std::string> typed;
  bool keyboard_refuses = false;
  std::function<void()> on_text;  // runs before the next text is typed, once
};

TEST_F(AutoTypeCommands, RefusalsComeInOrderAndTheFirstThreeKeepTheTarget) {
  const std::string token = capture("gedit");
  std::string forty_one = "[";
  // The steps are valid one by one; only their number, 41, makes the list unacceptable.
  for (int i = 0; i < 41; ++i) forty_one += std::string(i ? "," : "") + R"({"type":"key","key":"tab"})";
  forty_one += "]";

  set(false, false);
  // Both the token and the list are wrong here, yet the answer is "disabled": the switch is
  // checked first.
  EXPECT_EQ(perform("wrong", forty_one.c_str()), "disabled");
  EXPECT_EQ(perform(token, kLogin), "disabled");
  set(true, false);
  // With the switch on, the same call fails on its list before the token is looked at. A mistake
  // in the steps therefore does not use up the target.
  EXPECT_EQ(perform("wrong", forty_one.c_str()), "invalid_sequence");
  EXPECT_EQ(perform(token, R"([{"type":"text","value":"a\nb"}])"), "invalid_sequence");
  EXPECT_EQ(perform(token, R"([{"type":"delay","ms":5001}])"), "invalid_sequence");
  EXPECT_EQ(perform("wrong", kLogin), "expired");
  EXPECT_TRUE(typed.empty());

  EXPECT_EQ(perform(token, kLogin), "null") << "the target outlived every refusal above";
  EXPECT_EQ(typed, (std::vector<std::string>{"user", "<tab>", "pw"}));
  EXPECT_EQ(perform(token, kLogin), "expired") << "a target is typed into once";

  // A newer capture ends the older token.
  const std::string older = capture("gedit");
  // One target is held at a time, so this capture drops the one before it.
  const std::string newer = capture("gedit");
  EXPECT_EQ(perform(older, kLogin), "expired");
  EXPECT_EQ(perform(newer, kLogin), "null");
}

TEST_F(AutoTypeCommands, BrowsersCanBeExcluded) {
  set(true, true);
  // The browser is recognised from a full path as well as from the bare name used further down.
  const std::string browser = capture("/usr/lib/chromium/chromium");
  EXPECT_EQ(perform(browser, kLogin), "blocked_browser");
  EXPECT_EQ(perform(browser, kLogin), "expired") << "the refused target is used up";
  EXPECT_EQ(perform(capture("gedit"), kLogin), "null");
  set(true, false);
  EXPECT_EQ(perform(capture("chromium"), kLogin), "null");
  // Two runs succeeded with three entries each; the refused ones typed nothing.
  EXPECT_EQ(typed.size(), 6u);
}

TEST_F(AutoTypeCommands, TypingEndsQuickAccessHiddenAndTakesOurSecretOffTheClipboard) {
  set(true, false);
  fake.set_state("main", {.visible = true, .width = 480, .height = 820});
  // Together with the 480 wide visible window this plays quick access being open.
  state->quick_mode = true;
  ASSERT_TRUE(state->clipboard->copy("s3cret", 30).ok());
  // A UI thread still busy when typing starts: the hide queued behind its task must have run before
  // the first text goes out. What the shell has done so far is read without waiting for the queue.
  fake.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  bool hidden_first = false;
  bool quick_over_first = false;
  // Looks at the shell and the flag at the moment the first text is about to be typed; a look
  // after the run could not tell whether hiding came before or after.
  on_text = [&] {
    const auto done = fake.log();
    hidden_first = std::find(done.begin(), done.end(), Op{"hide", "main", ""}) != done.end();
    quick_over_first = !state->quick_mode;
  };
  EXPECT_EQ(perform(capture("gedit"), kLogin), "null");
  EXPECT_TRUE(hidden_first) << "quick access was still shown when typing started";
  EXPECT_TRUE(quick_over_first);
  fake.drain();
  EXPECT_FALSE(state->quick_mode);
  EXPECT_FALSE(fake.window_state("main")->visible);
  EXPECT_NE(clip.content().text, "s3cret");

  // A text of the user's stays; a failed run clears ours all the same.
  clip.put_text("mine");
  EXPECT_EQ(perform(capture("gedit"), kLogin), "null");
  EXPECT_EQ(clip.content().text, "mine");
  ASSERT_TRUE(state->clipboard->copy("s3cret", 30).ok());
  // From here typing fails at the first text, and the secret must be gone although the run did not
  // succeed.
  keyboard_refuses = true;
  EXPECT_EQ(perform(capture("gedit"), kLogin), "accessibility_required");
  EXPECT_NE(clip.content().text, "s3cret");
}

// "enabled" follows the user's setting, "active" the flag that says the shortcut is registered.
// The exact text also pins the order of the keys.
TEST_F(AutoTypeCommands, InfoTellsTheSwitchTheChordAndTheRequirement) {
  set(true, false);
  state->autotype_hotkey_active = true;
  EXPECT_EQ(json::compact(autotype_control::auto_type_info(app)),
            R"({"enabled":true,"active":true,"shortcut":"Ctrl+Alt+A","requirement":"accessibility"})");
  set(false, false);
  state->autotype_hotkey_active = false;
  EXPECT_EQ(json::compact(autotype_control::auto_type_info(app)),
            R"({"enabled":false,"active":false,"shortcut":"Ctrl+Alt+A","requirement":"accessibility"})");
}

// --- Sign-in offers ------------------------------------------------------------------------------------

class SignInOffers : public AutoTypeCommands {
 protected:
  void SetUp() override {
    AutoTypeCommands::SetUp();
    // Both windows exist, so a test can see which of them a call closes.
    for (const char* label : {"toast", "alert"}) {
      shell::WindowSpec spec;
      spec.label = label;
      fake.run_sync([&] { fake.create_window(spec); });
    }
    fake.clear_log();
  }
  // Puts a field in the state as if a sign-in window had been noticed; without a handle there is
  // no window to type into.
  void insert(std::optional<autotype::Handle> handle, std::optional<std::string> username) {
    state->signin.put({std::move(handle), "/usr/bin/thunderbird", "Sign in \"work\"", std::move(username)});
  }
  // The command has already run as the argument; the drain lets the closing of the toast finish
  // before the caller looks at the windows.
  std::string answer(const Status& s) {
    fake.drain();
    return s.ok() ? "null" : s.error();
  }
};

TEST_F(SignInOffers, OnlyTheToastMayAnswerAndItClosesWhateverTheAnswer) {
  set(true, false);
  insert(autotype::Handle{"Thunderbird", 4}, "ann");
  EXPECT_EQ(answer(autotype_control::signin_fill(app, "alert")), "invalid");
  EXPECT_EQ(answer(autotype_control::signin_save(app, "alert")), "invalid");
  EXPECT_TRUE(fake.has_window("alert"));
  EXPECT_TRUE(fake.has_window("toast"));
  // take() also empties the slot, which is why the fill after it finds nothing and answers
  // "expired".
  EXPECT_TRUE(state->signin.take()) << "a refused call leaves the field";

  EXPECT_EQ(answer(autotype_control::signin_fill(app, "toast")), "expired");
  EXPECT_FALSE(fake.has_window("toast"));
  EXPECT_TRUE(fake.has_window("alert"));
  EXPECT_EQ(answer(autotype_control::signin_save(app, "toast")), "expired");

  set(false, false);
  insert(autotype::Handle{"Thunderbird", 4}, "ann");
  // The switch is checked before the field is taken, so the offer survives this refusal.
  EXPECT_EQ(answer(autotype_control::signin_fill(app, "toast")), "disabled");
  EXPECT_TRUE(state->signin.take()) << "a field stays while auto-type is off";

  set(true, false);
  insert(std::nullopt, "ann");
  // Here the field is taken first and then found to have no window, so it is gone afterwards.
  EXPECT_EQ(answer(autotype_control::signin_fill(app, "toast")), "expired");
  EXPECT_FALSE(state->signin.take()) << "a field without a program is dropped";
}

TEST_F(SignInOffers, FillMakesTheFieldsWindowTheTargetAndOpensQuickAccess) {
  set(true, false);
  const std::string older = capture("gedit");
  insert(autotype::Handle{"Thunderbird", 4}, "ann");
  EXPECT_EQ(answer(autotype_control::signin_fill(app, "toast")), "null");
  const std::vector<std::string> scripts = fake.scripts("main");
  ASSERT_EQ(scripts.size(), 1u);
  const std::string prefix = "window.dispatchEvent(new CustomEvent('corvane:auto-type',{detail:{\"token\":\"";
  ASSERT_TRUE(scripts[0].starts_with(prefix)) << scripts[0];
  const std::string token = scripts[0].substr(prefix.size(), 24);
  EXPECT_EQ(scripts[0], prefix + token + R"(","title":"Sign in \"work\"","app":"/usr/bin/thunderbird"}}));)");
  EXPECT_TRUE(state->quick_mode);
  // Down from 900: fill opens the main window in its narrow quick form, unlike save, which keeps
  // the size.
  EXPECT_EQ(fake.window_state("main")->width, 480);
  EXPECT_EQ(perform(older, kLogin), "expired") << "the field's target replaced the captured one";
  const auto target = state->autotype.take(token);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->handle, (autotype::Handle{"Thunderbird", 4}));
  EXPECT_FALSE(target->site);
}

// The title offered for the new entry is the last part of the program's path, "thunderbird" from
// "/usr/bin/thunderbird". An unknown user name is sent as null, and the window's own title goes
// separately as "window".
TEST_F(SignInOffers, SaveHandsThePageWhatIsKnownOfTheField) {
  set(false, false);  // no setting is asked
  insert(std::nullopt, std::nullopt);
  EXPECT_EQ(answer(autotype_control::signin_save(app, "toast")), "null");
  EXPECT_EQ(fake.scripts("main"),
            (std::vector<std::string>{
                "window.dispatchEvent(new CustomEvent('corvane:signin-save',{detail:{\"app\":\"/usr/bin/thunderbird\","
                "\"title\":\"thunderbird\",\"username\":null,\"window\":\"Sign in \\\"work\\\"\"}}));"}));
  EXPECT_TRUE(fake.window_state("main")->visible);
  EXPECT_EQ(fake.window_state("main")->width, 900);
  EXPECT_FALSE(fake.has_window("toast"));
}

}  // namespace
}  // namespace corvane
