/*
 * Runs the watcher's loop on a fake clock and a fake tab tool, and checks how often it looks and
 * what it reports. A step first waits, which moves the clock, then reads the switches and the
 * front tab, asks the lists about its host and sends the outcome to the page, shield, toast and
 * open reports, which Rig collects. Lists and loop share one clock, so waits and the expiry of
 * threats agree. Most tests call step directly; the start-up test calls run, which adds the first
 * wait and goes on until a wait is stopped.
 */
#include "browser/browser_watcher.h"

#include <gtest/gtest.h>

#include "browser/url_hash.h"
#include "shield/shield.h"
#include "support/tab_tool.h"

namespace corvane::browser_watcher {
namespace {

namespace bw = browser_watch;
using test_support::TabTool;

// The toast details of a blocked site, by attribution, as the user reads them.
constexpr const char* kYouDetail =
    "You blocked this site in Corvane. To open it again, use Unblock on the Blocked page or Security \u203A My "
    "blocked sites.";
constexpr const char* kOrganizationDetail =
    "Your administrator blocks this site. To ask for it, use Request unblock on the Blocked page.";
constexpr const char* kCorvaneDetail =
    "Corvane knows this site is dangerous (phishing, scam or malware). If you're sure it's safe, use Request unblock "
    "on the Blocked page.";

// A watcher over a fake clock (each sleep moves it on), its own lists and the fake tab tool, with
// every report recorded.
struct Rig {
  TabTool tool;
  Clock::time_point now{};
  // The lists and the loop's functions all point back into this Rig, so it must not be copied or
  // moved once made.
  bw::Lists lists{[this] { return now; }};
  bool watch_on = true;
  bool block_dangerous = true;
  std::string klass = "Chromium";
  // Any value but 1 will do: pid 1 is what the tests use for our own window.
  std::uint32_t pid = 4242;
  std::vector<Clock::duration> sleeps;
  std::vector<json::Value> pages, shields, toasts;
  std::vector<std::string> opened;
  Loop loop;
  State state;

  Rig() {
    loop.watch_on = [this] { return watch_on; };
    loop.block_dangerous = [this] { return block_dangerous; };
    loop.now = [this] { return now; };
    // Returning true means that the wait ran its course; false would stop the loop. As this is the
    // only thing that moves the clock during a step, the times in the tests are exact.
    loop.waits.sleep = [this](Clock::duration d) {
      sleeps.push_back(d);
      now += d;
      return true;
    };
    // The desktop is built anew at each call, so a test can change klass or pid between steps and
    // the next pass sees it.
    loop.desktop = [this] { return tool.desktop(klass, pid); };
    loop.lists = &lists;
    loop.reports.page = [this](json::Value v) { pages.push_back(std::move(v)); };
    loop.reports.shield = [this](json::Value v) { shields.push_back(std::move(v)); };
    loop.reports.toast = [this](json::Value v) { toasts.push_back(std::move(v)); };
    loop.reports.open = [this](const std::string& u) { opened.push_back(u); };
  }
  void steps(int n) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the checks after it
    // still run.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(step(state, loop));
  }
  // Steps until the fake clock has moved on by `span`.
  void run_for(Clock::duration span) {
    // This ends only because each step sleeps and so moves the clock. The last wait may carry it
    // past the end.
    const Clock::time_point end = now + span;
    while (now < end) ASSERT_TRUE(step(state, loop));
  }
  // The tool logs one line for each script, so the line breaks give the number of scripts run.
  std::size_t scripts() const {
    const std::string log = tool.log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // Setting a block also turns blocking on. Many tests block "z.z", which none of their tabs show,
  // for that effect alone.
  void block(std::string host, std::string by = "you") { lists.set_blocks({{std::move(host), std::move(by)}}, true); }
};

TEST(BrowserWatcher, LooksAtNothingBeforeBlockingIsActive) {
  Rig rig;
  // The link check finds this address dangerous, as a later test confirms, so a look at the tab
  // would leave events behind.
  rig.tool.put("url", "http://192.168.1.1/");
  rig.run_for(60s);
  EXPECT_EQ(rig.tool.log(), "");
  EXPECT_TRUE(rig.pages.empty());
  EXPECT_EQ(std::count(rig.sleeps.begin(), rig.sleeps.end(), kPaused), static_cast<long>(rig.sleeps.size()));
  // Active but browserWatch off: still nothing.
  rig.block("z.z");
  rig.watch_on = false;
  rig.run_for(10s);
  EXPECT_EQ(rig.tool.log(), "");
}

TEST(BrowserWatcher, StartsAfterThreeSecondsAndRereadsItsSwitchesEveryThreeSecondsWhilePaused) {
  // Paused (blocking not active): the switches are read at 3 s, then every 3 s, until a wait is stopped.
  {
    Rig rig;
    const Clock::time_point start = rig.now;
    std::vector<Clock::duration> reads;
    rig.loop.watch_on = [&] {
      reads.push_back(rig.now - start);
      return rig.watch_on;
    };
    // The count is lowered before it is tested, so four waits succeed and the fifth is stopped.
    // The waits end at 3, 6, 9, 12 and 15 s, and the switches are read after the first four.
    int budget = 5;
    rig.loop.waits.sleep = [&](Clock::duration d) {
      rig.sleeps.push_back(d);
      rig.now += d;
      return --budget > 0;
    };
    run(rig.loop);
    EXPECT_EQ(reads, (std::vector<Clock::duration>{3s, 6s, 9s, 12s}));
    EXPECT_EQ(rig.now - start, 15s);  // the stopped wait ends the thread, with no further pass
  }
  // Active from the start: the first look at the front tab comes after the 3 s start and a 1 s wait.
  {
    Rig rig;
    rig.block("z.z");
    rig.tool.put("url", "https://a.b/");
    const Clock::time_point start = rig.now;
    std::vector<Clock::duration> looks;
    rig.loop.desktop = [&] {
      looks.push_back(rig.now - start);
      return rig.tool.desktop(rig.klass, rig.pid);
    };
    // Here the count is tested before it is lowered, so two waits succeed, 3 s and 1 s, and the
    // third is stopped. That leaves one look, at 4 s.
    int budget = 2;
    rig.loop.waits.sleep = [&](Clock::duration d) {
      rig.now += d;
      return budget-- > 0;
    };
    run(rig.loop);
    EXPECT_EQ(looks, std::vector<Clock::duration>{4s});
    EXPECT_EQ(rig.pages.size(), 1u);
  }
}

TEST(BrowserWatcher, ASiteOnceAndTheFastPollingAfterAChange) {
  Rig rig;
  rig.block("z.z");
  rig.tool.put("url", "https://www.a.b/x?q=1");
  rig.steps(1);
  ASSERT_EQ(rig.pages.size(), 1u);
  const json::Value want = {{"app", "chromium"},
                            {"hashes", url_hash::hashes("https://www.a.b/x?q=1")},
                            {"host", "www.a.b"},
                            {"reasons", json::Value::array()},
                            {"verdict", "ok"}};
  EXPECT_EQ(rig.pages[0], want);
  // The wanted value comes from the same hash function, so two empty lists would compare equal
  // above; this rules that out.
  EXPECT_FALSE(rig.pages[0]["hashes"].empty());
  EXPECT_TRUE(rig.shields.empty());
  EXPECT_TRUE(rig.toasts.empty());

  // Another tab of the same host: nothing new. 0.4 s passes for the 2 s after the change, then 1 s.
  rig.tool.put("url", "https://www.a.b/other");
  rig.sleeps.clear();
  rig.run_for(5s);
  EXPECT_EQ(rig.pages.size(), 1u);
  ASSERT_GE(rig.sleeps.size(), 6u);
  // Five waits of 0.4 s fill the 2 s after the change, so the sixth is the first slow one.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rig.sleeps[i], kFast) << i;
  EXPECT_EQ(rig.sleeps[5], kSlow);

  // Another host and back: one event at each change.
  rig.tool.put("url", "https://c.d/");
  // One step is enough to notice the new host; the other two show that it isn't reported again.
  rig.steps(3);
  rig.tool.put("url", "https://www.a.b/");
  rig.steps(3);
  ASSERT_EQ(rig.pages.size(), 3u);
  EXPECT_EQ(rig.pages[1]["host"], "c.d");
  EXPECT_EQ(rig.pages[2]["host"], "www.a.b");
}

TEST(BrowserWatcher, OwnWindowAndOtherProgramsRaiseNothingAndLeavingPollsFastForTenSeconds) {
  Rig rig;
  rig.block("z.z");
  rig.tool.put("url", "https://a.b/");
  rig.run_for(4s);  // past the 2 s of fast polling after the change
  ASSERT_EQ(rig.pages.size(), 1u);
  rig.pid = 1;  // our own window
  rig.sleeps.clear();
  // The waits add up exactly: 1 s, then 25 of 0.4 s make 11 s, and one more of 1 s reaches 12 s,
  // 27 in all.
  rig.run_for(12s);
  EXPECT_EQ(rig.pages.size(), 1u);
  // The first wait was still 1 s; the site left then, and 10 s of 0.4 s waits follow.
  ASSERT_GE(rig.sleeps.size(), 27u);
  EXPECT_EQ(rig.sleeps[0], kSlow);
  for (std::size_t i = 1; i <= 25; ++i) EXPECT_EQ(rig.sleeps[i], kFast) << i;
  EXPECT_EQ(rig.sleeps.back(), kSlow);

  rig.pid = 4242;
  rig.klass = "XTerm";  // not scriptable: no address, so no site
  // Earlier passes have left scripts in the log, so the count is compared before and after instead
  // of expecting an empty log.
  const std::size_t before = rig.scripts();
  rig.run_for(5s);
  EXPECT_EQ(rig.pages.size(), 1u);
  EXPECT_EQ(rig.scripts(), before);
}

TEST(BrowserWatcher, ABlockedTabIsRedirectedOnceThenTheBlockedPageIsASite) {
  Rig rig;
  rig.block("a.b", "you");
  rig.tool.put("url", "https://x.a.b/");
  rig.steps(1);
  EXPECT_NE(rig.tool.log().find("tell application id \"Chromium\" to set URL of active tab of front window to "
                                "\"https://corvane.example/blocked/#site=x.a.b&by=you&from=desktop&app=chromium\"\n"),
            std::string::npos);
  ASSERT_EQ(rig.pages.size(), 1u);
  // Comparing the text also pins what is left out: a blocked page carries no hashes, unlike a
  // plain one. "closed" is true for a redirect as well, and "shown" tells it from a tab that was
  // really closed.
  EXPECT_EQ(rig.pages[0].dump(),
            R"({"app":"chromium","blockedBy":"you","closed":true,"host":"x.a.b","reasons":[],"shown":true,)"
            R"("verdict":"dangerous"})");
  ASSERT_EQ(rig.shields.size(), 1u);
  EXPECT_EQ(rig.shields[0]["blocked"], true);
  EXPECT_EQ(rig.shields[0]["finding"]["kind"], "blocked_site");
  EXPECT_EQ(rig.shields[0]["finding"]["label"], "Blocked site closed");
  EXPECT_EQ(rig.shields[0]["finding"]["severity"], "high");
  EXPECT_EQ(rig.shields[0]["finding"]["preview"], "x.a.b");
  EXPECT_FALSE(rig.shields[0]["finding"].contains("link"));
  ASSERT_EQ(rig.toasts.size(), 1u);
  EXPECT_EQ(rig.toasts[0], (json::Value{{"level", "dangerous"},
                                        {"title", "Blocked x.a.b"},
                                        {"detail", kYouDetail},
                                        {"site", "x.a.b"}}));
  EXPECT_TRUE(rig.opened.empty());

  // The next pass finds the blocked page in front: one plain site event, and it stays at that.
  rig.steps(5);
  ASSERT_EQ(rig.pages.size(), 2u);
  EXPECT_EQ(rig.pages[1]["host"], "corvane.example");
  EXPECT_EQ(rig.pages[1]["verdict"], "ok");
  EXPECT_EQ(rig.tool.log().find(" to close "), std::string::npos);
}

TEST(BrowserWatcher, AClosedTabOpensTheBlockedPageInTheDefaultBrowser) {
  Rig rig;
  // The block list is empty but blocking is on, so the block comes from the allow-only set alone
  // and is put down to the organization.
  rig.lists.set_blocks({}, true);
  rig.lists.set_allow_only(std::vector<std::string>{"ok.org"});
  rig.tool.put("url", "https://x.a.b/");
  // When the redirect fails the tab is closed instead. The user would then see no explanation, so
  // the page is opened through the open report.
  rig.tool.put("navigate-fails");
  rig.steps(1);
  ASSERT_EQ(rig.pages.size(), 1u);
  EXPECT_EQ(rig.pages[0]["blockedBy"], "organization");
  EXPECT_EQ(rig.pages[0]["closed"], true);
  EXPECT_EQ(rig.pages[0]["shown"], false);
  EXPECT_EQ(rig.opened,
            std::vector<std::string>{"https://corvane.example/blocked/#site=x.a.b&by=organization&from=desktop&app=chromium"});
  EXPECT_EQ(rig.toasts.at(0)["detail"], kOrganizationDetail);
}

TEST(BrowserWatcher, AnUntouchedTabIsReportedEachPassAndNoticedEveryThirtySeconds) {
  Rig rig;
  rig.block("a.b");
  rig.tool.put("url", "https://a.b/");
  rig.tool.put("navigate-fails");
  rig.tool.put("close-fails");
  // The first look comes after a 1 s wait, so notices 30 s apart fall at 1, 31 and 61 s on the
  // clock, and the third needs the full 61 s. The remaining 60 s hold 150 waits of 0.4 s, which
  // gives 151 passes.
  rig.run_for(61s);
  // Each pass is a host change: 0.4 s apart, a page event every time.
  EXPECT_GE(rig.pages.size(), 150u);
  // The first wait is left out: it came before any change and is a slow one.
  EXPECT_TRUE(std::all_of(rig.sleeps.begin() + 1, rig.sleeps.end(), [](auto d) { return d == kFast; }));
  EXPECT_EQ(rig.pages.back()["closed"], false);
  EXPECT_EQ(rig.shields.size(), 3u);  // at 0 s, 30 s and 60 s
  ASSERT_EQ(rig.toasts.size(), 3u);
  EXPECT_EQ(rig.toasts[0]["title"], "a.b is blocked");
  EXPECT_EQ(rig.shields[0]["finding"]["label"], "Blocked site open");
  EXPECT_EQ(rig.shields[0]["blocked"], false);
}

TEST(BrowserWatcher, ADangerousSiteIsNoticedOncePerTenMinutes) {
  Rig rig;
  rig.block("z.z");
  const std::string url = "http://192.168.1.1/";
  const std::optional<shield::LinkReport> report = shield::check_link(url);
  // The expectations below rest on this address being judged dangerous, so the test stops here if
  // the link check changes its mind.
  ASSERT_TRUE(report && report->verdict == "dangerous");
  rig.tool.put("url", url);
  rig.steps(1);
  ASSERT_EQ(rig.pages.size(), 1u);
  EXPECT_EQ(rig.pages[0]["verdict"], "dangerous");
  EXPECT_EQ(rig.pages[0]["reasons"], json::Value(report->reasons));
  ASSERT_EQ(rig.shields.size(), 1u);
  EXPECT_EQ(rig.shields[0]["finding"]["kind"], "dangerous_site");
  EXPECT_EQ(rig.shields[0]["finding"]["label"], "Dangerous site open");
  EXPECT_EQ(rig.shields[0]["finding"]["link"], shield::to_value(*report));
  EXPECT_EQ(rig.shields[0]["blocked"], false);
  ASSERT_EQ(rig.toasts.size(), 1u);
  EXPECT_EQ(rig.toasts[0]["title"], "This site looks dangerous");
  EXPECT_EQ(rig.toasts[0]["detail"],
            report->reasons.front() +
                ". Don't enter passwords or payment details there. If it's a scam, report it in Corvane \u203A Security.");
  EXPECT_EQ(rig.tool.log().find("set URL"), std::string::npos);  // never closed on the link check alone

  // Another host, then the dangerous one again: right away, or with the clock at `at` when the tab is
  // examined.
  const Clock::time_point noticed = rig.now;
  // Going to c.d first is needed because a host is examined only when it changes. Each call
  // therefore adds two page events, taking the count from 1 to 3, 5 and 7.
  const auto revisit = [&](std::optional<Clock::time_point> at = std::nullopt) {
    rig.tool.put("url", "https://c.d/");
    rig.steps(1);
    rig.tool.put("url", url);
    const auto sleep = rig.loop.waits.sleep;
    if (at) {
      ASSERT_GT(*at, rig.now);
      // The usual sleep would add its own length to the clock. This one sets the time outright, so
      // the tab is examined at exactly 599 s or 600 s after the notice.
      rig.loop.waits.sleep = [&](Clock::duration) {
        rig.now = *at;
        return true;
      };
    }
    rig.steps(1);
    rig.loop.waits.sleep = sleep;
  };
  revisit();
  EXPECT_EQ(rig.pages.size(), 3u);
  EXPECT_EQ(rig.toasts.size(), 1u);
  // One second short of ten minutes the visit is still reported as a page, but with no toast or
  // shield event. The time runs from the last notice, so the visits in between don't put off the
  // next one at 600 s.
  revisit(noticed + 599s);
  ASSERT_EQ(rig.now, noticed + 599s);
  EXPECT_EQ(rig.pages.size(), 5u);
  EXPECT_EQ(rig.toasts.size(), 1u);
  EXPECT_EQ(rig.shields.size(), 1u);
  revisit(noticed + 600s);
  ASSERT_EQ(rig.now, noticed + 600s);
  EXPECT_EQ(rig.pages.size(), 7u);
  EXPECT_EQ(rig.toasts.size(), 2u);
  EXPECT_EQ(rig.shields.size(), 2u);
}

TEST(BrowserWatcher, AThreatIsClosedAgainOnlyWithBlockDangerousSites) {
  Rig rig;
  rig.block("z.z");
  rig.lists.remember_threat("shop.a.b");
  rig.tool.put("url", "https://shop.a.b/");
  // The threat is remembered and blocking is active, but with this switch off the tab gets only a
  // plain page event.
  rig.block_dangerous = false;
  rig.steps(1);
  ASSERT_EQ(rig.pages.size(), 1u);
  EXPECT_FALSE(rig.pages[0].contains("blockedBy"));
  EXPECT_EQ(rig.tool.log().find("set URL"), std::string::npos);

  rig.block_dangerous = true;
  // Turning the switch on doesn't re-examine a host already seen, so the tab goes elsewhere and
  // comes back. That makes three page events, the last of them blocked.
  rig.tool.put("url", "https://c.d/");
  rig.steps(1);
  rig.tool.put("url", "https://shop.a.b/");
  rig.steps(1);
  ASSERT_EQ(rig.pages.size(), 3u);
  EXPECT_EQ(rig.pages[2]["blockedBy"], "corvane");
  EXPECT_EQ(rig.toasts.at(0)["detail"], kCorvaneDetail);
  EXPECT_NE(rig.tool.log().find("#site=shop.a.b&by=corvane&from=desktop"), std::string::npos);

  // The memory of a threat lasts 1800 s, and the lists read this same clock.
  rig.now += 1800s;  // forgotten
  // The redirect left the fake tab on the Blocked page, so the shop's address has to be put back.
  rig.tool.put("url", "https://shop.a.b/");
  rig.steps(2);
  EXPECT_FALSE(rig.pages.back().contains("blockedBy"));
}

TEST(BrowserWatcher, ABlockOfTheBlockedPageHostNeverRedirects) {
  Rig rig;
  // The block names the very host that redirects lead to. If it took effect, the watcher would
  // keep sending the page to itself; instead ten seconds of passes give a single plain event.
  rig.block("corvane.example", "organization");
  rig.tool.put("url", "https://corvane.example/blocked/#site=x");
  rig.run_for(10s);
  EXPECT_EQ(rig.tool.log().find("set URL"), std::string::npos);
  EXPECT_EQ(rig.tool.log().find(" to close "), std::string::npos);
  ASSERT_EQ(rig.pages.size(), 1u);
  EXPECT_FALSE(rig.pages[0].contains("blockedBy"));
}

}  // namespace
}  // namespace corvane::browser_watcher
