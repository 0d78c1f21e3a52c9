/*
 * Drives the watcher's pass and its loop with made-up process lists, notes, networks and time, and
 * checks which events and notices come out. A fixture holds the inputs, and the pass compares them
 * with the state and the sharing flag that it left behind, so most results depend on the order of
 * passes. Events are raised on a change and not on each pass. The loop tests replace the waits as
 * well and end the loop by returning false from a sleep, so nothing here waits in real time.
 */
#include "watch/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::environment {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// The defaults describe a password that is already masked, so a test names only where the note is.
sticky::NoteFinding note(std::string source, std::string location, std::uint64_t line, std::string context,
                         std::string kind = "note_password", std::string label = "Password written in a note",
                         std::string preview = "MyNe\u2026 (13 characters)") {
  return {std::move(source), std::move(location), std::move(kind), std::move(label), std::move(preview), line,
          std::move(context)};
}

// What the watcher sees, changed by each test between passes, and what it reported.
struct Fixture {
  settings::Settings settings;
  std::vector<std::string> processes;
  sticky::StickyReport notes;
  // Left at its default, this stands for a check that failed.
  wifi::WifiStatus network;
  // Counted so that a test can prove a source was not asked, which the reports alone wouldn't
  // show.
  int process_runs = 0, notes_runs = 0, wifi_runs = 0;
  std::vector<json::Value> shares, shields;
  std::vector<std::string> alerts, warnings;  // "<title>|<detail>"
  std::atomic<bool> sharing{false};
  // Carried from pass to pass; a new fixture is needed to start without any memory.
  State state;
  // Starts at zero and moves only when a test moves it.
  Clock::time_point now{};

  // Keeps network checks out of the tests that are about sharing and notes.
  Fixture() { settings.wifiCheck = false; }

  Sources sources() {
    // The callbacks read the fixture when they are called, so a test can change a field between
    // two passes. They hold its address, so it must stay in place while they are in use.
    return {[this] {
              ++process_runs;
              return processes;
            },
            [this] {
              ++notes_runs;
              return notes;
            },
            [this] {
              ++wifi_runs;
              return network;
            }};
  }
  Reports reports() {
    // The share event is separate; the inner group holds the shield event, the alert and the
    // warning, in that order.
    return {[this](json::Value d) { shares.push_back(std::move(d)); },
            {[this](json::Value d) { shields.push_back(std::move(d)); },
             [this](std::string t, std::string d) { alerts.push_back(t + "|" + d); },
             [this](std::string t, std::string d) { warnings.push_back(t + "|" + d); }}};
  }
  // One pass at the current instant, then the clock moves on by `step`.
  void run_pass(Clock::duration step = kInterval) {
    pass(state, settings, sharing, now, sources(), reports());
    // The clock moves after the pass, so with the usual step the first pass is at 0 s, the second
    // at 12 s and the third at 24 s.
    now += step;
  }
};

TEST(EnvironmentPass, AnnouncesSharingWhenItStartsAndStops) {
  Fixture f;
  // Two names here start with "obs", yet one reason is expected, with the spelling of the first:
  // "OBS Studio (OBS.exe)". Upper case and the ending don't prevent the match.
  f.processes = {"bash", "OBS.exe", "obs64", "Xorg"};
  f.run_pass();
  f.run_pass();  // still sharing: nothing new
  EXPECT_TRUE(f.sharing.load());
  f.processes = {"bash"};
  f.run_pass();
  f.run_pass();
  EXPECT_FALSE(f.sharing.load());
  ASSERT_EQ(f.shares.size(), 2u);
  // The text contains a closing bracket followed by a quote, which would end a plain raw string;
  // the j in the delimiter prevents that.
  EXPECT_EQ(json::compact(f.shares[0]), R"j({"reasons":["OBS Studio (OBS.exe)"],"sharing":true})j");
  EXPECT_EQ(json::compact(f.shares[1]), R"({"reasons":[],"sharing":false})");
  // The processes are listed in each of the four passes, though only two of them had something to
  // announce.
  EXPECT_EQ(f.process_runs, 4);
  EXPECT_THAT(f.shields, IsEmpty());
}

TEST(EnvironmentPass, AFailedProcessListingEndsSharing) {
  Fixture f;
  // Set directly, with a state that has seen no pass, so the stop has to be noticed from the flag
  // itself.
  f.sharing = true;  // a pass before found a recorder
  f.processes = {};  // the listing failed
  f.run_pass();
  ASSERT_EQ(f.shares.size(), 1u);
  EXPECT_EQ(json::compact(f.shares[0]), R"({"reasons":[],"sharing":false})");
}

TEST(EnvironmentPass, LooksAtTheNotesOnlyWhenSharingStarts) {
  Fixture f;
  f.notes.findings = {note("Desktop note", "notes.txt", 2, "")};
  f.notes.findings[0].kind = "card_number";
  f.notes.findings[0].label = "Payment card number";
  f.notes.findings[0].preview = "\u2022\u2022\u2022\u2022 1111";
  f.notes.sharing = f.notes.exposed = true;
  f.processes = {"simplescreenrecorder"};
  f.run_pass();
  f.run_pass();
  // Sharing was already on in the second pass, so the notes were not read again.
  EXPECT_EQ(f.notes_runs, 1);
  ASSERT_EQ(f.shields.size(), 1u);
  EXPECT_EQ(json::compact(f.shields[0]),
            R"({"appRunning":false,"count":1,"finding":{"category":"sticky","digest":"","kind":"sticky_note_exposed",)"
            R"("label":"Passwords in notes while sharing","preview":"1 password in notes.txt (e.g. notes.txt line 2: )"
            R"j(Payment card number (•••• 1111))","severity":"high"},"notes":[{"context":"","kind":"card_number",)j"
            R"("label":"Payment card number","line":2,"location":"notes.txt","preview":"•••• 1111",)"
            R"("source":"Desktop note"}]})");
  EXPECT_THAT(f.alerts,
              ElementsAre("Passwords in your notes could be seen|Notes may be visible while your screen is shared "
                          "(SimpleScreenRecorder (simplescreenrecorder)). Found 1 password in notes.txt, for example "
                          "notes.txt line 2: Payment card number (•••• 1111). Hide your notes now, then save these "
                          "passwords in Corvane and delete them from the notes."));
  // Sharing stops and starts anew: the notes are looked at again.
  f.processes = {};
  // This pass is needed: without a stop in between, a different recorder would merely continue the
  // same sharing.
  f.run_pass();
  f.processes = {"kazam"};
  f.run_pass();
  EXPECT_EQ(f.notes_runs, 2);
  // The notes haven't changed, and the alert comes again all the same; what was reported before is
  // not remembered across a stop.
  EXPECT_EQ(f.alerts.size(), 2u);
}

TEST(EnvironmentPass, NamesTheNotesByTheirSortedLocations) {
  Fixture f;
  // Four findings in three places: the count is of findings, while the list names b.md once. The
  // sort is by bytes, so the capital S of "Stickies" comes before "a.txt".
  f.notes.findings = {note("Stickies", "Stickies", 4, "wifi MyNe\u2026 (13 characters)"),
                      note("Desktop note", "b.md", 1, ""), note("Desktop note", "a.txt", 3, ""),
                      note("Desktop note", "b.md", 7, "")};
  // A running notes app changes the opening words of the alert from "Notes may be visible" to "A
  // notes app is open on screen".
  f.notes.appRunning = f.notes.sharing = f.notes.exposed = true;
  f.processes = {"obs", "zoomsharehelper"};
  f.run_pass();
  ASSERT_EQ(f.shields.size(), 1u);
  EXPECT_EQ(f.shields[0]["count"], 4);
  EXPECT_EQ(f.shields[0]["finding"]["preview"],
            "4 passwords in Stickies, a.txt, b.md (e.g. Stickies: \u201cwifi MyNe\u2026 (13 characters)\u201d)");
  EXPECT_THAT(f.alerts, ElementsAre("Passwords in your notes could be seen|A notes app is open on screen while your "
                                    "screen is shared (OBS Studio (obs), Zoom screen sharing (zoomsharehelper)). "
                                    "Found 4 passwords in Stickies, a.txt, b.md, for example Stickies: \u201cwifi "
                                    "MyNe\u2026 (13 characters)\u201d. Hide your notes now, then save these passwords "
                                    "in Corvane and delete them from the notes."));
  EXPECT_EQ(locations({note("Desktop note", "a.txt", 1, ""), note("Desktop note", "a.txt", 2, "")}), "a.txt");
}

TEST(EnvironmentPass, RaisesNothingForNotesThatAreNotExposedOrNotScanned) {
  Fixture f;
  f.notes.findings = {note("Desktop note", "n.txt", 1, "")};
  f.notes.exposed = false;  // the scan's own look found no sharing
  f.processes = {"obs"};
  f.run_pass();
  // The notes were read once, so it is the result of the scan that keeps the alert back and not a
  // skipped scan.
  EXPECT_EQ(f.notes_runs, 1);
  EXPECT_THAT(f.shields, IsEmpty());
  EXPECT_THAT(f.alerts, IsEmpty());

  Fixture off;
  off.settings.stickyScan = false;
  off.notes = f.notes;
  // Would raise an alert if it were read, so only the switch can be the reason for the silence.
  // The share event still goes out.
  off.notes.exposed = true;
  off.processes = {"obs"};
  off.run_pass();
  EXPECT_EQ(off.shares.size(), 1u);
  EXPECT_EQ(off.notes_runs, 0);
}

TEST(EnvironmentPass, TheThreeSwitchesOffClearTheFlagSilently) {
  Fixture f;
  f.processes = {"obs"};
  f.run_pass();
  ASSERT_EQ(f.shares.size(), 1u);
  // The process listing serves these three features, so it is skipped only when none of them is
  // on.
  f.settings.presentationAuto = f.settings.stickyScan = f.settings.blockCopyWhileSharing = false;
  f.run_pass();
  f.run_pass();
  EXPECT_FALSE(f.sharing.load());
  EXPECT_EQ(f.process_runs, 1);  // no listing while all three are off
  EXPECT_EQ(f.shares.size(), 1u);
  // Any one switch on again while the recorder still runs announces the sharing once more.
  f.settings.blockCopyWhileSharing = true;
  // The flag was lowered while the switches were off, so the recorder that never stopped counts as
  // a new start.
  f.run_pass();
  ASSERT_EQ(f.shares.size(), 2u);
  EXPECT_EQ(json::compact(f.shares[1]), R"j({"reasons":["OBS Studio (obs)"],"sharing":true})j");
}

wifi::WifiStatus network(std::optional<std::string> ssid, std::string security) {
  // Uses the real verdict, so whether a network is unsafe, and the reason given, follow from the
  // security text and aren't invented by the test.
  return wifi::verdict(std::move(ssid), security);
}

TEST(EnvironmentPass, ChecksTheWifiAtMostEvery120Seconds) {
  Fixture f;
  f.settings.wifiCheck = true;
  f.network = network("Home", "WPA2");
  // Ten passes at 0, 12, ... 108 s; only the first is due for a check. The clock then stands at
  // 120 s.
  for (int i = 0; i < 10; ++i) f.run_pass();  // 0 s to 108 s
  EXPECT_EQ(f.wifi_runs, 1);
  f.run_pass();  // 120 s
  EXPECT_EQ(f.wifi_runs, 2);
  f.now = Clock::time_point{} + 239s;  // 119 s after the last check
  f.run_pass();
  EXPECT_EQ(f.wifi_runs, 2);
  // Exactly 120 s after the last check is enough; 119 s, just before, was not.
  f.now = Clock::time_point{} + 240s;
  f.run_pass();
  EXPECT_EQ(f.wifi_runs, 3);
  f.settings.wifiCheck = false;
  // An hour later a check would be long overdue, so only the switch prevents it.
  f.now += 1h;
  f.run_pass();
  EXPECT_EQ(f.wifi_runs, 3);
  EXPECT_THAT(f.shields, IsEmpty());
}

TEST(EnvironmentPass, WarnsOnceForEachUnsafeNetworkInARow) {
  struct Case {
    std::string what;
    // Only the last network is remembered. A, A, B, A therefore warns three times, and a safe
    // network or a failed check in between clears the memory. Networks are told apart by name: two
    // without one count as the same, even when the second has a different security.
    std::vector<wifi::WifiStatus> checks;
    std::vector<std::string> warned;  // the preview of each warning's finding
  };
  const wifi::WifiStatus a = network("A", ""), b = network("B", "WEP"), safe = network("Home", "WPA2");
  const Case cases[] = {
      {"open A, A again, WEP B, back to A", {a, a, b, a}, {"Open", "WEP", "Open"}},
      {"two nameless networks", {network(std::nullopt, "--"), network(std::nullopt, "WEP")}, {"--"}},
      {"a safe network in between", {a, safe, a}, {"Open", "Open"}},
      {"a failed check in between", {a, wifi::WifiStatus{}, a}, {"Open", "Open"}},
      {"safe only", {safe, safe}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.settings.wifiCheck = true;
    for (const wifi::WifiStatus& s : c.checks) {
      f.network = s;
      // A step of a full interval makes each pass due, so no status in the list is skipped.
      f.run_pass(kWifiInterval);
    }
    std::vector<std::string> warned;
    for (const json::Value& d : f.shields) warned.push_back(d["finding"]["preview"].get<std::string>());
    EXPECT_EQ(warned, c.warned) << c.what;
    EXPECT_EQ(f.warnings.size(), c.warned.size()) << c.what;
  }
}

TEST(EnvironmentPass, AnUnsafeNetworkGivesItsEventAndNotice) {
  Fixture f;
  f.settings.wifiCheck = true;
  // The accented letter has to come out in the event as plain UTF-8 and not as an escape.
  f.network = network("Caf\u00e9", "WEP");
  f.run_pass();
  ASSERT_EQ(f.shields.size(), 1u);
  EXPECT_EQ(json::compact(f.shields[0]),
            R"({"finding":{"category":"wifi","digest":"","kind":"unsafe_wifi","label":"Unsafe Wi-Fi",)"
            R"("preview":"WEP","severity":"medium"},"wifi":{"connected":true,"insecure":true,)"
            R"("reason":"This Wi-Fi network uses WEP, which can be broken in minutes.","security":"WEP",)"
            R"("ssid":"Café"}})");
  EXPECT_THAT(f.warnings, ElementsAre("Unsafe Wi-Fi network|This Wi-Fi network uses WEP, which can be broken in "
                                      "minutes. Use your phone's hotspot or a VPN before signing in anywhere."));
}

TEST(EnvironmentLoop, SleepsFiveSecondsThenPassesEveryTwelveAndOutlivesAFailedPass) {
  std::atomic<bool> sharing{false};
  std::vector<Clock::duration> sleeps;
  std::vector<std::string> listed;
  Loop loop;
  loop.shared = [&] {
    settings::Settings s;
    s.wifiCheck = s.stickyScan = false;
    // The loop gets the settings together with a pointer to the flag, which therefore has to
    // outlive the loop.
    return Loop::Shared{s, &sharing};
  };
  loop.waits.sleep = [&](Clock::duration d) {
    sleeps.push_back(d);
    // The first three waits return true and each is followed by a pass; the fourth returns false
    // and ends the loop before another one.
    return sleeps.size() < 4;  // the fourth wait is stopped
  };
  loop.sources.processes = [&]() -> std::vector<std::string> {
    listed.push_back("pass");
    // Thrown while the processes are being listed, in the second of three passes.
    if (listed.size() == 2) throw std::runtime_error("a failed pass");
    return {"obs"};
  };
  loop.reports.share = [](json::Value) {};
  run(loop);
  EXPECT_THAT(sleeps, ElementsAre(Clock::duration(5s), Clock::duration(12s), Clock::duration(12s),
                                  Clock::duration(12s)));
  EXPECT_EQ(listed.size(), 3u);  // the failed pass did not stop the loop
  EXPECT_TRUE(sharing.load());
}

TEST(EnvironmentLoop, SwitchedOffItLowersTheFlagAndWaitsForTheSettings) {
  // Starts raised, so that the lowering can be seen.
  std::atomic<bool> sharing{true};
  settings::Settings s;
  s.presentationAuto = s.stickyScan = s.blockCopyWhileSharing = s.wifiCheck = false;
  int listed = 0;
  int waited = 0;
  std::vector<Clock::duration> sleeps;
  Loop loop;
  // Reads `s` on each call, so the change made during the wait below reaches the loop.
  loop.shared = [&] { return Loop::Shared{s, &sharing}; };
  loop.waits.sleep = [&](Clock::duration d) {
    sleeps.push_back(d);
    return sleeps.size() < 2;
  };
  // Plays the user who switches a feature on: the condition is false at first, the setting
  // changes, and the same condition is asked again.
  loop.waits.until = [&](const std::function<bool()>& on) {
    if (on()) return true;
    ++waited;
    // The order matters: while the loop is waiting no pass runs, so a flag that was still raised
    // would stay so until a setting changed.
    EXPECT_FALSE(sharing.load()) << "lowered before the wait";
    EXPECT_EQ(listed, 0);
    s.presentationAuto = true;
    return on();
  };
  loop.sources.processes = [&]() -> std::vector<std::string> {
    ++listed;
    return {"obs"};
  };
  loop.reports.share = [](json::Value) {};
  run(loop);
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(listed, 1);  // switched on: one pass, then the stopped wait
  EXPECT_TRUE(sharing.load());
  // The first wait comes before the settings matter. After the switch the pass follows at once,
  // without another five seconds.
  EXPECT_THAT(sleeps, ElementsAre(Clock::duration(5s), Clock::duration(12s)));
}

}  // namespace
}  // namespace corvane::environment
