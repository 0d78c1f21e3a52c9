/*
 * Runs the clipboard watcher against a recording clipboard and a clock moved by hand, so no test
 * waits in real time. A text put on the clipboard is picked up by the next pass, which sends its
 * findings to callbacks and its clear requests to a scheduler; the fixture stores both for the
 * checks. State is carried from one pass to the next and decides what is new and what is a swap,
 * so the order of copies and the gaps between them matter. The later tests run the whole loop to
 * check its pauses, and then the hijack tracker alone.
 */
#include "shield/clipboard_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard.h"

namespace corvane::clipboard_watch {
namespace {

using namespace std::chrono_literals;
using platform::RecordingClipboard;
using testing::ElementsAre;
using testing::IsEmpty;

// Three addresses of one kind and two bank account numbers are needed because a hijack takes two
// different texts of the same kind. The plain note must stay free of findings, since tests use it
// as a neutral copy.
const std::string kCard = "Pay to 4111 1111 1111 1111 today";
const std::string kEthA = "0x52908400098527886E0F7030069857D2E4169EE7";
const std::string kEthB = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";
const std::string kEthC = "0xde0B295669a9FD93d5F28D9Ec85E40f4cb697BAe";
const std::string kBtc = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
const std::string kIbanA = "GB82 WEST 1234 5698 7654 32";
const std::string kIbanB = "DE89 3704 0044 0532 0130 00";
const std::string kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";
const std::string kPlain = "just a note to self";
// The three links cover the three outcomes: the dangerous one raises an alert, the suspicious one
// a warning, and the safe one no event at all.
const std::string kDangerous = "https://paypa1-secure.tk/";
const std::string kSuspicious = "https://bit.ly/x";
const std::string kSafeLink = "https://www.paypal.com/signin";

struct Notice {
  std::string title;
  std::string detail;
  // ElementsAre compares whole notices with this operator, so title and detail must both match
  // exactly.
  bool operator==(const Notice&) const = default;
};

struct Timer {
  std::chrono::seconds delay;
  std::function<void()> fire;
};

// The desktop's clipboard, the program's clipboard owner on it, and what the watcher reported; the
// clock is moved by hand.
struct Fixture {
  RecordingClipboard desk;
  // The owner's own clear timers are thrown away here. The timers list below therefore holds only
  // what the watcher asked for, and a secret copied by the program is not cleared by time.
  std::shared_ptr<clipboard::SecretClipboard> owner =
      clipboard::SecretClipboard::create(desk.opener(), [](std::chrono::seconds, std::function<void()>) {});
  settings::Settings settings;  // defaults: clipboardShield and linkCheck on, clipboardAutoClear off
  State state;
  Clock::time_point now{};
  std::vector<json::Value> events;
  std::vector<Notice> alerts;
  std::vector<Notice> warnings;
  std::vector<Timer> timers;
  bool scheduler_fails = false;

  // The callbacks hold a pointer to this fixture, so it must stay in place and outlive whatever
  // keeps them.
  Reports reports() {
    return {[this](json::Value d) { events.push_back(std::move(d)); },
            [this](std::string t, std::string d) { alerts.push_back({std::move(t), std::move(d)}); },
            [this](std::string t, std::string d) { warnings.push_back({std::move(t), std::move(d)}); }};
  }
  Scheduler schedule() {
    return [this](std::chrono::seconds delay, std::function<void()> fire) {
      if (scheduler_fails) throw std::runtime_error("no timer");
      timers.push_back({delay, std::move(fire)});
    };
  }
  // The clock moves before the pass, so the gap is the time since the previous pass. The result is
  // the pass's own: false when both switches are off.
  bool pass_after(Clock::duration gap = kInterval) {
    now += gap;
    return clipboard_watch::pass(state, settings, now, *owner, reports(), schedule());
  }
  // Another program copies `text`; the watcher's next pass comes `gap` later.
  void copy(const std::string& text, Clock::duration gap = kInterval) {
    desk.put_text(text);
    pass_after(gap);
  }
  // Counts over the whole life of the fixture, as the call log is not cleared in between; tests
  // compare running totals.
  std::size_t reads() const {
    const auto calls = desk.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "read"));
  }
  std::vector<std::string> categories() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["finding"]["category"].get<std::string>());
    return out;
  }
};

// The result of classify is dereferenced without a check, so this takes only texts that do give a
// finding.
json::Value classified(const std::string& text, bool auto_clear) {
  return {{"autoClear", auto_clear}, {"finding", shield::to_value(*shield::classify(text))}};
}

TEST(ClipboardWatch, RaisesAClassifiedCopyOnceAndNeverTheProgramsOwnSecret) {
  Fixture f;
  f.copy(kCard);
  f.copy(kCard);  // copied again: the count moves, the text is the same
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].dump(), classified(kCard, false).dump());
  EXPECT_EQ(f.events[0]["finding"]["kind"], "card_number");

  // The program's own copy of a card number is not looked into.
  ASSERT_TRUE(f.owner->copy("4111111111111111", 30));
  f.pass_after();
  EXPECT_EQ(f.events.size(), 1u);
  EXPECT_THAT(f.alerts, IsEmpty());
  EXPECT_THAT(f.warnings, IsEmpty());
}

TEST(ClipboardWatch, ASwappedAddressIsAHijackWithItsAlertInsteadOfACopy) {
  Fixture f;
  f.copy(kEthA);
  f.copy(kEthB, 1s);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].dump(), classified(kEthA, false).dump());
  const auto b = *shield::classify(kEthB);
  // A hijack event carries no autoClear, unlike an ordinary finding. Its digest and preview belong
  // to the new address, the one now on the clipboard, not to the one it replaced.
  EXPECT_EQ(f.events[1].dump(), json::Value({{"finding",
                                               {{"category", "hijack"},
                                                {"digest", b.digest},
                                                {"kind", "eth_address"},
                                                {"label", "Clipboard hijack"},
                                                {"preview", b.preview},
                                                {"severity", "critical"}}}})
                                    .dump());
  // The address is shortened to its first six and last four characters: kEthB becomes 0x8617, an
  // ellipsis and 070D.
  EXPECT_THAT(f.alerts, ElementsAre(Notice{
                            "Your copied address was swapped",
                            "A wallet or bank number you copied was replaced within seconds by a different one "
                            "(0x8617\u2026070D). This is how clipboard-hijacking malware steals payments. Do not "
                            "paste or send it; run a malware scan."}));
  EXPECT_THAT(f.warnings, IsEmpty());
}

// One copy of the sequence: its text, or the program's own copy of it, after a gap.
struct Copy {
  std::string text;
  // Time from the previous copy's pass to this one's, and so the distance the hijack window is
  // measured against.
  std::chrono::milliseconds gap;
  bool ours = false;
};

struct HijackCase {
  const char* name;
  std::vector<Copy> copies;
  std::vector<std::string> categories;  // of the events raised, in order
};

TEST(ClipboardWatch, HijacksNeedTheSameTrackedKindWithinTheWindowAndNothingBetween) {
  // The window is 2.5 s with its end included, and it runs from the latest tracked copy: in the
  // first row the third address comes 3 s after the first but only 2 s after the second, and still
  // counts. A card number, a plain text or the program's own copy between two addresses breaks the
  // pair, even though they are just 200 ms apart.
  const HijackCase cases[] = {
      {"a third address within the window of the second", {{kEthA, 700ms}, {kEthB, 1s}, {kEthC, 2s}},
       {"crypto", "hijack", "hijack"}},
      {"exactly at the window's end", {{kEthA, 700ms}, {kEthB, 2500ms}}, {"crypto", "hijack"}},
      {"just after the window", {{kEthA, 700ms}, {kEthB, 2501ms}}, {"crypto", "crypto"}},
      {"a bank account number swapped", {{kIbanA, 700ms}, {kIbanB, 700ms}}, {"payment", "hijack"}},
      {"an address of another kind", {{kEthA, 700ms}, {kBtc, 700ms}}, {"crypto", "crypto"}},
      {"a card number is no tracked kind", {{kEthA, 700ms}, {kCard, 100ms}, {kEthB, 100ms}},
       {"crypto", "payment", "crypto"}},
      {"a text without findings between", {{kEthA, 700ms}, {kPlain, 100ms}, {kEthB, 100ms}}, {"crypto", "crypto"}},
      {"the program's own copy between", {{kEthA, 700ms}, {"S3cret-own", 100ms, true}, {kEthB, 100ms}},
       {"crypto", "crypto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& copy : c.copies) {
      if (copy.ours) {
        ASSERT_TRUE(f.owner->copy(copy.text, 30));
        f.pass_after(copy.gap);
      } else {
        f.copy(copy.text, copy.gap);
      }
    }
    EXPECT_EQ(f.categories(), c.categories);
    const auto hijacks = std::count(c.categories.begin(), c.categories.end(), "hijack");
    // Each hijack brings exactly one alert, while ordinary address and payment findings bring
    // none.
    EXPECT_EQ(f.alerts.size(), static_cast<std::size_t>(hijacks));
  }
}

struct SwitchCase {
  const char* name;
  bool shield;
  bool link_check;
  std::vector<std::string> copies;
  std::vector<std::string> kinds;  // of the events raised, in order
  std::size_t alerts;
  std::size_t warnings;
  std::size_t clears;  // with clipboardAutoClear on
};

TEST(ClipboardWatch, EachSwitchDecidesWhatIsLookedFor) {
  // In the first row five copies give three events: the card number sets the only clear timer, the
  // dangerous link gives the alert and the suspicious one the warning. In the second row the two
  // addresses follow each other within 100 ms, which would be a hijack with the shield on, so the
  // single alert there is the link's.
  const SwitchCase cases[] = {
      {"both on", true, true, {kCard, kDangerous, kSuspicious, kSafeLink, kPlain}, {"card_number", "dangerous",
       "suspicious"}, 1, 1, 1},
      {"shield off: links only, no hijack or clear", false, true, {kCard, kEthA, kEthB, kDangerous}, {"dangerous"},
       1, 0, 0},
      {"link check off", true, false, {kDangerous, kSuspicious, kPhrase}, {"recovery_phrase"}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings.clipboardShield = c.shield;
    f.settings.linkCheck = c.link_check;
    f.settings.clipboardAutoClear = true;
    for (const auto& text : c.copies) f.copy(text, 100ms);
    std::vector<std::string> kinds;
    for (const auto& e : f.events) kinds.push_back(e["finding"]["kind"].get<std::string>());
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(f.alerts.size(), c.alerts);
    EXPECT_EQ(f.warnings.size(), c.warnings);
    EXPECT_EQ(f.timers.size(), c.clears);
  }
}

TEST(ClipboardWatch, ARiskyLinkIsReportedWithItsReportAndTheRightWindow) {
  Fixture f;
  f.copy(kDangerous);
  f.copy(kSuspicious);
  ASSERT_EQ(f.events.size(), 2u);
  // The whole text is compared, so a key added, renamed or left out fails here. A link event has
  // no autoClear and carries the full link report inside its finding.
  EXPECT_EQ(f.events[0].dump(),
            R"({"finding":{"category":"link","digest":")" + shield::digest(kDangerous) +
                R"(","kind":"dangerous","label":"Risky link copied","link":{"domain":"paypa1-secure.tk",)"
                R"("host":"paypa1-secure.tk","reasons":["Imitates paypal with look-alike characters",)"
                R"("Uses the .tk ending, common in scams"],"verdict":"dangerous"},"preview":"paypa1-secure.tk",)"
                R"("severity":"high"}})");
  EXPECT_EQ(f.events[1]["finding"]["severity"], "medium");
  EXPECT_EQ(f.events[1]["finding"]["preview"], "bit.ly");
  // The event lists both reasons, but the alert quotes only the first.
  EXPECT_THAT(f.alerts, ElementsAre(Notice{"Dangerous link copied",
                                           "paypa1-secure.tk: Imitates paypal with look-alike characters. Do not "
                                           "open it or enter passwords there."}));
  EXPECT_THAT(f.warnings, ElementsAre(Notice{"Suspicious link copied",
                                             "bit.ly: Shortened link: the real destination is hidden. Check it "
                                             "carefully before you open it."}));
}

TEST(ClipboardWatch, ReadsTheClipboardOnlyWhenItMayHaveChanged) {
  Fixture f;
  f.settings.clipboardShield = false;
  f.settings.linkCheck = false;
  f.desk.put_text(kCard);
  EXPECT_FALSE(f.pass_after());
  EXPECT_THAT(f.desk.calls(), IsEmpty());  // not even opened

  // The card number was put there while both switches were off. A pass that looks for nothing must
  // not mark it as seen, or it would go unreported now.
  f.settings.clipboardShield = true;
  EXPECT_TRUE(f.pass_after());
  EXPECT_EQ(f.reads(), 1u);
  f.pass_after();
  f.pass_after();
  EXPECT_EQ(f.reads(), 1u);  // the count stood still
  EXPECT_EQ(f.events.size(), 1u);

  // Content that cannot be read: only its count is taken, so it is not asked for again.
  f.desk.put_unreadable();
  f.pass_after();
  f.pass_after();
  EXPECT_EQ(f.reads(), 2u);
  EXPECT_EQ(f.events.size(), 1u);
  f.copy(kIbanA);
  EXPECT_EQ(f.reads(), 3u);
  EXPECT_EQ(f.events.size(), 2u);

  // A system that tells no changes: every pass reads, and a text is still reported once.
  f.desk.set_counts(false);
  // Three passes bring the reads from 3 to 6 but add a single event: with no count to go by, the
  // text itself has to be recognised as already reported.
  f.copy(kPhrase);
  f.pass_after();
  f.pass_after();
  EXPECT_EQ(f.reads(), 6u);
  EXPECT_EQ(f.events.size(), 3u);
}

struct ClearCase {
  const char* name;
  std::string copied;
  std::string later;  // copied by the user before the clear's time is up; empty: nothing
  bool auto_clear;    // the event's autoClear
  bool cleared;
};

TEST(ClipboardWatch, AutoClearTakesOffWhatWasCopiedOnlyWhileItIsStillThere) {
  // What counts is the text present when the timer fires, not whether something was copied since:
  // the same card number copied again is still taken off, while a plain note in its place stays. A
  // wallet address gets no timer at all, though a bank account number, which is also tracked for
  // hijacks, does.
  const ClearCase cases[] = {
      {"a card number", kCard, "", true, true},
      {"a card number replaced meanwhile", kCard, kPlain, true, false},
      {"a card number copied again meanwhile", kCard, kCard, true, true},
      {"a recovery phrase", kPhrase, "", true, true},
      {"a wallet address", kEthA, "", false, false},
      {"a bank account number", kIbanA, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings.clipboardAutoClear = true;
    f.copy(c.copied);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0]["autoClear"], c.auto_clear);
    ASSERT_EQ(f.timers.size(), c.auto_clear ? 1u : 0u);
    if (!c.later.empty()) f.copy(c.later, 10s);
    // Timers are fired by hand and the clock is not moved to their due time, so the delay is
    // checked separately. For the wallet address the list is empty and the text must simply
    // remain.
    for (const auto& t : f.timers) {
      EXPECT_EQ(t.delay, 30s);
      t.fire();
    }
    const auto content = f.desk.content();
    EXPECT_EQ(content.text, c.cleared ? "" : (c.later.empty() ? c.copied : c.later));
    const auto calls = f.desk.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear") > 0, c.cleared);
  }
}

TEST(ClipboardWatch, AutoClearIsOffWithoutItsSwitchAndALostTimerStopsNothing) {
  Fixture f;
  f.copy(kCard);
  EXPECT_EQ(f.events[0]["autoClear"], false);
  EXPECT_THAT(f.timers, IsEmpty());

  f.settings.clipboardAutoClear = true;
  // Scheduling the phrase's clear now throws. The exception must not escape the pass: the phrase
  // is still reported with autoClear true, and the next pass still finds the link.
  f.scheduler_fails = true;
  f.copy(kPhrase);
  f.copy(kDangerous);
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[1]["autoClear"], true);
  EXPECT_EQ(f.events[2]["finding"]["category"], "link");
}

// The thread's loop with a clock that only the pauses move: the pauses it asks for. `at[n]` runs
// before pause n (0: the first), and pause number `pauses` is stopped.
struct LoopRun {
  Fixture f;
  std::vector<Clock::duration> sleeps;
  std::map<std::size_t, std::function<void()>> at;
  std::size_t pauses = 0;
  Loop loop;
  bool has_owner = true;

  // These functions capture this object, so it must not be copied or moved once built. Settings
  // and owner are looked up on every call, which lets a hook change them while the loop runs.
  LoopRun() {
    loop.now = [this] { return f.now; };
    loop.waits.sleep = [this](Clock::duration d) {
      // The number of pauses already made is the index of the coming one. The hook runs before the
      // stop check, so a hook set for the stopping pause still runs; that pause itself is not
      // recorded.
      if (auto it = at.find(sleeps.size()); it != at.end()) it->second();
      if (sleeps.size() == pauses) return false;
      sleeps.push_back(d);
      f.now += d;
      return true;
    };
    loop.settings = [this] { return f.settings; };
    loop.owner = [this] { return has_owner ? f.owner : nullptr; };
    loop.reports = f.reports();
    loop.schedule = f.schedule();
  }
  // Runs the loop until pause `n`.
  void run_until(std::size_t n) {
    pauses = n;
    run(loop);
  }
};

TEST(ClipboardWatchLoop, LooksEvery100msForTwoAndAHalfSecondsAfterATrackedCopy) {
  LoopRun run;
  run.f.desk.put_text(kEthA);
  // After six passes (the first finds the address) it is swapped: a hijack, which keeps the
  // deadline where it was.
  run.at[6] = [&] { run.f.desk.put_text(kEthB); };
  run.run_until(28);
  // The address is found at 700 ms, which puts the deadline at 3200 ms: 25 pauses of 100 ms reach
  // it exactly, and then the long pause returns. The swap happens at 1200 ms and is seen at 1300
  // ms; had it renewed the deadline, short pauses would have gone on until 3800 ms.
  std::vector<Clock::duration> expected = {700ms};
  expected.insert(expected.end(), 25, 100ms);
  expected.insert(expected.end(), 2, 700ms);
  EXPECT_EQ(run.sleeps, expected);
  EXPECT_EQ(run.f.categories(), (std::vector<std::string>{"crypto", "hijack"}));

  // A card number is no reason to look closer.
  LoopRun card;
  card.f.desk.put_text(kCard);
  card.run_until(3);
  EXPECT_EQ(card.sleeps, (std::vector<Clock::duration>{700ms, 700ms, 700ms}));
}

TEST(ClipboardWatchLoop, WithBothSwitchesOffWaitsForTheSettingsAndTouchesNothing) {
  LoopRun run;
  run.f.settings.clipboardShield = false;
  run.f.settings.linkCheck = false;
  run.f.desk.put_text(kCard);
  int waited = 0;
  // Stands in for the blocking wait. The predicate reads the settings afresh, so after the
  // switches are turned on here, asking it again gives true and lets the loop go on.
  run.loop.waits.until = [&](const std::function<bool()>& on) {
    if (on()) return true;
    ++waited;
    EXPECT_THAT(run.f.desk.calls(), IsEmpty());
    // Switched on again, before the application state is there.
    run.f.settings.linkCheck = true;
    run.f.settings.clipboardShield = true;
    run.has_owner = false;
    return on();
  };
  // The first round after the switches come on finds no owner and must go on to the next pause
  // instead of failing. The owner returns just before that pause, and the card number is reported
  // after it.
  run.at[1] = [&] { run.has_owner = true; };
  run.run_until(2);
  EXPECT_EQ(waited, 1);
  // No pause of its own while off: the first, then one after each of the two passes.
  EXPECT_EQ(run.sleeps, (std::vector<Clock::duration>{700ms, 700ms}));
  EXPECT_EQ(run.f.categories(), std::vector<std::string>{"payment"});

  // Stopped while waiting: the loop ends there.
  LoopRun stopped;
  stopped.f.settings.clipboardShield = false;
  stopped.f.settings.linkCheck = false;
  stopped.loop.waits.until = [](const std::function<bool()>&) { return false; };
  // The limit of 100 is far beyond what is needed: a loop that ignored the false answer would
  // record more than the one pause expected below.
  stopped.run_until(100);
  EXPECT_EQ(stopped.sleeps, (std::vector<Clock::duration>{700ms}));
  EXPECT_THAT(stopped.f.desk.calls(), IsEmpty());
}

TEST(HijackTracker, TracksAddressKindsAndBankAccountsOnly) {
  using shield::HijackTracker;
  const auto t0 = HijackTracker::Clock::time_point{} + 10s;
  for (const char* kind : {"eth_address", "btc_address", "tron_address", "sol_address", "iban"}) {
    SCOPED_TRACE(kind);
    // A new tracker for each kind, so that the last text of the kind before cannot affect the
    // first observation, which has nothing to be compared with and is never a swap.
    HijackTracker tracker;
    EXPECT_FALSE(tracker.observe(kind, "a", t0));
    EXPECT_TRUE(tracker.observe(kind, "b", t0 + 1s));
    EXPECT_FALSE(tracker.observe(kind, "b", t0 + 1500ms));  // the same text again
    // A clock that stepped back counts as no time at all.
    EXPECT_TRUE(tracker.observe(kind, "c", t0));
  }
  // The last two names resemble tracked ones, "address" being the end of "eth_address" and "iban2"
  // beginning with "iban", so kinds must be matched whole.
  for (const char* kind : {"card_number", "recovery_phrase", "ssn", "address", "iban2"}) {
    SCOPED_TRACE(kind);
    HijackTracker tracker;
    EXPECT_FALSE(tracker.observe(kind, "a", t0));
    EXPECT_FALSE(tracker.observe(kind, "b", t0 + 1s));
  }
}

}  // namespace
}  // namespace corvane::clipboard_watch
