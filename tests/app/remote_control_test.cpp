/*
 * Sends the remote session commands through the program's command table and checks the session,
 * the bar window, the posted input and the clipboard. A call names its source window, the table
 * runs it against the shared AppState, and the effects are read from the reply, the fake shell's
 * log and the recording sink. The fixture runs the normal setup with outside services replaced,
 * then swaps in a session and clipboard owner that record. Many tests clear the log or sink just
 * before the step they examine.
 */
#include "app/remote_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/setup.h"
#include "base/service.h"
#include "platform/clipboard.h"
#include "platform/keychain.h"
#include "shell/fake/fake_shell.h"
#include "support/remote_support.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::RecordingInput;
using shell::FakeShell;
using shell::Reply;
using Kind = RecordingInput::Posted::Kind;
namespace fs = std::filesystem;

// The commands through the program's table, on the recording shell, with the session on a recording
// sink and the clipboard owner on a recording clipboard.
class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on_command(table.handler(app));
    // The data folder is placed under the temporary home, so files whose paths derive from it,
    // such as the unattended marker, stay away from the real one.
    fake.set_folders(shell::data_dir_under(home.path().string()), std::nullopt);
    setup::Services services = setup::default_services();
    // The keychain lives in memory, and autostart, delayed work and watchers do nothing, so setup
    // leaves no lasting change and no timer fires in the middle of a test.
    services.make_keychain = [] { return std::make_unique<platform::MemoryKeychain>(); };
    services.set_autostart = [](bool) { return success(); };
    services.later = [](App&, std::chrono::seconds, std::function<void()>) {};
    services.start_watchers = [](App&, service::Owner&) {};
    bool ok = false;
    fake.run_sync([&] { ok = setup::run(app, registry, owner, false, services); });
    ASSERT_TRUE(ok);
    // setup::run fills the registry, so the state can be fetched only after it. The session and
    // clipboard owner are replaced at this point because setup would not know about the recording
    // ones.
    AppState& st = *registry.get();
    st.remote = std::make_unique<remote::Remote>(sink, time.clock(), time.sleeper());
    st.clipboard = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
    // One 1600 x 1200 screen, as the end-to-end display has.
    fake.set_monitors({{"", 0, 0, 1600, 1200, 1.0}});
    fake.set_primary_screen(shell::Screen{0, 0, 1600, 1200, 1.0});
    // Work that setup posted must finish before the log is cleared, or its entries would turn up
    // in the first test step.
    fake.drain();
    fake.clear_log();
  }

  Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    // The source window is part of the message, which lets tests call a command as the alert or
    // the bar. Draining afterwards means posted window changes and scripts are visible as soon as
    // call returns.
    Reply r = fake.invoke({std::move(window), "corvane://localhost/index.html", command, std::move(args)});
    fake.drain();
    return r;
  }
  // Arguments for remote_begin. The defaults ask for control on screen 0; organization and
  // external are fixed, so their presence in the bar payload can be checked.
  static nlohmann::json session(std::string id = "s1", bool control = true, std::uint64_t screen = 0) {
    return {{"session",
             {{"sessionId", std::move(id)}, {"people", {"Ann", "Bo"}}, {"control", control}, {"screen", screen},
              {"organization", "Org"}, {"external", true}}}};
  }
  // Unlike session(), this leaves out organization and external, which shows in the bar payload
  // after an update.
  static nlohmann::json update_args(bool control, bool paused) {
    return {{"session", {{"people", {"Ann"}}, {"control", control}, {"paused", paused}, {"screen", 0}}}};
  }
  remote::Remote& remote() { return *registry.get()->remote; }
  // Keeps the names of operations on one window in log order, dropping their arguments and
  // whatever other windows did.
  std::vector<std::string> ops(std::string_view label) const {
    std::vector<std::string> out;
    for (const auto& op : fake.log()) {
      if (op.label == label) out.push_back(op.op);
    }
    return out;
  }

  // Declaration order matters: app takes fake, rt and registry, and sink takes its clock from
  // time, so those must exist first. Members are destroyed in the reverse order.
  test_support::TempDir home{"cv-remote-commands"};
  FakeShell fake;
  runtime::Runtime rt{2};
  StateRegistry registry;
  App app{fake, rt, &registry};
  // Stops the guard and the scheduler before the state goes.
  service::Owner owner;
  dispatcher::Table table{commands::rows()};
  test_support::FakeTime time;
  std::shared_ptr<RecordingInput> sink = std::make_shared<RecordingInput>(time.recording_clock());
  platform::RecordingClipboard clip;
};

TEST_F(RemoteCommands, ScreensAndReadiness) {
  // Two screens side by side: the second starts at x 2880, where the first ends. Their names are
  // empty, so the reply numbers them from 1 while index counts from 0.
  fake.set_monitors({{"", 0, 0, 2880, 1800, 2.0}, {"", 2880, 0, 1920, 1080, 1.0}});
  fake.set_primary_screen(shell::Screen{0, 0, 2880, 1800, 2.0});
  const Reply screens = call("remote_screens");
  ASSERT_TRUE(screens.ok) << screens.value;
  EXPECT_EQ(screens.value.dump(),
            R"([{"index":0,"name":"Screen 1","x":0,"y":0,"width":2880,"height":1800,"scale":2.0,"primary":true},)"
            R"({"index":1,"name":"Screen 2","x":2880,"y":0,"width":1920,"height":1080,"scale":1.0,"primary":false}])");
  EXPECT_EQ(call("remote_readiness").value.dump(), R"({"input":true,"reason":null,"screenRecording":true})");
  // When input is not ready the reason changes from null to a word, but the command itself still
  // succeeds.
  sink->set_ready(false);
  EXPECT_EQ(call("remote_readiness").value.dump(), R"({"input":false,"reason":"accessibility","screenRecording":true})");
}

TEST_F(RemoteCommands, BeginStartsTheSessionAndOpensTheBarOnItsScreen) {
  const Reply r = call("remote_begin", session());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), R"({"input":true,"reason":null,"screenRecording":true})");
  EXPECT_TRUE(remote().controlled());
  EXPECT_EQ(remote().rect(), (remote::RemoteRect{1.0, 0, 0, 1600, 1200}));

  const auto spec = fake.spec("remote-bar");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "/desktop-remote.html");
  EXPECT_EQ(spec->title, "Corvane Remote");
  EXPECT_EQ(std::pair(spec->width, spec->height), std::pair(560, 56));
  // The bar is centred at the top: (1600 - 560) / 2 = 520, with 8 left above it.
  EXPECT_EQ(std::pair(spec->x, spec->y), std::pair(std::optional(520), std::optional(8)));
  EXPECT_FALSE(spec->resizable);
  EXPECT_FALSE(spec->decorated);
  EXPECT_TRUE(spec->keep_above);
  EXPECT_FALSE(spec->focus);
  EXPECT_TRUE(spec->content_protected);
  EXPECT_EQ(spec->init_scripts, (std::vector<std::string>{
                                    R"(window.__CV_REMOTE__={"control":true,"external":true,"organization":"Org",)"
                                    R"("pause":false,"people":["Ann","Bo"]};)"}));

  // Beginning again replaces the session, releasing what the old one held, and refreshes the bar.
  ASSERT_TRUE(call("remote_input", {{"events", {{{"k", "kd"}, {"code", "ShiftLeft"}}}}}).ok);
  sink->clear();
  fake.clear_log();
  ASSERT_TRUE(call("remote_begin", session("s2", false)).ok);
  // The single post is that Shift release. Without it the key would stay down after the session
  // that pressed it is gone.
  ASSERT_EQ(sink->posted().size(), 1u);
  EXPECT_EQ(sink->posted()[0].key, (platform::KeyPost{56, 42, false, 0}));
  EXPECT_FALSE(remote().controlled());
  EXPECT_EQ(fake.scripts("remote-bar"),
            (std::vector<std::string>{
                R"(window.dispatchEvent(new CustomEvent('corvane:remote-state',{detail:{"control":false,)"
                R"("external":true,"organization":"Org","pause":false,"people":["Ann","Bo"]}}));)"}));
  // The existing window is reused: it gets the new state as an event and is shown, and no second
  // bar is created.
  EXPECT_EQ(ops("remote-bar"), (std::vector<std::string>{"eval", "show"}));
}

TEST_F(RemoteCommands, WithoutInputTheSessionStartsWithoutControlAndTheBarSaysControl) {
  // Readiness is withdrawn before the session begins. The start still succeeds, but input events
  // are refused with not_allowed.
  sink->set_ready(false);
  const Reply r = call("remote_begin", session());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"input":false,"reason":"accessibility","screenRecording":true})");
  EXPECT_TRUE(remote().is_active());
  EXPECT_EQ(call("remote_input", {{"events", {{{"k", "kd"}, {"code", "KeyA"}}}}}).value, "not_allowed");
  // The bar reports the control that was asked for, not what could be granted.
  EXPECT_NE(fake.spec("remote-bar")->init_scripts[0].find(R"("control":true)"), std::string::npos);
  // An update asking for control does not get it either.
  ASSERT_TRUE(call("remote_update", update_args(true, false)).ok);
  EXPECT_FALSE(remote().controlled());
}

TEST_F(RemoteCommands, ScreenChoiceAndTheBarsPlace) {
  // The primary is the middle screen, so the fallback for index 5 can be told apart from simply
  // taking the first or the last. The screen on the left also has a negative x.
  fake.set_monitors({{"", -1600, 0, 1600, 900, 1.0}, {"", 0, 0, 2880, 1800, 2.0}, {"", 2880, 0, 1000, 800, 1.0}});
  fake.set_primary_screen(shell::Screen{0, 0, 2880, 1800, 2.0});
  ASSERT_TRUE(call("remote_begin", session("s", true, 5)).ok);  // past the end: the primary
  EXPECT_EQ(remote().rect(), (remote::RemoteRect{2.0, 0, 0, 2880, 1800}));
  // At scale 2.0 the 2880 pixels are 1440 logical units, and (1440 - 560) / 2 = 440.
  EXPECT_EQ(fake.spec("remote-bar")->x, 440);
  fake.set_monitors({});
  ASSERT_TRUE(call("remote_end").ok);
  ASSERT_TRUE(call("remote_begin", session()).ok);  // no screens at all
  EXPECT_EQ(remote().rect(), remote::RemoteRect{});
  ASSERT_TRUE(call("remote_input", {{"events", {{{"k", "m"}, {"x", 40000}, {"y", 9000}}}}}).ok);
  // With an empty rect, a pointer position of 40000, 9000 lands on pixel 0, 0 instead of failing.
  EXPECT_EQ(sink->posted(Kind::Mouse).back().mouse.pixel, (platform::MousePost::Pixel{0, 0}));
}

TEST_F(RemoteCommands, ASessionIdOverSixtyFourBytesStartsNothing) {
  // The limit is inclusive: 65 bytes are refused before any session or bar exists, and 64 are
  // accepted.
  EXPECT_EQ(call("remote_begin", session(std::string(65, 'i'))).value, "invalid");
  EXPECT_FALSE(remote().is_active());
  EXPECT_FALSE(fake.has_window("remote-bar"));
  EXPECT_TRUE(call("remote_begin", session(std::string(64, 'i'))).ok);
}

TEST_F(RemoteCommands, EachCommandOfTheMainWindowRefusesAnotherWindow) {
  // A session has to be running, since remote_update also answers "invalid" without one and the
  // loop would then say nothing about the window.
  ASSERT_TRUE(call("remote_begin", session()).ok);
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"remote_begin", session()},
      {"remote_update", update_args(true, false)},
      {"remote_input", {{"events", nlohmann::json::array()}}},
      {"remote_end", nlohmann::json::object()},
      {"remote_clipboard_poll", nlohmann::json::object()},
      {"remote_set_unattended", {{"on", true}}},
  };
  for (const auto& [command, args] : calls) {
    for (const char* window : {"alert", "remote-bar"}) {
      const Reply r = call(command, args, window);
      EXPECT_FALSE(r.ok) << command;
      EXPECT_EQ(r.value, "invalid") << command << " from " << window;
    }
  }
  // The refused remote_end calls must have left the session running.
  EXPECT_TRUE(remote().is_active());
  // The rule also works the other way: the bar's action is refused when it comes from the main
  // window.
  EXPECT_EQ(call("remote_bar_action", {{"action", "end"}}, "main").value, "invalid");
  EXPECT_TRUE(remote().is_active());
}

TEST_F(RemoteCommands, UpdateChangesTheSessionAndRefreshesTheBarUntilTheEnd) {
  EXPECT_EQ(call("remote_update", update_args(true, false)).value, "invalid");  // no session
  ASSERT_TRUE(call("remote_begin", session()).ok);
  ASSERT_TRUE(call("remote_input", {{"events", {{{"k", "kd"}, {"code", "ShiftLeft"}}}}}).ok);
  sink->clear();
  fake.clear_log();
  // Control and pause are both requested. Pause wins for the session, so controlled() is false,
  // while the bar still shows control as true next to pause.
  ASSERT_TRUE(call("remote_update", update_args(true, true)).ok);
  EXPECT_FALSE(remote().controlled());
  ASSERT_EQ(sink->posted().size(), 1u);  // Shift released on pause
  EXPECT_FALSE(sink->posted()[0].key.down);
  EXPECT_EQ(fake.scripts("remote-bar"),
            (std::vector<std::string>{R"(window.dispatchEvent(new CustomEvent('corvane:remote-state',{detail:)"
                                      R"({"control":true,"organization":"","pause":true,"people":["Ann"]}}));)"}));

  ASSERT_TRUE(call("remote_end").ok);
  EXPECT_FALSE(remote().is_active());
  EXPECT_FALSE(fake.has_window("remote-bar"));
  EXPECT_EQ(call("remote_update", update_args(true, false)).value, "invalid");
  // With the session gone the bar is not made again.
  fake.run_sync([&] {
    App a = app;
    // show_bar is called directly here, after the end. It has to look at the session itself, so
    // that a late call cannot bring back a bar with nothing behind it.
    remote_control::show_bar(a, remote::bar_payload({}, true, false, ""), remote::RemoteRect{});
  });
  fake.drain();
  EXPECT_FALSE(fake.has_window("remote-bar"));
}

TEST_F(RemoteCommands, InputThroughTheTable) {
  ASSERT_TRUE(call("remote_begin", session()).ok);
  // Events come in two forms: objects with named members, and arrays read by position. In the
  // array the kind comes first and the key code is the seventh of eight entries, with null for the
  // unused ones.
  const Reply three = call("remote_input", {{"events",
                                             {{{"k", "t"}, {"text", "hi"}},
                                              {{"k", "c"}, {"text", "from the supporter"}},
                                              {"kd", nullptr, nullptr, nullptr, nullptr, nullptr, "KeyA", nullptr}}}});
  ASSERT_TRUE(three.ok) << three.value;
  // All three events count as handled, yet the sink sees two posts: the clipboard event goes to
  // the clipboard owner instead.
  EXPECT_EQ(three.value, 3);
  EXPECT_EQ(clip.content().text, "from the supporter");
  ASSERT_EQ(sink->posted().size(), 2u);
  EXPECT_EQ(sink->posted()[0].kind, Kind::Text);
  EXPECT_EQ(sink->posted()[1].kind, Kind::Key);

  sink->clear();
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 257; ++i) many.push_back({{"k", "kd"}, {"code", "KeyB"}});
  // An oversized batch is refused as a whole; none of the 257 key events is posted.
  EXPECT_EQ(call("remote_input", {{"events", many}}).value, "too_many");
  EXPECT_TRUE(sink->posted().empty());

  // One event that cannot be read fails the entire call, and the message names the argument at
  // fault.
  const Reply unreadable = call("remote_input", {{"events", {{{"k", "m"}, {"x", -1}}}}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value,
            "invalid args for command remote_input: key \"events\": expected a list of remote events, found an array");
  EXPECT_FALSE(call("remote_begin", {{"session", {{"sessionId", "x"}}}}).ok);
}

TEST_F(RemoteCommands, TheBarsButtons) {
  ASSERT_TRUE(call("remote_begin", session()).ok);
  fake.run_sync([&] {
    shell::WindowSpec main;
    main.label = "main";
    // The bar's actions are reported to the main window's page, so that window must exist; it is
    // created only if setup has not already done so.
    if (!fake.has_window("main")) fake.create_window(main);
  });
  fake.clear_log();

  // An unknown action is refused and nothing is forwarded to the page.
  EXPECT_EQ(call("remote_bar_action", {{"action", "stop"}}, "remote-bar").value, "invalid");
  EXPECT_TRUE(fake.scripts("main").empty());

  ASSERT_TRUE(call("remote_bar_action", {{"action", "resume"}}, "remote-bar").ok);
  EXPECT_EQ(fake.scripts("main"),
            (std::vector<std::string>{"window.dispatchEvent(new CustomEvent('corvane:remote-bar',{detail:{action:'resume'}}));"}));
  // Resuming a session that was not paused leaves control as it was.
  EXPECT_TRUE(remote().controlled());

  ASSERT_TRUE(call("remote_input", {{"events", {{{"k", "kd"}, {"code", "ShiftLeft"}}}}}).ok);
  sink->clear();
  ASSERT_TRUE(call("remote_bar_action", {{"action", "pause"}}, "remote-bar").ok);
  EXPECT_FALSE(remote().controlled());
  // Pausing from the bar releases held keys, just as a pause through remote_update does.
  ASSERT_EQ(sink->posted().size(), 1u);
  EXPECT_EQ(sink->posted()[0].key, (platform::KeyPost{56, 42, false, 0}));
  ASSERT_TRUE(call("remote_bar_action", {{"action", "view-only"}}, "remote-bar").ok);

  fake.clear_log();
  ASSERT_TRUE(call("remote_bar_action", {{"action", "open"}}, "remote-bar").ok);
  // The window is restored, sized, shown and focused before the event is sent, so the page is in
  // view when it handles the action.
  EXPECT_EQ(ops("main"), (std::vector<std::string>{"unminimize", "size", "show", "focus", "eval"}));

  // Ending from the bar stops the session and closes the bar at once; the page is informed as
  // well. The last script is compared because the earlier "open" event is still in the log.
  ASSERT_TRUE(call("remote_bar_action", {{"action", "end"}}, "remote-bar").ok);
  EXPECT_FALSE(remote().is_active());
  EXPECT_FALSE(fake.has_window("remote-bar"));
  EXPECT_EQ(fake.scripts("main").back(),
            "window.dispatchEvent(new CustomEvent('corvane:remote-bar',{detail:{action:'end'}}));");
}

TEST_F(RemoteCommands, AttentionShowsTheMainWindowAtFullSizeThenAsks) {
  fake.run_sync([&] {
    shell::WindowSpec main;
    main.label = "main";
    if (!fake.has_window("main")) fake.create_window(main);
  });
  fake.clear_log();
  ASSERT_TRUE(call("remote_attention").ok);
  // The whole log is compared, so the order counts. In contrast to an ordinary page event with
  // show, the window is also set to 1240 by 820, and no script is run.
  const std::vector<FakeShell::Op> expected = {{"unminimize", "main", ""}, {"size", "main", "1240x820"},
                                               {"show", "main", ""},       {"focus", "main", ""},
                                               {"attention", "main", "critical"}};
  EXPECT_EQ(fake.log(), expected);
}

TEST_F(RemoteCommands, SetUnattendedOnlyEverRemovesTheMarker) {
  AppState& st = *registry.get();
  ASSERT_TRUE(st.unattended_path);
  fs::create_directories(st.unattended_path->parent_path());
  // The marker is written by hand because the command does not create one, even when asked to turn
  // unattended access on.
  std::ofstream(*st.unattended_path) << "1";
  Reply r = call("remote_set_unattended", {{"on", true}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, false);
  EXPECT_FALSE(fs::exists(*st.unattended_path));
  EXPECT_EQ(call("remote_set_unattended", {{"on", false}}).value, false);  // nothing to remove: the same answer
  st.unattended_path.reset();
  // With no known path for the marker the command fails instead of answering false.
  EXPECT_EQ(call("remote_set_unattended", {{"on", true}}).value, "unavailable");
}

TEST_F(RemoteCommands, ClipboardPollOffersTheUsersCopyOnce) {
  clip.put_text("before the session");
  EXPECT_TRUE(call("remote_clipboard_poll").value.is_null());
  ASSERT_TRUE(call("remote_begin", session()).ok);
  // Text already on the clipboard when the session begins is not offered; only a later copy is,
  // and the poll after that is null again.
  EXPECT_TRUE(call("remote_clipboard_poll").value.is_null());
  clip.put_text("copied by the user");
  EXPECT_EQ(call("remote_clipboard_poll").value, "copied by the user");
  EXPECT_TRUE(call("remote_clipboard_poll").value.is_null());
}

}  // namespace
}  // namespace corvane
