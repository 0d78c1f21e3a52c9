/*
 * Checks with literal inputs and exact results how the data of a remote session is shaped: the
 * payload of the bar, the bar's place, the list of screens and the records read from JSON. The
 * cases share no state, so their order does not matter. Monitors go through screens() into a list,
 * which remote_rect() searches by index and to_json() writes out. Written JSON is compared as
 * text, so the order of keys and the form of numbers are fixed here too.
 */
#include "remote/bar.h"

#include <gtest/gtest.h>

#include "remote/screens.h"

namespace corvane::remote {
namespace {

TEST(RemoteBar, PayloadKeepsTwentyFivePrintableNamesOfEightyCharacters) {
  std::vector<std::string> people;
  // Thirty names are five more than the payload takes: "Person 24" at index 24 is the last one
  // kept, and 25 to 29 drop off the end.
  for (int i = 0; i < 30; ++i) people.push_back("Person " + std::to_string(i));
  people[1] = std::string(100, 'n');
  people[2] = "\x01\x1F\x7F\xC2\x80\xC2\x9F";  // controls only
  people[3] = "Ann\tMarie\n";
  const json::Value p = bar_payload(people, true, false, "Org\x07 " + std::string(90, 'o'));
  ASSERT_EQ(p["people"].size(), 25u);
  EXPECT_EQ(p["people"][0], "Person 0");
  EXPECT_EQ(p["people"][1], std::string(80, 'n'));
  // A name with nothing printable stays as an empty entry, so the names after it keep their
  // positions.
  EXPECT_EQ(p["people"][2], "");
  EXPECT_EQ(p["people"][3], "AnnMarie");
  EXPECT_EQ(p["people"][24], "Person 24");
  // Controls go before the cut to 80: "Org " is four characters and leaves room for 76 letters.
  // Cutting first would spend one place on \x07 and leave only 75.
  EXPECT_EQ(p["organization"], "Org " + std::string(76, 'o'));
  // The key is written only when the fifth argument is true; a false one is left out, unlike
  // control and pause, which appear as false below.
  EXPECT_FALSE(p.contains("external"));
  EXPECT_EQ(json::compact(bar_payload({"A"}, false, true, "", true)),
            R"({"control":false,"external":true,"organization":"","pause":true,"people":["A"]})");
}

TEST(RemoteBar, SitsCentredEightPointsBelowTheTopOfTheScreen) {
  struct Case {
    RemoteRect screen;
    BarPlace place;
  };
  // Pixels are divided by the scale first, then a bar 560 points wide is centred: 2880 / 2 = 1440,
  // and (1440 - 560) / 2 = 440. On the second screen it is 1600 + (1920 - 560) / 2 = 2280.
  const Case cases[] = {
      {{2.0, 0, 0, 2880, 1800}, {440, 8}},
      {{1.0, 0, 0, 1600, 1200}, {520, 8}},
      {{1.0, 0, 0, 400, 300}, {0, 8}},           // narrower than the bar: at the left edge
      {{1.0, 1600, 0, 1920, 1080}, {2280, 8}},   // a second screen
      {{2.0, -2880, -200, 2880, 1800}, {0, 0}},  // left of and above the primary: raised to 0
      {{0.0, 0, 0, 1000, 800}, {220, 8}},        // no scale: 1
  };
  for (const Case& c : cases) EXPECT_EQ(bar_place(c.screen), c.place) << c.screen.x << "," << c.screen.width;
}

TEST(RemoteScreens, NamesPrimaryAndRecords) {
  // A monitor without a name is numbered by its place in the list, so the third is "Screen 3"
  // although it is only the second unnamed one.
  const std::vector<shell::Monitor> monitors = {
      {"", 0, 0, 2880, 1800, 2.0},
      {"DP-2", 2880, 0, 1920, 1080, 1.0},
      {"", 0, 0, 2880, 1800, 2.0},  // a mirror of the primary
  };
  const auto list = screens(monitors, shell::Screen{0, 0, 2880, 1800, 2.0});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Screen 1");
  EXPECT_EQ(list[1].name, "DP-2");
  EXPECT_EQ(list[2].name, "Screen 3");
  EXPECT_TRUE(list[0].primary);
  EXPECT_FALSE(list[1].primary);
  // The mirror has the same rectangle as the primary screen passed in, and that match marks it, so
  // two entries can be primary at once.
  EXPECT_TRUE(list[2].primary);
  EXPECT_EQ(to_json(list).dump(),
            R"([{"index":0,"name":"Screen 1","x":0,"y":0,"width":2880,"height":1800,"scale":2.0,"primary":true},)"
            R"({"index":1,"name":"DP-2","x":2880,"y":0,"width":1920,"height":1080,"scale":1.0,"primary":false},)"
            R"({"index":2,"name":"Screen 3","x":0,"y":0,"width":2880,"height":1800,"scale":2.0,"primary":true}])");
  EXPECT_FALSE(screens(monitors, std::nullopt)[0].primary);
}

TEST(RemoteScreens, TheSessionScreenFallsBackToThePrimaryThenTheFirst) {
  const std::vector<shell::Monitor> three = {
      {"a", 0, 0, 100, 100, 1.0}, {"b", 100, 0, 200, 100, 1.0}, {"c", 300, 0, 300, 100, 2.0}};
  // The screen passed in matches "b", so the primary is index 1 and the fallback to it can be told
  // apart from the fallback to index 0.
  const auto with_primary = screens(three, shell::Screen{100, 0, 200, 100, 1.0});
  EXPECT_EQ(remote_rect(with_primary, 2), (RemoteRect{2.0, 300, 0, 300, 100}));
  // Index 5 is past the end of three screens.
  EXPECT_EQ(remote_rect(with_primary, 5), (RemoteRect{1.0, 100, 0, 200, 100}));
  EXPECT_EQ(remote_rect(screens(three, std::nullopt), 5), (RemoteRect{1.0, 0, 0, 100, 100}));
  // An empty list gives a default rectangle instead of reading past the end.
  EXPECT_EQ(remote_rect({}, 0), RemoteRect{});
}

TEST(RemoteScreens, Readiness) {
  EXPECT_EQ(Readiness{true}.to_json().dump(), R"({"input":true,"reason":null,"screenRecording":true})");
  EXPECT_EQ(Readiness{false}.to_json().dump(), R"({"input":false,"reason":"accessibility","screenRecording":true})");
}

TEST(RemoteRecords, BeginAndUpdateReadAsObjectsOrArrays) {
  // The extra key "x" is ignored and does not make the record unreadable.
  const auto begin = read_begin(json::Value::parse(
      R"({"sessionId":"s1","people":["A","B"],"control":true,"screen":1,"organization":"Org","external":false,"x":1})"));
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->session_id, "s1");
  EXPECT_EQ(begin->people, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(begin->control);
  EXPECT_EQ(begin->screen, 1u);
  EXPECT_EQ(begin->organization, "Org");
  EXPECT_FALSE(begin->external);
  EXPECT_TRUE(read_begin(json::Value::parse(R"(["s",[],false,0,"",true])")));
  // Each text departs from a readable record in one point: a missing key, a negative or fractional
  // screen, a null, a wrong type, or an array one value short.
  for (const char* bad : {
           R"({"sessionId":"s","people":[],"control":true,"screen":0,"organization":"o"})",
           R"({"sessionId":"s","people":[],"control":true,"screen":-1,"organization":"o","external":false})",
           R"({"sessionId":"s","people":[],"control":true,"screen":0,"organization":null,"external":false})",
           R"({"sessionId":"s","people":[1],"control":true,"screen":0,"organization":"o","external":false})",
           R"({"sessionId":"s","people":[],"control":"yes","screen":0,"organization":"o","external":false})",
           R"({"sessionId":"s","people":[],"control":true,"screen":1.5,"organization":"o","external":false})",
           R"(["s",[],false,0,""])",
       }) {
    EXPECT_FALSE(read_begin(json::Value::parse(bad))) << bad;
  }
  const auto update = read_update(json::Value::parse(R"({"people":["A"],"control":false,"paused":true,"screen":2})"));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->paused);
  EXPECT_EQ(update->screen, 2u);
  EXPECT_TRUE(read_update(json::Value::parse(R"([[],true,false,0])")));
  // paused has no default: leaving it out or giving null makes the update unreadable.
  EXPECT_FALSE(read_update(json::Value::parse(R"({"people":[],"control":false,"screen":0})")));
  EXPECT_FALSE(read_update(json::Value::parse(R"({"people":[],"control":false,"paused":null,"screen":0})")));
}

}  // namespace
}  // namespace corvane::remote
