/*
 * Feeds the watcher made-up extension and program lists and compares the events and toasts it
 * reports. Most tests call one pass at a time through a fixture whose clock moves 60 s per pass,
 * while the state kept between passes holds what the watcher already knows. Extensions are read
 * when the stamp changes and programs when 900 s have gone by, so each test must change the stamp
 * or make enough passes before it expects a result. The last test runs the whole loop with a
 * sleeper that moves the clock and finally ends it.
 */
#include "watch/system_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::system_watch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

// The profile comes last, so a test that needs a second profile has to spell out the source and
// the default flag too.
extensions::BrowserExtension ext(std::string browser, std::string id, std::string name, std::string source = "store",
                                 bool default_install = false, std::string profile = "Default") {
  extensions::BrowserExtension e;
  e.browser = std::move(browser);
  e.profile = std::move(profile);
  e.id = std::move(id);
  e.name = std::move(name);
  e.source = std::move(source);
  e.defaultInstall = default_install;
  return e;
}

std::vector<endpoint::Program> programs_named(const std::vector<std::string>& names) {
  std::vector<endpoint::Program> out;
  for (const auto& n : names) out.push_back({n, "", n + ".id"});
  return out;
}

// Adding 100 keeps the numbers at three digits, so byte order and number order agree: prefix "New
// " from 0, count 20, gives "New 100" to "New 119". Tests compare this list directly with the
// sorted names in an event.
std::vector<std::string> numbered(const std::string& prefix, int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(prefix + std::to_string(100 + i));
  return out;
}

// The inventories the watcher sees, changed by each test between passes, and what it reported.
struct Fixture {
  // Starts at 1 because a fresh state holds 0: the very first pass must see a difference and read
  // the extensions.
  std::uint64_t stamp = 1;
  std::vector<extensions::BrowserExtension> extensions;
  // Not empty by default, since the watcher takes an empty program list for a failing source and
  // not for a real inventory.
  std::vector<std::string> programs = {"Base Program"};
  int extension_runs = 0;
  int program_runs = 0;
  std::vector<json> events;
  std::vector<json> toasts;
  State state;
  Clock::time_point now{};

  // The callbacks capture this and read the fields when they are called, so a test can change a
  // list between passes without building anything again. The counters tell a pass that read a list
  // from one that skipped it.
  Inventories inventories() {
    Inventories i;
    i.stamp = [this] { return stamp; };
    i.extensions = [this] {
      ++extension_runs;
      return extensions;
    };
    i.programs = [this] {
      ++program_runs;
      return programs_named(programs);
    };
    return i;
  }
  // The order matters: the first callback receives events, the second toasts.
  Reports reports() {
    return {[this](json d) { events.push_back(std::move(d)); }, [this](json t) { toasts.push_back(std::move(t)); }};
  }
  // One pass 60 s after the previous one.
  void pass(bool on = true) {
    // The clock moves before the pass, so the first pass runs at 60 s and the program interval is
    // counted from there.
    now += 60s;
    system_watch::pass(state, on, now, inventories(), reports());
  }
  // A pass after the extensions changed (the browsers wrote their files).
  void pass_with(std::vector<extensions::BrowserExtension> list) {
    extensions = std::move(list);
    // Without a new stamp the pass would not read the changed list at all.
    ++stamp;
    pass();
  }
};

TEST(SystemWatch, FirstPassTakesBothBaselinesAndReportsNothing) {
  Fixture f;
  // The unpacked extension would give a suspicious toast on a later pass; in the first one it is
  // simply known.
  f.extensions = {ext("chrome", "a", "A"), ext("edge", "b", "B", "unpacked")};
  f.programs = numbered("P", 0, 30);
  f.pass();
  EXPECT_EQ(f.extension_runs, 1);
  EXPECT_EQ(f.program_runs, 1);
  EXPECT_THAT(f.events, IsEmpty());
  EXPECT_THAT(f.toasts, IsEmpty());
}

TEST(SystemWatch, ReportsANewExtensionOncePerBrowserAndKey) {
  Fixture f;
  f.extensions = {ext("chrome", "known", "Known")};
  f.pass();
  // The known id installed in a second profile, a new one in two profiles, a default install.
  f.pass_with({ext("chrome", "known", "Known"), ext("chrome", "known", "Known", "store", false, "Profile 1"),
               ext("chrome", "fresh", "Fresh"), ext("chrome", "fresh", "Fresh", "store", false, "Profile 1"),
               ext("chrome", "builtin", "Built In", "other", true)});
  // Five entries shrink to one: a known id stays known in another profile, the two profiles of the
  // new id count once, and the default install is left out.
  ASSERT_EQ(f.events.size(), 1u);
  // The JSON library sorts object members by name, which makes this exact text stable. Neither the
  // id nor the profile is part of the event.
  EXPECT_EQ(f.events[0].dump(), R"({"added":[{"browser":"chrome","name":"Fresh","source":"store"}],"kind":"extension"})");
  ASSERT_EQ(f.toasts.size(), 1u);
  EXPECT_EQ(f.toasts[0].dump(),
            json({{"level", "info"},
                  {"title", "New extension in Google Chrome: Fresh"},
                  {"detail", kCheckingText},
                  {"site", ""},
                  {"toast", true}})
                .dump());

  // The default install entered the baseline: it is not reported later either.
  f.pass_with({ext("chrome", "known", "Known"), ext("chrome", "fresh", "Fresh"),
               ext("chrome", "builtin", "Built In", "other", false)});
  // The built-in extension came back with its default flag cleared, so only the baseline can have
  // kept it quiet.
  EXPECT_EQ(f.events.size(), 1u);

  // The same id in another browser is another extension: two at once give the count title.
  f.pass_with({ext("chrome", "known", "Known"), ext("chrome", "fresh", "Fresh"), ext("edge", "fresh", "Fresh"),
               ext("brave", "fresh", "Fresh", "policy")});
  ASSERT_EQ(f.events.size(), 2u);
  // The Chrome copy was already known, which leaves the Edge and Brave ones.
  EXPECT_EQ(f.events[1]["added"].size(), 2u);
  EXPECT_EQ(f.toasts[1]["title"], "2 new browser extensions");
  // Store and policy sources both count as ordinary, so the pair stays at info.
  EXPECT_EQ(f.toasts[1]["level"], "info");
}

// Store and policy installs give info, the other sources used here give suspicious. One suspicious
// extension raises the level of the whole toast, as the last case shows with a store and an
// unpacked one together.
TEST(SystemWatch, ChoosesToastLevelAndTextBySource) {
  struct Case {
    std::vector<extensions::BrowserExtension> added;
    std::string level;
    std::string title;
  } cases[] = {
      {{ext("chrome", "x", "Store One")}, "info", "New extension in Google Chrome: Store One"},
      {{ext("edge", "x", "Policy One", "policy")}, "info", "New extension in Microsoft Edge: Policy One"},
      {{ext("firefox", "x", "Fx", "unpacked")}, "suspicious", "New extension in Firefox: Fx"},
      {{ext("chromium", "x", "Ext", "external")}, "suspicious", "New extension in Chromium: Ext"},
      {{ext("vivaldi", "x", "V", "other")}, "suspicious", "New extension in Vivaldi: V"},
      {{ext("opera", "x", "O")}, "info", "New extension in Opera: O"},
      {{ext("brave", "x", "B")}, "info", "New extension in Brave: B"},
      {{ext("chrome", "x", "S"), ext("chrome", "y", "U", "unpacked")}, "suspicious", "2 new browser extensions"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.extensions = {};
    // This pass takes an empty list as the baseline, so everything added afterwards is new.
    f.pass();
    f.pass_with(c.added);
    ASSERT_EQ(f.toasts.size(), 1u) << c.title;
    EXPECT_EQ(f.toasts[0]["level"], c.level) << c.title;
    EXPECT_EQ(f.toasts[0]["title"], c.title);
    // The detail text goes with the level, whatever the title says.
    EXPECT_EQ(f.toasts[0]["detail"], c.level == "info" ? kCheckingText : kOutsideStoreText) << c.title;
  }
}

TEST(SystemWatch, RunsTheExtensionInventoryOnlyWhenTheStampChanges) {
  Fixture f;
  f.pass();
  // Changed without a new stamp, so the watcher has no sign of it yet.
  f.extensions = {ext("chrome", "new", "New")};
  for (int i = 0; i < 100; ++i) f.pass();  // the files did not change: no inventory, hours long
  EXPECT_EQ(f.extension_runs, 1);
  // The program list was read again several times during these 6000 s, but it still holds the same
  // single name.
  EXPECT_THAT(f.events, IsEmpty());
  ++f.stamp;
  f.pass();
  EXPECT_EQ(f.extension_runs, 2);
  EXPECT_EQ(f.events.size(), 1u);
}

// An empty extension list is believed and replaces the baseline, unlike an empty program list,
// which is ignored.
TEST(SystemWatch, AnEmptyExtensionInventoryEmptiesTheBaseline) {
  Fixture f;
  f.extensions = {ext("chrome", "a", "A")};
  f.pass();
  f.pass_with({});
  f.pass_with({ext("chrome", "a", "A")});  // seen again after it was gone: new again
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0]["added"][0]["name"], "A");
}

// The program list is read at 60 s and then every 15 passes: at 960, 1860, 2760, 3660 and 4560 s.
// Each block below sets the list first and then makes the passes that lead to the next reading.
TEST(SystemWatch, ReportsOneToTwentyNewProgramsEveryNineHundredSeconds) {
  Fixture f;
  f.programs = numbered("Base", 0, 3);
  f.pass();
  EXPECT_EQ(f.program_runs, 1);

  auto twenty = numbered("Base", 0, 3);
  // Twenty is the largest number of new names that is still reported.
  for (auto& n : numbered("New ", 0, 20)) twenty.push_back(n);
  f.programs = twenty;
  for (int i = 0; i < 14; ++i) f.pass();  // 840 s after the first inventory
  EXPECT_EQ(f.program_runs, 1);
  // Exactly 900 s is enough; the interval does not have to be exceeded.
  f.pass();  // 900 s
  EXPECT_EQ(f.program_runs, 2);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0]["kind"], "program");
  EXPECT_EQ(f.events[0]["added"], json(numbered("New ", 0, 20)));
  EXPECT_EQ(f.toasts[0], json({{"level", "info"},
                               {"title", "20 new programs installed"},
                               {"detail", kCheckingText},
                               {"site", ""},
                               {"toast", true}}));

  // 21 at once: nothing reported, all taken into the baseline.
  auto more = twenty;
  // One name over the limit.
  for (auto& n : numbered("Later ", 0, 21)) more.push_back(n);
  f.programs = more;
  for (int i = 0; i < 15; ++i) f.pass();
  EXPECT_EQ(f.program_runs, 3);
  EXPECT_EQ(f.events.size(), 1u);

  // An empty inventory (a failing source) keeps the baseline: only the really new name is told.
  f.programs = {};
  for (int i = 0; i < 15; ++i) f.pass();
  EXPECT_EQ(f.program_runs, 4);
  // Added in reverse order, so the event below also shows the sorting.
  more.push_back("Zed");
  more.push_back("Alpha");
  more.erase(more.begin());  // one removed: never reported
  f.programs = more;
  for (int i = 0; i < 15; ++i) f.pass();
  // Had the empty list replaced the baseline, all 45 names would now be new, which is over the
  // limit, and no second event would come.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1].dump(), R"({"added":["Alpha","Zed"],"kind":"program"})");
  EXPECT_EQ(f.toasts[1]["title"], "2 new programs installed");

  f.programs.push_back("Solo");
  for (int i = 0; i < 15; ++i) f.pass();
  ASSERT_EQ(f.toasts.size(), 3u);
  // A single program is named in the title; two or more give a count.
  EXPECT_EQ(f.toasts[2]["title"], "New program installed: Solo");
}

TEST(SystemWatch, SortsNewProgramNamesByBytes) {
  Fixture f;
  f.programs = {"Base"};
  f.pass();
  // By bytes, capitals (A is 0x41) come before small letters (b is 0x62), and the accented name
  // comes last because its UTF-8 form begins with 0xC3.
  f.programs = {"Base", "b", "B", "Ab", "A", "\u00c9t\u00e9"};
  for (int i = 0; i < 15; ++i) f.pass();
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0]["added"], json({"A", "Ab", "B", "b", "\u00c9t\u00e9"}));
}

TEST(SystemWatch, SwitchingOffAndOnDropsBothBaselines) {
  Fixture f;
  f.extensions = {ext("chrome", "a", "A")};
  f.programs = {"One"};
  f.pass();
  // A pass while switched off forgets both baselines, not just the one that would be due.
  f.pass(false);
  // Added while off.
  f.extensions = {ext("chrome", "a", "A"), ext("chrome", "b", "B")};
  f.programs = {"One", "Two"};
  const int runs = f.extension_runs;
  f.pass(false);
  EXPECT_EQ(f.extension_runs, runs);  // off: nothing is read
  f.pass();  // a new period: its first inventories only take baselines
  EXPECT_THAT(f.events, IsEmpty());
  EXPECT_EQ(f.extension_runs, runs + 1);  // the stamp is compared with the fresh 0 again
  // Only 180 s passed since the first reading, so the interval was reset together with the
  // baseline.
  EXPECT_EQ(f.program_runs, 2);
  f.pass_with({ext("chrome", "a", "A"), ext("chrome", "b", "B"), ext("chrome", "c", "C")});
  ASSERT_EQ(f.events.size(), 1u);
  // B was added while the watcher was off and went silently into the new baseline.
  EXPECT_EQ(f.events[0]["added"][0]["name"], "C");
}

TEST(SystemWatch, LoopWaitsFortyFiveSecondsThenPassesEverySixtyAndSurvivesFailures) {
  std::vector<Clock::duration> sleeps;
  Clock::time_point now{};
  int passes = 0;
  std::vector<json> events;
  Loop loop;
  loop.watch_on = [] { return true; };
  loop.now = [&] { return now; };
  // The loop knows time only through these callbacks, so sleeping must move the clock or the
  // program interval would never pass. Returning false makes run return.
  loop.waits.sleep = [&](Clock::duration d) {
    sleeps.push_back(d);
    now += d;
    return sleeps.size() < 18;  // the 18th wait is stopped
  };
  loop.inventories.stamp = [&] {
    ++passes;
    // Counted before the throw, so the failed pass is part of the 17.
    if (passes == 2) throw std::runtime_error("unreadable");
    // A different stamp each time makes the extensions due in every pass that gets this far.
    return static_cast<std::uint64_t>(passes);
  };
  int program_runs = 0;
  loop.inventories.extensions = [] { return std::vector<extensions::BrowserExtension>{}; };
  loop.inventories.programs = [&] {
    ++program_runs;
    // Each reading returns one new name: P1 becomes the baseline and P2 is reported.
    return programs_named({"P" + std::to_string(program_runs)});
  };
  loop.reports = {[&](json d) { events.push_back(std::move(d)); }, [](json) {}};
  run(loop);
  ASSERT_EQ(sleeps.size(), 18u);
  EXPECT_EQ(sleeps[0], kPlan.first);
  for (std::size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], kPlan.every);
  EXPECT_EQ(passes, 17);  // the failed pass did not stop the loop
  // Passes at 45 s, 105 s, ... 1005 s: the program inventory at 45 s and at 945 s (900 s later).
  EXPECT_EQ(program_runs, 2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"added":["P2"],"kind":"program"})");
}

}  // namespace
}  // namespace corvane::system_watch
