#include "watch/network_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::network_watch {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

network::Finding finding(std::string kind, std::string severity, std::string program) {
  network::Finding f;
  f.kind = std::move(kind);
  f.severity = std::move(severity);
  f.title = f.kind + " title " + program;
  f.detail = f.kind + " detail";
  f.program = program;
  f.key = f.kind + ":" + network::program_key(program);
  return f;
}

// The snapshot the watcher sees, changed between passes, and what it reported.
struct Fixture {
  std::vector<network::Finding> findings;
  int snapshots = 0;
  std::vector<std::string> events;  // "<kind>:<label>"
  std::vector<std::string> alerts;
  std::vector<std::string> warnings;
  State state;
  Clock::time_point now{};

  Reports reports() {
    return {[this](json::Value d) {
              events.push_back(d["finding"]["kind"].get<std::string>() + ":" + d["finding"]["label"].get<std::string>());
            },
            [this](std::string t, std::string) { alerts.push_back(std::move(t)); },
            [this](std::string t, std::string) { warnings.push_back(std::move(t)); }};
  }
  void pass(bool on = true, Clock::duration after = kInterval) {
    now += after;
    network_watch::pass(state, on, now, [this] {
      ++snapshots;
      network::Snapshot s;
      s.supported = true;
      s.findings = findings;
      return s;
    }, reports());
  }
};

TEST(NetworkWatch, EachSeverityReachesItsOwnChannels) {
  Fixture f;
  f.findings = {finding("malware_port", "high", "a"), finding("remote_control", "critical", "b"),
                finding("tor", "medium", "c"), finding("other", "low", "d")};
  f.pass();
  EXPECT_THAT(f.events, ElementsAre("malware_port:malware_port title a", "remote_control:remote_control title b",
                                    "tor:tor title c", "other:other title d"));
  EXPECT_THAT(f.alerts, ElementsAre("malware_port title a", "remote_control title b"));
  EXPECT_THAT(f.warnings, ElementsAre("tor title c"));
}

TEST(NetworkWatch, AFindingIsReportedOnceIn1800SecondsWhetherItStaysOrComesBack) {
  Fixture f;
  f.findings = {finding("malware_port", "high", "nc")};
  f.pass();
  ASSERT_EQ(f.events.size(), 1u);
  // Present at every pass: silent until 1800 s after its report.
  for (int i = 0; i < 58; ++i) f.pass();  // 30 s .. 1740 s later
  EXPECT_EQ(f.events.size(), 1u);
  // Gone, then back within the 1800 s: still silent.
  f.findings.clear();
  f.pass();
  f.findings = {finding("malware_port", "high", "NC.exe")};  // the same key
  f.pass(true, 29s);                                          // 1799 s after the report
  EXPECT_EQ(f.events.size(), 1u);
  f.pass(true, 1s);  // 1800 s
  EXPECT_EQ(f.events.size(), 2u);
  EXPECT_THAT(f.alerts, ElementsAre("malware_port title nc", "malware_port title NC.exe"));
}

TEST(NetworkWatch, OffTakesNoSnapshotAndKeepsWhatWasReported) {
  Fixture f;
  f.findings = {finding("tor", "medium", "tor")};
  f.pass();
  f.pass(false);
  f.pass(false);
  EXPECT_EQ(f.snapshots, 1);
  f.pass();
  EXPECT_EQ(f.snapshots, 2);
  EXPECT_EQ(f.events.size(), 1u);
  // Another program's finding of the same kind has its own key.
  f.findings.push_back(finding("tor", "medium", "curl"));
  f.pass();
  EXPECT_THAT(f.warnings, ElementsAre("tor title tor", "tor title curl"));
}

TEST(NetworkWatch, TheEventDetailIsTheShieldFindingOfTheNetwork) {
  network::Finding x = finding("remote_service_open", "medium", "python3");
  x.title = "VNC is open to the network";
  EXPECT_EQ(json::compact(event_detail(x)),
            R"({"finding":{"category":"network","digest":"","kind":"remote_service_open","label":"VNC is open to the network",)"
            R"("preview":"python3","severity":"medium"},"network":{"detail":"remote_service_open detail"}})");
}

TEST(NetworkWatch, TheLoopWaits20SecondsThenEvery30AndOutlivesAFailingPass) {
  std::vector<Clock::duration> sleeps;
  int passes = 0;
  Loop loop;
  loop.watch_on = [] { return true; };
  loop.waits.sleep = [&sleeps](Clock::duration d) {
    sleeps.push_back(d);
    return sleeps.size() < 4;  // the fourth wait is stopped
  };
  loop.snapshot = [&passes]() -> network::Snapshot {
    if (++passes == 1) throw std::runtime_error("lsof went away");
    return {};
  };
  loop.reports = {[](json::Value) {}, [](std::string, std::string) {}, [](std::string, std::string) {}};
  run(loop);
  EXPECT_THAT(sleeps, ElementsAre(Clock::duration(20s), Clock::duration(30s), Clock::duration(30s), Clock::duration(30s)));
  EXPECT_EQ(passes, 3);
}

}  // namespace
}  // namespace corvane::network_watch
