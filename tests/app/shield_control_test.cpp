#include "app/shield_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/main_window.h"
#include "platform/clipboard.h"
#include "shell/fake/fake_shell.h"

namespace corvane {
namespace {

using platform::RecordingClipboard;
using shell::FakeShell;
using std::chrono::seconds;
using Calls = std::vector<std::string>;

// The first 16 hex digits of `printf %s hello | sha256sum`.
constexpr const char* kHelloDigest = "2cf24dba5fb0a30e";

class ShieldControl : public ::testing::Test {
 protected:
  ShieldControl() {
    // Quick access lives in the application state.
    auto state = std::make_unique<AppState>();
    state->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
    registry.put(std::move(state));
    fake.run_sync([&] {
      shell::WindowSpec spec;
      spec.label = "main";
      fake.create_window(spec);
    });
  }

  // The clipboard_copy of the command, with the settings and the flag given, counting the times it
  // runs the presentation check (which answers `recorder`).
  Result<json::Value> copy(std::string text, std::uint64_t clear_seconds, settings::Settings s = {}, bool flag = false,
              bool recorder = false) {
    return shield_control::clipboard_copy(app, *owner, s, flag, secret::String(text), clear_seconds, [&, recorder] {
      ++checks;
      return recorder;
    });
  }

  // Waits for the window operations that tasks of the runtime hand to the UI thread.
  std::vector<FakeShell::Op> ops_after(const std::function<bool(const std::vector<FakeShell::Op>&)>& done) {
    for (int i = 0; i < 200; ++i) {
      fake.drain();
      auto log = fake.log();
      if (done(log)) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fake.log();
  }

  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  App app{fake, rt, &registry};
  RecordingClipboard clip;
  std::vector<seconds> timers;
  std::vector<std::function<void()>> fires;
  std::shared_ptr<clipboard::SecretClipboard> owner =
      clipboard::SecretClipboard::create(clip.opener(), [this](seconds delay, std::function<void()> fire) {
        timers.push_back(delay);
        fires.push_back(std::move(fire));
      });
  int checks = 0;
};

TEST_F(ShieldControl, ClipboardCopyRefusesInItsOrder) {
  settings::Settings blocking;
  blocking.blockCopyWhileSharing = true;
  const std::string too_long(16'385, 'x');
  struct Case {
    const char* name;
    std::string text;
    settings::Settings settings;
    bool flag;
    bool recorder;
    const char* answer;  // null: copied
    int checks;          // presentation checks run
  } cases[] = {
      {"sharing flag set: refused before the size is looked at", std::string(20'000, 'x'), blocking, true, false,
       "blocked_sharing", 0},
      {"no flag yet, but a recorder runs", "s3cret", blocking, false, true, "blocked_sharing", 1},
      {"nobody shares: the size decides", too_long, blocking, false, false, "invalid", 1},
      {"the empty text", "", {}, false, false, "invalid", 0},
      {"sharing while copying is allowed", "s3cret", {}, true, true, nullptr, 0},
      {"16,384 bytes", std::string(16'384, 'x'), blocking, false, false, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checks = 0;
    clip.put_text("before");
    const auto s = copy(c.text, 30, c.settings, c.flag, c.recorder);
    EXPECT_EQ(checks, c.checks);
    if (c.answer != nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.answer);
      EXPECT_EQ(clip.content().text, "before");
    } else {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(clip.content().text, c.text);
      EXPECT_TRUE(owner->is_ours(c.text));
    }
  }
  clip.set_opens(false);
  auto unopened = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});
  EXPECT_EQ(shield_control::clipboard_copy(app, *unopened, {}, false, secret::String("s3cret"), 30, [] { return false; })
                .error(),
            "clipboard_unavailable");
}

TEST_F(ShieldControl, ClipboardCopyClearsByTheShorterOfPageAndSettings) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t setting;
    seconds cleared_after;
  } cases[] = {
      {300, 30, seconds(30)}, {2, 30, seconds(5)},     {0, 30, seconds(5)},
      {1000, 30, seconds(30)}, {60, 120, seconds(60)}, {UINT64_MAX, 10, seconds(10)},
  };
  for (const auto& c : cases) {
    timers.clear();
    settings::Settings s;
    s.clipboardSeconds = c.setting;
    ASSERT_TRUE(copy("s3cret", c.asked, s).ok());
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0], c.cleared_after) << c.asked << " " << c.setting;
  }
}

TEST_F(ShieldControl, ACopyEndsQuickAccessAndHidesTheWindowARefusalDoesNot) {
  fake.run_sync([&] { main_window::quick_access_window(app); });
  fake.drain();
  fake.clear_log();
  EXPECT_FALSE(copy("", 30).ok());
  fake.drain();
  EXPECT_TRUE(fake.log().empty());

  ASSERT_TRUE(copy("s3cret", 30).ok());
  const auto log = ops_after([](const auto& l) { return !l.empty(); });
  EXPECT_NE(std::find(log.begin(), log.end(), FakeShell::Op{"hide", "main", ""}), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), FakeShell::Op{"keep_above", "main", "off"}), log.end());
}

TEST_F(ShieldControl, TakeClipboardAnswersTheTextOfExactlyThatDigest) {
  struct Case {
    const char* name;
    void (*put)(RecordingClipboard&);
    std::string digest;
    std::optional<std::string> text;  // none: the failure below
    const char* failure;
  } cases[] = {
      {"the user's text", [](RecordingClipboard& c) { c.put_text("hello"); }, kHelloDigest, "hello", nullptr},
      {"the digest in capitals", [](RecordingClipboard& c) { c.put_text("hello"); }, "2CF24DBA5FB0A30E", {}, "changed"},
      {"another text", [](RecordingClipboard& c) { c.put_text("hello!"); }, kHelloDigest, {}, "changed"},
      {"a digest cut short", [](RecordingClipboard& c) { c.put_text("hello"); }, "2cf24dba5fb0a30", {}, "changed"},
      {"an image", [](RecordingClipboard& c) { c.put_other(); }, kHelloDigest, {}, "empty"},
      {"a text too large to take", [](RecordingClipboard& c) { c.put_large_text(); }, kHelloDigest, {}, "empty"},
      {"an owner that does not answer", [](RecordingClipboard& c) { c.put_unreadable(); }, kHelloDigest, {}, "empty"},
  };
  (void)owner->read_text();  // the clipboard opened before the log starts
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.put(clip);
    clip.clear_calls();
    const auto r = shield_control::shield_take_clipboard(*owner, c.digest);
    if (c.text) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.failure);
    }
    EXPECT_EQ(clip.calls(), (Calls{"read"}));  // the clipboard is only read
  }
  // The text taken does not become ours: a lock road leaves it.
  ASSERT_TRUE(copy("s3cret", 30).ok());
  clip.put_text("hello");
  ASSERT_TRUE(shield_control::shield_take_clipboard(*owner, kHelloDigest).ok());
  owner->clear_if_ours();
  EXPECT_EQ(clip.content().text, "hello");
}

TEST_F(ShieldControl, ShieldClearClipboardWithAndWithoutADigest) {
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    bool answer;
  } cases[] = {
      {"no digest", std::nullopt, true},
      {"its digest", kHelloDigest, true},
      {"its digest in capitals", "2CF24DBA5FB0A30E", false},
      {"another digest", "0000000000000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clip.put_text("hello");
    clip.clear_calls();
    EXPECT_EQ(shield_control::shield_clear_clipboard(*owner, c.digest), c.answer);
    EXPECT_EQ(clip.content().text, c.answer ? "" : "hello");
  }
  clip.put_other();
  EXPECT_FALSE(shield_control::shield_clear_clipboard(*owner, kHelloDigest));
  EXPECT_EQ(clip.content().kind, platform::Clipboard::Read::NoText);  // the image stays

  // Clearing cancels a copy's pending timer: when it fires it makes no call at all.
  ASSERT_TRUE(copy("s3cret", 30).ok());
  EXPECT_TRUE(shield_control::shield_clear_clipboard(*owner, std::nullopt));
  ASSERT_TRUE(copy("s3cret", 300).ok());
  clip.clear_calls();
  fires.at(fires.size() - 2)();
  EXPECT_TRUE(clip.calls().empty());
  EXPECT_EQ(clip.content().text, "s3cret");

  // A clipboard that cannot be emptied still answers true.
  clip.set_clear_works(false);
  EXPECT_TRUE(shield_control::shield_clear_clipboard(*owner, std::nullopt));
}

TEST_F(ShieldControl, ClipboardClearTakesOffOnlyOurSecret) {
  ASSERT_TRUE(copy("s3cret", 30).ok());
  clip.put_text("the user's text");
  shield_control::clipboard_clear(*owner);
  EXPECT_EQ(clip.content().text, "the user's text");
  ASSERT_TRUE(copy("s3cret", 30).ok());
  shield_control::clipboard_clear(*owner);
  EXPECT_EQ(clip.content().text, "");
}

TEST_F(ShieldControl, ShieldStatusHasItsEighteenKeys) {
  auto store = settings::SettingsStore::load(std::nullopt, managed::Policy{});
  settings::Settings personal;
  personal.panicHotkey = true;
  personal.wifiCheck = false;
  personal.blockCopyWhileSharing = true;
  ASSERT_TRUE(store->set(personal));

  const json::Value status = shield_control::shield_status(*store, /*panic_active=*/false, /*sharing=*/true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "autoTypeBlockBrowsers", "baseline", "blockCopyWhileSharing", "blockDangerousSites", "browserWatch",
                      "browserWatchSupported", "clipboardAutoClear", "clipboardShield", "linkCheck", "networkWatch",
                      "networkWatchSupported", "panicActive", "panicHotkey", "panicShortcut", "sharing", "stickyScan",
                      "systemWatch", "wifiCheck"}));
  // No baseline stored: an object of eleven nulls, never null itself.
  ASSERT_TRUE(status["baseline"].is_object());
  EXPECT_EQ(status["baseline"].size(), 11u);
  for (const auto& [key, value] : status["baseline"].items()) EXPECT_TRUE(value.is_null()) << key;
  // The shortcut is on in the settings but was not registered.
  EXPECT_EQ(status["panicHotkey"], true);
  EXPECT_EQ(status["panicActive"], false);
  EXPECT_EQ(status["panicShortcut"], "Ctrl+Alt+Shift+L");
  EXPECT_EQ(status["sharing"], true);
  EXPECT_EQ(status["wifiCheck"], false);
  EXPECT_EQ(status["blockCopyWhileSharing"], true);
  EXPECT_EQ(status["browserWatchSupported"], false);
  EXPECT_EQ(status["networkWatchSupported"], true);

  settings::OrgBaseline baseline;
  baseline.organization = "Example";
  baseline.link_check = true;
  store->set_baseline(baseline);
  const json::Value with = shield_control::shield_status(*store, true, false);
  EXPECT_EQ(with["baseline"]["organization"], "Example");
  EXPECT_EQ(with["baseline"]["link_check"], true);
  EXPECT_TRUE(with["baseline"]["wifi_warning"].is_null());
  EXPECT_EQ(with["panicActive"], true);
}

TEST_F(ShieldControl, GuardAlertRoutesObjectsAndRefusesOtherValues) {
  struct Case {
    const char* name;
    json::Value alert;
    const char* window;  // null: "invalid"
  } cases[] = {
      {"toast true", {{"toast", true}, {"title", "T"}}, "toast"},
      {"toast as the text true", {{"toast", "true"}, {"title", "A"}}, "alert"},
      {"toast false", {{"toast", false}, {"title", "A"}}, "alert"},
      {"no toast", {{"title", "A"}}, "alert"},
      {"an array", json::Value::array({1}), nullptr},
      {"a text", "alert", nullptr},
      {"null", nullptr, nullptr},
      {"a number", 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.drain();
    fake.run_sync([&] {
      for (const char* label : {"alert", "toast"}) {
        if (fake.has_window(label)) fake.close(label);
      }
    });
    fake.clear_log();
    const auto s = shield_control::guard_alert(app, c.alert);
    fake.drain();
    std::vector<std::string> created;
    for (const auto& op : fake.log()) {
      if (op.op == "create") created.push_back(op.label);
    }
    if (c.window == nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), "invalid");
      EXPECT_TRUE(created.empty());
    } else {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(created, std::vector<std::string>{c.window});
    }
  }
}

TEST_F(ShieldControl, NoticesReachTheirWindowsWithTheirLevels) {
  fake.run_sync([&] {
    for (const char* label : {"alert", "toast"}) {
      shell::WindowSpec spec;
      spec.label = label;
      fake.create_window(spec);
    }
  });
  fake.clear_log();
  shield_control::shield_event(app, {{"finding", {{"kind", "card_number"}}}});
  shield_control::shield_alert(app, "Risky link copied", "detail a");
  shield_control::shield_warning(app, "Unsafe Wi-Fi network", "detail w");
  shield_control::shield_alert(app, "", "an alert without a title shows nothing");
  const auto log = ops_after([](const auto& l) {
    int evals = 0;
    for (const auto& op : l) evals += op.op == "eval";
    return evals >= 3;
  });
  auto script_of = [&](std::string_view label) {
    for (const auto& op : log) {
      if (op.op == "eval" && op.label == label) return op.arg;
    }
    return std::string();
  };
  EXPECT_EQ(script_of("main"),
            "window.dispatchEvent(new CustomEvent('corvane:shield',{detail:{\"finding\":{\"kind\":\"card_number\"}}}));");
  const std::string alert = script_of("alert");
  EXPECT_NE(alert.find(R"("level":"dangerous")"), std::string::npos) << alert;
  EXPECT_NE(alert.find(R"("title":"Risky link copied")"), std::string::npos) << alert;
  const std::string toast = script_of("toast");
  EXPECT_NE(toast.find(R"("level":"suspicious")"), std::string::npos) << toast;
  EXPECT_NE(toast.find(R"("detail":"detail w")"), std::string::npos) << toast;
  // The main window was neither shown nor asked for attention, and the untitled alert never came.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake.drain();
  for (const auto& op : fake.log()) {
    EXPECT_FALSE(op.label == "main" && (op.op == "show" || op.op == "attention")) << op.op;
    EXPECT_EQ(op.arg.find("without a title"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
