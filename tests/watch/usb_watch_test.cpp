/*
 * Runs the drive watcher against real folders with a fake clock and records its checks, events,
 * alerts and toasts. Starting it takes the volumes already present as known; each later pass lists
 * the roots again, waits two seconds for each new volume, checks it and reports the result. The
 * watcher's waits and the tests' own turns use the same sleeper, so recorded times follow from the
 * order of calls. The last three tests skip the watching and hand ready-made reports straight to
 * the reporting function.
 */
#include "watch/usb_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"

namespace corvane::usb_watch {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

// Real folders under injected roots, the real check, a fake clock that the sleeper moves, and what
// the watcher reported.
struct Fixture {
  test_support::TempDir dir{"cv-usb-watch"};
  fs::path media = dir.path() / "media";
  // Not created by the constructor, so most tests also run with one root missing.
  fs::path run_media = dir.path() / "run";
  bool protection = true;
  Duration now{};
  std::vector<std::pair<Duration, std::string>> checks;  // when, which label
  std::vector<json::Value> events;
  std::vector<std::string> alerts;  // "title | detail"
  std::vector<json::Value> toasts;
  Loop loop;
  State state;

  Fixture() {
    fs::create_directories(media);
    loop.drives = [this] { return usb::platform::drives({media, run_media}); };
    loop.protection_on = [this] { return protection; };
    // Notes the clock before running the real check, which shows how long the watcher waited after
    // it listed the volume.
    loop.check = [this](const fs::path& p, std::string_view label) {
      checks.emplace_back(now, std::string(label));
      return usb::check(p, label);
    };
    // Moves the clock instead of waiting, and returns true so that the watcher is never told to
    // stop.
    loop.waits.sleep = [this](Duration d) {
      now += d;
      return true;
    };
    // The inner group takes events and alerts; the toast callback stands beside it. They capture
    // this, so the fixture must stay where it was built.
    loop.reports = {{[this](json::Value d) { events.push_back(std::move(d)); },
                     [this](std::string t, std::string d) { alerts.push_back(t + " | " + d); },
                     {}},
                    [this](json::Value t) { toasts.push_back(std::move(t)); }};
  }
  // The thread starts: what is mounted now is known.
  void begin() { state = start(loop); }
  // Only changes the folders; the watcher notices at the next turn. Calling it for a volume that
  // exists adds files to it.
  void insert(const std::string& name, const std::vector<std::string>& files = {}) {
    fs::create_directories(media / name);
    for (const auto& f : files) std::ofstream(media / name / f) << "x";
  }
  // One turn of the thread's loop: the 4 s sleep, then a pass.
  void tick() {
    loop.waits.sleep(kInterval);
    pass(state, loop);
  }
};

TEST(UsbWatch, OnlyVolumesThatAppearLaterAreCheckedTwoSecondsAfterTheirListing) {
  Fixture f;
  // Has a risky file, so the silence that follows is due to the volume being known from the start.
  f.insert("OLD", {"autorun.inf"});
  f.begin();
  f.tick();
  EXPECT_THAT(f.checks, IsEmpty());
  f.insert("NEW", {"a.txt"});
  f.tick();  // listed at 8 s
  // Listed at 8 s plus the wait of 2 s.
  EXPECT_THAT(f.checks, ElementsAre(std::pair<Duration, std::string>(10s, "NEW")));
  f.tick();
  EXPECT_EQ(f.checks.size(), 1u);

  // Ejected, then inserted again: new again.
  fs::remove_all(f.media / "NEW");
  // This pass sees the volume gone, which is what makes the same name count as new when it
  // returns.
  f.tick();
  f.insert("NEW");
  f.tick();
  EXPECT_EQ(f.checks.size(), 2u);
}

TEST(UsbWatch, AVolumeInsertedWhileProtectionIsOffIsNeverChecked) {
  Fixture f;
  f.begin();
  f.protection = false;
  f.insert("A", {"autorun.inf"});
  f.tick();
  // The pass at 4 s already took volume A as known, so switching protection on again does not
  // bring it back.
  f.protection = true;
  f.tick();
  f.tick();
  EXPECT_THAT(f.checks, IsEmpty());
  EXPECT_THAT(f.events, IsEmpty());
  // The second root counts too, and two volumes are checked one after another.
  fs::create_directories(f.run_media / "B");
  f.insert("C");
  f.tick();
  // Both are listed at 16 s. C comes first because its root is listed first, and each volume has
  // its own wait of 2 s: 16 + 2 = 18, then 18 + 2 = 20.
  EXPECT_THAT(f.checks, ElementsAre(std::pair<Duration, std::string>(18s, "C"), std::pair<Duration, std::string>(20s, "B")));
  // Neither volume holds a file, so each gets the notice for a clean drive.
  EXPECT_EQ(f.toasts.size(), 2u);
}

TEST(UsbWatch, RiskyFilesGiveTheEventAndTheAlertWithTheirCounts) {
  const std::string autorun = "An autorun file: it tries to start a program as soon as the drive is opened.";
  struct Case {
    std::vector<std::string> names;
    std::string label;
    std::string alert;
  };
  // The two cases cover one file against several, and a label against an empty one, where the
  // drive path is shown instead. With five risky files the advice names only the first three,
  // while the title still counts all five.
  const std::vector<Case> cases = {
      {{"autorun.inf"}, "KEY",
       "USB drive KEY: 1 risky file | autorun.inf: " + autorun +
           " Don't open it. If you don't know where this drive came from, unplug it and have it checked."},
      {{"autorun.inf", "b.pdf.exe", "c.lnk", ".d.exe", "e.doc.scr"}, "",
       "USB drive /media/x: 5 risky files | autorun.inf: " + autorun +
           " Don't open these files (autorun.inf, b.pdf.exe, c.lnk). If you don't know where this drive came from, "
           "unplug it and have it checked."},
  };
  for (const Case& c : cases) {
    // The number of files checked is set higher than the number of findings, so an alert that used
    // the wrong one would not match.
    usb::UsbReport r{"/media/x", c.label, c.names.size() + 3, {}};
    // Only the autorun file gets its real reason, because the alert quotes just the first finding.
    for (const auto& n : c.names) r.findings.push_back({n, n == "autorun.inf" ? autorun : "why"});
    Fixture f;
    report(r, f.loop.reports);
    EXPECT_THAT(f.alerts, ElementsAre(c.alert));
    // A risky drive raises an alert in place of the toast, never both.
    EXPECT_THAT(f.toasts, IsEmpty());
    ASSERT_EQ(f.events.size(), 1u);
    const json::Value& e = f.events[0];
    EXPECT_EQ(e["finding"]["label"], "Risky files on USB drive " + (c.label.empty() ? "/media/x" : c.label));
    EXPECT_EQ(e["finding"]["preview"], c.names.size() == 1 ? "autorun.inf" : "autorun.inf, b.pdf.exe, c.lnk");
    // The event joins name and reason with a space, where the alert puts a colon between them.
    EXPECT_EQ(e["network"]["detail"], "autorun.inf " + autorun);
    // The full report goes along, so the findings beyond the third are not lost.
    EXPECT_EQ(e["usb"], r.to_json());
  }
}

TEST(UsbWatch, ACleanDriveGetsTheNoticeWithItsFileCount) {
  // Zero takes the plural like seven; only one gives "1 file".
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {1, "Checked 1 file on STICK: "}, {0, "Checked 0 files on STICK: "}, {7, "Checked 7 files on STICK: "}};
  for (const auto& [files, start] : cases) {
    Fixture f;
    report(usb::UsbReport{"/media/u/STICK", "STICK", files, {}}, f.loop.reports);
    ASSERT_EQ(f.toasts.size(), 1u);
    EXPECT_EQ(json::compact(f.toasts[0]),
              json::compact(json::Value{{"level", "info"},
                                        {"title", "USB drive STICK looks clean"},
                                        {"detail", start + "no autorun files, disguised programs or USB-worm shortcuts. "
                                                           "Still only open files you expect."},
                                        {"site", ""}}));
    EXPECT_THAT(f.events, IsEmpty());
  }
}

TEST(UsbWatch, TheAlertShowsDirectionMarksThatTheEventKeeps) {
  Fixture f;
  const std::string name = "photo\u202Egpj.exe";
  // Marks are placed in both the label and the file name, since both end up in the alert text.
  report(usb::UsbReport{"/m", "K\u202EY", 1, {{name, "The name contains hidden characters that disguise its real type."}}},
         f.loop.reports);
  ASSERT_EQ(f.alerts.size(), 1u);
  // An alert is read by a person, and a raw mark would turn the text around it and hide the real
  // ending.
  EXPECT_EQ(f.alerts[0].find("\u202E"), std::string::npos);
  EXPECT_THAT(f.alerts[0], testing::StartsWith("USB drive K[U+202E]Y: 1 risky file | photo[U+202E]gpj.exe: "));
  // The event keeps the exact name, so it still matches the file on the drive.
  EXPECT_EQ(f.events[0]["finding"]["preview"], name);
}

}  // namespace
}  // namespace corvane::usb_watch
