/*
 * Checks the way from choosing a window to typing into it: a capture stores the front window under
 * a token, the page's JSON becomes a list of steps, the list is validated, and perform plays it
 * into the target. Desktop, clock and keyboard are replaced by fakes that record what reaches
 * them, so order and timing can be compared exactly without real waiting. Errors are compared as
 * the short strings the calls return. The last test goes one layer lower, to how a text is split
 * into runs and a key into posted events.
 */
#include "remote/autotype.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/tab_tool.h"

namespace corvane::autotype {
namespace {

using browser_watch::Desktop;
using browser_watch::FrontProcess;

// A desktop whose front window is fixed (or absent), without a tab tool.
Desktop front_only(std::optional<FrontProcess> front, std::uint32_t own_pid = 1) {
  // The closure owns its copy of the window, so each query gives the same answer. The default pid
  // differs from those of the windows used here, so own_window arises only where a test passes a
  // matching pid.
  return Desktop{.front = [front] { return front; }, .script_tool = "", .own_pid = own_pid};
}

TEST(AutoTypeCapture, TheWindowInFrontBecomesTheTarget) {
  AutoType store;
  // The escape character in the title must be gone from the result, while the rest of "notes.txt -
  // Text" stays as it was.
  const Result<TargetInfo> info =
      store.capture(front_only(FrontProcess{"gedit", "Gedit", 300, "notes.txt \x1b- Text", 0x2a00007}));
  ASSERT_TRUE(info.ok()) << info.error();
  // The token is made by the store, so the expected JSON is built around whatever it returned.
  EXPECT_EQ(json::compact(info->to_json()),
            R"({"token":")" + info->token + R"(","title":"notes.txt - Text","app":"gedit"})");
  const std::optional<Target> taken = store.take(info->token);
  ASSERT_TRUE(taken);
  // The handle pairs the window's class, "Gedit", with its id, whereas the app shown to the user
  // is the name, "gedit".
  EXPECT_EQ(taken->handle, (Handle{"Gedit", 0x2a00007}));
  EXPECT_EQ(taken->app, "gedit");
  EXPECT_FALSE(taken->site);

  // Without a class the name identifies the application.
  const Result<TargetInfo> bare = store.capture(front_only(FrontProcess{"xterm", "", 301, "sh", 9}));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(store.take(bare->token)->handle, (Handle{"xterm", 9}));
}

TEST(AutoTypeCapture, RefusalsLeaveTheStoredTargetAlone) {
  AutoType store;
  // Stored directly, without a desktop, so there is a target that the refused captures could
  // wrongly overwrite.
  const TargetInfo kept = store.remember({"XTerm", 5}, "sh", "xterm", std::nullopt);
  struct Case {
    const char* what;
    std::optional<FrontProcess> front;
    const char* error;
  };
  const Case cases[] = {
      {"nothing in front", std::nullopt, "accessibility_required"},
      {"a front window without a name", FrontProcess{"", "", 300, "t", 3}, "accessibility_required"},
      {"our own window", FrontProcess{"corvane", "Corvane", 77, "Corvane", 4}, "own_window"},
  };
  for (const Case& c : cases) {
    // The own pid is 77 here, which matches only the last case; the other two fail because no
    // application can be named.
    const Result<TargetInfo> r = store.capture(front_only(c.front, 77));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // One check after all three refusals is enough: had any of them replaced the target, this token
  // would no longer be accepted.
  EXPECT_TRUE(store.take(kept.token)) << "no refusal replaced the target";
}

TEST(AutoTypeCapture, ABrowserTargetCarriesItsTabHostWhenReadable) {
  test_support::TabTool tool;
  AutoType store;
  // Only the host may reach the target: the path and the query of this address must not appear in
  // the JSON.
  tool.put("url", "https://shop.a.b/cart?x=1");
  const Result<TargetInfo> site = store.capture(tool.desktop());
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(json::compact(site->to_json()),
            R"({"token":")" + site->token + R"(","title":"t","app":"chromium","site":"shop.a.b"})");
  EXPECT_EQ(store.take(site->token)->site, "shop.a.b");

  // A page without a usable host does not make the capture fail; the target is merely stored
  // without a site.
  tool.put("url", "chrome://newtab");
  const Result<TargetInfo> unreadable = store.capture(tool.desktop());
  ASSERT_TRUE(unreadable.ok());
  EXPECT_FALSE(unreadable->site);

  // The host is asked only of browsers.
  const std::string before = tool.log();
  // The address is a readable one again, so a missing site can only come from the application not
  // being a browser. The unchanged log shows that the tool was not even run.
  tool.put("url", "https://shop.a.b/");
  const Result<TargetInfo> other = store.capture(tool.desktop("Gedit", 4242, "gedit"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->site);
  EXPECT_EQ(tool.log(), before);
}

TEST(AutoTypeCapture, ANewCaptureReplacesTheOldTarget) {
  AutoType store;
  const Desktop d = front_only(FrontProcess{"gedit", "Gedit", 300, "a", 1});
  const Result<TargetInfo> first = store.capture(d);
  // The same window captured twice still gets a new token, and the store holds one target at a
  // time, so the first token is dead from here on.
  const Result<TargetInfo> second = store.capture(d);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->token, second->token);
  EXPECT_FALSE(store.take(first->token));
  EXPECT_TRUE(store.take(second->token));
}

// --- Steps -------------------------------------------------------------------------------------------

std::vector<Step> steps_of(const char* json_text) {
  std::optional<std::vector<Step>> steps = read_steps(nlohmann::json::parse(json_text));
  // Not fatal: a list that fails to parse is reported with its JSON, and the caller goes on with
  // an empty list.
  EXPECT_TRUE(steps) << json_text;
  return steps ? std::move(*steps) : std::vector<Step>{};
}

TEST(AutoTypeSteps, ReadingThePagesList) {
  // The unknown member "x" is ignored, and the escaped quote arrives as a plain one.
  const std::vector<Step> steps =
      steps_of(R"([{"type":"text","value":"us\"er"},{"type":"key","key":"tab","x":1},{"type":"delay","ms":5000}])");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].kind, Step::Kind::Text);
  EXPECT_EQ(steps[0].text.view(), "us\"er");
  EXPECT_EQ(steps[1].kind, Step::Kind::Key);
  EXPECT_EQ(steps[1].key, "tab");
  EXPECT_EQ(steps[2].kind, Step::Kind::Delay);
  EXPECT_EQ(steps[2].ms, 5000u);

  // Errors of shape: no list, an entry that is no object, an unknown type, a missing or mistyped
  // member, a delay that is negative, fractional or a string. Limits and key names are left to
  // validate, which is why "Tab" can pass here and still be refused before typing.
  for (const char* bad : {R"({"type":"text","value":"a"})", R"([1])", R"([{"value":"a"}])", R"([{"type":"paste","value":"a"}])",
                          R"([{"type":"text"}])", R"([{"type":"text","value":7}])", R"([{"type":"key","key":null}])",
                          R"([{"type":"delay","ms":-1}])", R"([{"type":"delay","ms":1.5}])", R"([{"type":"delay","ms":"5"}])",
                          R"([{"type":"delay"}])", R"([{"type":"Text","value":"a"}])"}) {
    EXPECT_FALSE(read_steps(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(AutoTypeSteps, Validation) {
  // Leaves the kind at its default, unlike the two helpers below.
  const auto text = [](std::string t) {
    Step s;
    s.text = secret::String(t);
    return s;
  };
  const auto key = [](std::string k) {
    Step s;
    s.kind = Step::Kind::Key;
    s.key = std::move(k);
    return s;
  };
  const auto delay = [](std::uint64_t ms) {
    Step s;
    s.kind = Step::Kind::Delay;
    s.ms = ms;
    return s;
  };
  // 4,096 characters in 8,192 bytes, so the case passes only if the limit counts characters and
  // not bytes.
  std::string two_byte;
  for (int i = 0; i < 4096; ++i) two_byte += "\xC3\xA9";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"no steps", {}, false});
  cases.push_back({"40 steps", {}, true});
  // Cases with many steps are pushed empty and then filled through back(), so the steps have to
  // follow their own push directly.
  for (int i = 0; i < 40; ++i) cases.back().steps.push_back(key("tab"));
  cases.push_back({"41 steps", {}, false});
  for (int i = 0; i < 41; ++i) cases.back().steps.push_back(key("enter"));
  cases.push_back({"an empty text", {}, true});
  cases.back().steps.push_back(text(""));
  cases.push_back({"4,096 two-byte characters", {}, true});
  cases.back().steps.push_back(text(two_byte));
  cases.push_back({"4,097 characters", {}, false});
  cases.back().steps.push_back(text(two_byte + "a"));
  // Besides line breaks, tab and DEL, the two-byte sequences are U+0085 and U+009F from the second
  // control range; the last text is not valid UTF-8 at all.
  for (const char* bad : {"a\nb", "a\rb", "a\tb", "a\x7f", "a\xC2\x85", "a\xC2\x9F", "bad \xFF utf-8"}) {
    cases.push_back({"a control or broken text", {}, false});
    cases.back().steps.push_back(text(bad));
  }
  // U+00A0 is the first character after that control range and must pass, as must a character of
  // four bytes, a quote and a backslash.
  cases.push_back({"U+00A0 and an emoji", {}, true});
  cases.back().steps.push_back(text("\xC2\xA0\xF0\x9F\x94\x91 \"\\"));
  // Key names are matched exactly: neither another case nor a synonym of "enter" is accepted.
  cases.push_back({"key Tab", {}, false});
  cases.back().steps.push_back(key("Tab"));
  cases.push_back({"key return", {}, false});
  cases.back().steps.push_back(key("return"));
  cases.push_back({"5,000 ms", {}, true});
  cases.back().steps.push_back(delay(5000));
  cases.push_back({"5,001 ms", {}, false});
  cases.back().steps.push_back(delay(5001));
  for (const Case& c : cases) {
    const Status s = validate(c.steps);
    EXPECT_EQ(s.ok(), c.ok) << c.what;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), "invalid_sequence") << c.what;
    }
  }
}

// --- Typing ------------------------------------------------------------------------------------------

using namespace std::chrono_literals;

// A desktop and a keyboard for perform: a clock that only sleeps move, and a log of what happened
// at which millisecond.
struct FakeDesk {
  std::chrono::milliseconds now{0};
  bool front = true;
  bool activation_works = true;
  std::optional<std::string> host;
  // Called before each type_text and press, to change the desktop between steps.
  std::function<void(int)> between;
  // Advances only while a between hook is set; the hook gets the number before the increment, so
  // the first text or key is 0.
  int typed_steps = 0;
  std::vector<std::string> log;
  std::optional<std::string> refuse;  // type_text or press of this text fails

  void note(const std::string& what) { log.push_back(std::to_string(now.count()) + " " + what); }

  // The closures hold a pointer to this object, which therefore has to outlive the typist and must
  // not be moved meanwhile.
  Typist typist() {
    Typist t;
    t.is_foreground = [this](const Handle& h) {
      EXPECT_EQ(h, (Handle{"Gedit", 7}));
      return front;
    };
    t.current_host = [this](const Handle&) { return host; };
    t.activate = [this](const Handle&) {
      note("activate");
      // With activation_works false the request is logged but the window stays behind, as when a
      // window manager ignores it.
      if (activation_works) front = true;
    };
    t.type_text = [this](std::string_view text) -> Status {
      // The hook runs once perform has already decided on this step, so a change made here can
      // only stop a later one.
      if (between) between(typed_steps++);
      // Logged before the refusal, so a refused text or key still appears in the log as attempted.
      note("text " + std::string(text));
      if (refuse == text) return Failure{"accessibility_required"};
      return success();
    };
    t.press = [this](std::string_view key) -> Status {
      if (between) between(typed_steps++);
      note("key " + std::string(key));
      if (refuse == key) return Failure{"accessibility_required"};
      return success();
    };
    // Time moves only here, so the stamps in the log are exactly the sums of the waits perform
    // asked for.
    t.sleep = [this](std::chrono::milliseconds ms) { now += ms; };
    return t;
  }
};

Target target(std::optional<std::string> site = std::nullopt) {
  Target t;
  // The same handle that is_foreground expects, so a mix-up of targets would fail there.
  t.handle = {"Gedit", 7};
  t.site = std::move(site);
  return t;
}

TEST(AutoTypePerform, WaitsAndStepsInOrder) {
  const std::vector<Step> steps = steps_of(
      R"([{"type":"text","value":"user"},{"type":"key","key":"tab"},{"type":"delay","ms":100},)"
      R"({"type":"text","value":"p\"a\\ss"},{"type":"key","key":"enter"}])");
  FakeDesk desk;
  ASSERT_TRUE(perform(target(), steps, desk.typist()).ok());
  // The first step comes after 450 ms, and every step is followed by 30 ms, the delay included:
  // the tab at 480 ends at 510, the delay of 100 at 610, and the next text starts at 640. The last
  // key at 670 gives the final 700.
  EXPECT_EQ(desk.log, (std::vector<std::string>{"450 text user", "480 key tab", "640 text p\"a\\ss", "670 key enter"}));
  EXPECT_EQ(desk.now, 700ms);

  FakeDesk behind;
  behind.front = false;
  ASSERT_TRUE(perform(target(), steps_of(R"([{"type":"key","key":"tab"}])"), behind.typist()).ok());
  // Bringing the window forward costs 250 ms more than the 450 ms of a window already in front.
  EXPECT_EQ(behind.log, (std::vector<std::string>{"0 activate", "700 key tab"}));

  FakeDesk stuck;
  stuck.front = false;
  stuck.activation_works = false;
  const Status s = perform(target(), steps_of(R"([{"type":"key","key":"tab"}])"), stuck.typist());
  EXPECT_EQ(s.error(), "target_changed");
  // One attempt to activate is made; when the window still is not in front, nothing is typed.
  EXPECT_EQ(stuck.log, (std::vector<std::string>{"0 activate"}));
}

TEST(AutoTypePerform, StopsAtTheFirstFault) {
  const char* kSteps = R"([{"type":"text","value":"user"},{"type":"key","key":"tab"},{"type":"text","value":"pw"}])";
  struct Case {
    const char* what;
    std::optional<std::string> site;
    std::optional<std::string> host;
    // Takes the desk as an argument because each case gets a fresh one inside the loop. A hook
    // acting on n == 1 changes the desktop during the tab, so the tab is still typed and "pw" is
    // not.
    std::function<void(FakeDesk&, int)> between;
    std::optional<std::string> refuse;
    const char* error;
    std::vector<std::string> typed;
  };
  const std::vector<Case> cases = {
      {"a site in front all along", "shop.a.b", "shop.a.b", nullptr, std::nullopt, nullptr,
       {"text user", "key tab", "text pw"}},
      {"another host before anything", "shop.a.b", "evil.a.b", nullptr, std::nullopt, "site_changed", {}},
      {"an unreadable host", "shop.a.b", std::nullopt, nullptr, std::nullopt, "site_changed", {}},
      {"the host changes between texts", "shop.a.b", "shop.a.b",
       [](FakeDesk& d, int n) { if (n == 1) d.host = "evil.a.b"; }, std::nullopt, "site_changed",
       {"text user", "key tab"}},
      {"hosts are not asked without a site", std::nullopt, "evil.a.b", nullptr, std::nullopt, nullptr,
       {"text user", "key tab", "text pw"}},
      {"another window comes to the front", std::nullopt, std::nullopt,
       [](FakeDesk& d, int n) { if (n == 1) d.front = false; }, std::nullopt, "target_changed",
       {"text user", "key tab"}},
      {"the keyboard refuses", std::nullopt, std::nullopt, nullptr, "tab", "accessibility_required",
       {"text user", "key tab"}},
  };
  for (const Case& c : cases) {
    FakeDesk desk;
    desk.host = c.host;
    desk.refuse = c.refuse;
    if (c.between) desk.between = [&desk, &c](int n) { c.between(desk, n); };
    const Status s = perform(target(c.site), steps_of(kSteps), desk.typist());
    // A null error marks a case that must run to its end.
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(s.ok()) << c.what;
    }
    std::vector<std::string> typed;
    // Drops the time stamp, so "450 text user" is compared as "text user"; the times have their
    // own test above.
    for (const std::string& line : desk.log) typed.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(typed, c.typed) << c.what;
  }
  FakeDesk desk;
  // An invalid list is refused before anything else happens: no activation, no key and no wait, so
  // the clock still stands at 0.
  EXPECT_EQ(perform(target(), steps_of(R"([{"type":"key","key":"Tab"}])"), desk.typist()).error(), "invalid_sequence");
  EXPECT_TRUE(desk.log.empty());
  EXPECT_EQ(desk.now, 0ms);
}

TEST(AutoTypeKeyboard, TextsGoOutLiterallyInRuns) {
  corvane::platform::RecordingInput sink;
  std::vector<std::chrono::milliseconds> pauses;
  // Records the pause instead of sleeping, so the number and length of the pauses can be checked.
  const auto sleep = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
  // 22 UTF-16 units: the emoji's pair would straddle the 20th unit, so the first run ends before it.
  const std::string text = "p\"a\\ss \xE2\x82\xAC 0123456789\xF0\x9F\x94\x91xy";
  ASSERT_TRUE(platform::type_text(sink, text, sleep).ok());
  std::u16string all;
  std::vector<std::size_t> runs;
  for (const auto& p : sink.posted()) {
    all += p.text;
    runs.push_back(p.text.size());
  }
  EXPECT_EQ(all, u"p\"a\\ss \u20AC 0123456789\U0001F511xy");
  // Nineteen units come before the emoji, whose pair would take the 20th and 21st. The first run
  // therefore stops at 19, and the second holds the pair and "xy". Cutting between the halves
  // would post two broken characters.
  EXPECT_EQ(runs, (std::vector<std::size_t>{19, 4}));
  // One pause between the two runs and none after the last.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2ms}));

  // Drops the text runs, so only what the two presses post is compared below.
  sink.clear();
  ASSERT_TRUE(platform::press(sink, "enter").ok());
  ASSERT_TRUE(platform::press(sink, "tab").ok());
  std::vector<corvane::platform::KeyPost> keys;
  for (const auto& p : sink.posted()) keys.push_back(p.key);
  // Each press posts its key twice, with the flag first true and then false, and the first key is
  // finished before the second begins.
  EXPECT_EQ(keys, (std::vector<corvane::platform::KeyPost>{{36, 28, true, 0}, {36, 28, false, 0}, {48, 15, true, 0},
                                                             {48, 15, false, 0}}));

  sink.set_ready(false);
  EXPECT_EQ(platform::type_text(sink, "x", sleep).error(), "accessibility_required");
  // Ready again, so the failure below can only come from the refused post and not from the
  // readiness check.
  sink.set_ready(true);
  sink.refuse_when([](const auto& p) { return p.kind == corvane::platform::RecordingInput::Posted::Kind::Key; });
  EXPECT_EQ(platform::press(sink, "tab").error(), "accessibility_required");
}

}  // namespace
}  // namespace corvane::autotype
