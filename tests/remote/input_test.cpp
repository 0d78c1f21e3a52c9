/*
 * Checks how requests for keys, text, buttons and moves become the posts that a sink receives. The
 * fixture joins an Input and a RecordingInput to one FakeTime, so gaps between posts are exact and
 * a test moves the clock by hand instead of waiting. An Input keeps state from call to call, such
 * as modifiers, held buttons, the click count and the pointer's place, so the order of calls is
 * part of each case. A refusal is staged with refuse_when and comes back as the error "blocked".
 */
#include "remote/input.h"

#include <gtest/gtest.h>

#include "support/remote_support.h"

namespace corvane::remote::platform {
namespace {

using namespace std::chrono_literals;
using corvane::platform::KeyPost;
using corvane::platform::MousePost;
using corvane::platform::RecordingInput;
using Kind = RecordingInput::Posted::Kind;
using test_support::FakeTime;

class InputLayer : public ::testing::Test {
 protected:
  // Must stay first: members are built in order of declaration, sink takes its clock from time,
  // and input takes the sink as well as the clock and sleeper.
  FakeTime time;
  std::shared_ptr<RecordingInput> sink = std::make_shared<RecordingInput>(time.recording_clock());
  Input input{sink, time.clock(), time.sleeper()};
  const RemoteRect one{1.0, 0, 0, 1600, 1200};

  std::vector<MousePost> mice() const {
    std::vector<MousePost> out;
    for (const auto& p : sink->posted(Kind::Mouse)) out.push_back(p.mouse);
    return out;
  }
};

TEST_F(InputLayer, KeysCarryTheModifiersHeldAtThatMoment) {
  ASSERT_TRUE(input.key("MetaLeft", true));
  ASSERT_TRUE(input.key("KeyV", true));
  ASSERT_TRUE(input.key("KeyV", false));
  ASSERT_TRUE(input.key("MetaLeft", false));
  ASSERT_TRUE(input.key("ShiftRight", true));
  ASSERT_TRUE(input.key("ControlLeft", true));
  ASSERT_TRUE(input.key("KeyA", true));
  ASSERT_TRUE(input.key("ShiftRight", false));
  ASSERT_TRUE(input.key("KeyA", false));
  // Each row is the Mac code, the evdev code, down and the flags. A modifier's own down already
  // carries its flag and its up no longer does. Shift 0x20000 and Control 0x40000 give 0x60000;
  // once Shift is up, KeyA's up carries 0x40000 although its down had both.
  const std::vector<KeyPost> expected = {
      {55, 125, true, 0x100000},  {9, 47, true, 0x100000},   {9, 47, false, 0x100000},
      {55, 125, false, 0},        {60, 54, true, 0x20000},   {59, 29, true, 0x60000},
      {0, 30, true, 0x60000},     {60, 54, false, 0x40000},  {0, 30, false, 0x40000},
  };
  std::vector<KeyPost> keys;
  for (const auto& p : sink->posted(Kind::Key)) keys.push_back(p.key);
  EXPECT_EQ(keys, expected);
}

TEST_F(InputLayer, CodesTheTableLacksPostNothingAndSucceed) {
  // Success without a post lets a caller tell an unknown code from one the sink refused, which
  // gives "blocked".
  for (const char* code : {"Fn", "F13", "Keya", "KeyAB", "Digit10"}) EXPECT_TRUE(input.key(code, true)) << code;
  EXPECT_TRUE(sink->posted().empty());
  // CapsLock is a key but no tracked modifier.
  ASSERT_TRUE(input.key("CapsLock", true));
  ASSERT_TRUE(input.key("KeyA", true));
  EXPECT_EQ(sink->posted().back().key.flags, 0u);
}

TEST_F(InputLayer, ARefusedKeyIsBlockedAndItsFlagStays) {
  sink->refuse_when([](const RecordingInput::Posted&) { return true; });
  const Status s = input.key("ShiftLeft", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "blocked");
  // The refusal does not take the flag back: the state follows the key that was asked for, not
  // what the sink accepted.
  EXPECT_EQ(input.pointer().flags, 0x20000u);
}

TEST_F(InputLayer, TextGoesInRunsOfTwentyUnitsTwoMillisecondsApart) {
  ASSERT_TRUE(input.text(std::string(45, 'x')));
  const auto runs = sink->posted(Kind::Text);
  // 45 units go out as 20 + 20 + 5.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].text.size(), 20u);
  EXPECT_EQ(runs[1].text.size(), 20u);
  EXPECT_EQ(runs[2].text, u"xxxxx");
  EXPECT_EQ(runs[1].at - runs[0].at, 2ms);
  EXPECT_EQ(runs[2].at - runs[1].at, 2ms);

  // UTF-16: "é€" are one unit each, "😀" two; a pair is never cut in two.
  sink->clear();
  // The first two characters and 17 letters fill 19 units. The emoji needs two, which would make
  // 21, so it moves whole to the second run and leaves the first one short.
  ASSERT_TRUE(input.text("\xC3\xA9\xE2\x82\xAC" + std::string(17, 'a') + "\xF0\x9F\x98\x80" + "b"));
  const auto more = sink->posted(Kind::Text);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].text, u"é€" + std::u16string(17, u'a'));
  EXPECT_EQ(more[1].text, u"\U0001F600b");
}

TEST_F(InputLayer, TextStopsAtTheFirstRefusedRun) {
  int runs = 0;
  // The && keeps other kinds of post out of the count, so exactly the second text run is refused.
  sink->refuse_when([&runs](const RecordingInput::Posted& p) { return p.kind == Kind::Text && ++runs == 2; });
  const Status s = input.text(std::string(60, 'y'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "blocked");
  // 60 units would make three runs. The filter would let the third pass, so a single recorded run
  // shows that sending stopped at the refusal.
  EXPECT_EQ(sink->posted(Kind::Text).size(), 1u);
}

TEST_F(InputLayer, ClickCountsFollowTheButtonAndTheInterval) {
  // Each call presses and releases at the same pixel, so only the button and the time between
  // calls can change the count.
  const auto down = [&](unsigned b) {
    EXPECT_TRUE(input.button(b, true, Pixel{10, 10}, one));
    EXPECT_TRUE(input.button(b, false, Pixel{10, 10}, one));
    return mice().back().clicks;  // the up carries the count of the down before it
  };
  EXPECT_EQ(down(0), 1);
  time.advance(300ms);
  EXPECT_EQ(down(0), 2);
  time.advance(300ms);
  EXPECT_EQ(down(0), 3);
  time.advance(300ms);
  // A fourth quick click stays at 3, the highest count.
  EXPECT_EQ(down(0), 3);
  time.advance(300ms);
  EXPECT_EQ(down(2), 1);  // another button
  time.advance(450ms);
  EXPECT_EQ(down(2), 1);  // 450 ms is too long
  // The gap must be shorter than 450 ms: 449 still adds to the count, while 450 above started
  // again at 1.
  time.advance(449ms);
  EXPECT_EQ(down(2), 2);
}

TEST(InputLayerStart, AnUpBeforeAnyClickCountsOne) {
  FakeTime time;
  auto sink = std::make_shared<RecordingInput>();
  Input input{sink, time.clock(), time.sleeper()};
  ASSERT_TRUE(input.button(0, false, std::nullopt, RemoteRect{}));
  ASSERT_EQ(sink->posted().size(), 1u);
  // There is no earlier down whose count the up could carry, so it gets 1 and not 0.
  EXPECT_EQ(sink->posted()[0].mouse.clicks, 1);
  EXPECT_EQ(sink->posted()[0].mouse.kind, MousePost::Kind::Up);
}

TEST_F(InputLayer, ButtonsMapToTheSinksNumbersAndMovesDragWhileOneIsHeld) {
  ASSERT_TRUE(input.move_to(100, 50, one));
  ASSERT_TRUE(input.button(0, true, Pixel{200, 60}, one));
  ASSERT_TRUE(input.move_to(300, 70, one));
  ASSERT_TRUE(input.button(0, false, std::nullopt, one));
  ASSERT_TRUE(input.move_to(310, 80, one));
  ASSERT_TRUE(input.button(2, true, std::nullopt, one));
  ASSERT_TRUE(input.move_to(320, 90, one));
  ASSERT_TRUE(input.button(1, true, std::nullopt, one));
  ASSERT_TRUE(input.button(4, true, std::nullopt, one));
  ASSERT_TRUE(input.move_to(330, 95, one));
  const auto m = mice();
  // Ten calls make ten posts, so m[i] belongs to the call at the same place above.
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m[0].kind, MousePost::Kind::Moved);
  EXPECT_EQ(m[1].kind, MousePost::Kind::Down);
  EXPECT_EQ(m[1].button, 0);
  EXPECT_EQ(m[1].pixel, (MousePost::Pixel{200, 60}));
  EXPECT_EQ(m[2].kind, MousePost::Kind::Dragged);
  EXPECT_EQ(m[2].button, 0);
  EXPECT_EQ(m[3].kind, MousePost::Kind::Up);
  EXPECT_EQ(m[3].pixel, std::nullopt);  // at the pointer's place
  EXPECT_EQ(m[3].x, 300);
  EXPECT_EQ(m[4].kind, MousePost::Kind::Moved);
  // Numbers 1 and 2 change places on the way to the sink: 2 becomes 1 here and 1 becomes 2 below,
  // while 0 and 4 pass unchanged.
  EXPECT_EQ(m[5].button, 1);  // secondary: the right button
  EXPECT_EQ(m[6].kind, MousePost::Kind::Dragged);
  EXPECT_EQ(m[6].button, 1);
  EXPECT_EQ(m[7].button, 2);  // auxiliary: the middle button
  EXPECT_EQ(m[8].button, 4);  // forward
  EXPECT_EQ(m[9].kind, MousePost::Kind::Dragged);
  // Three buttons are down by now, and the drag names the one pressed last.
  EXPECT_EQ(m[9].button, 4);
}

TEST_F(InputLayer, PixelsBecomePointsByTheScaleAndTheSinkGetsThePixels) {
  ASSERT_TRUE(input.move_to(1000, 600, RemoteRect{2.0, 0, 0, 2880, 1800}));
  EXPECT_EQ(input.scale(), 2.0);
  // 1000 / 2 = 500 and 600 / 2 = 300 in points, while the pixel pair is handed on undivided.
  EXPECT_EQ(mice().back().x, 500);
  EXPECT_EQ(mice().back().y, 300);
  EXPECT_EQ(mice().back().pixel, (MousePost::Pixel{1000, 600}));
  // A scale of 0 (no screen) divides by 1 but is stored as it is.
  ASSERT_TRUE(input.button(0, true, Pixel{1000, 600}, RemoteRect{}));
  EXPECT_EQ(input.scale(), 0.0);
  EXPECT_EQ(mice().back().x, 1000);
  ASSERT_TRUE(input.move_to(-40, 7, RemoteRect{-1.0, 0, 0, 10, 10}));
  // A negative scale divides by 1 as well, and a position left of the screen is not pulled back to
  // its edge.
  EXPECT_EQ(mice().back().x, -40);
}

}  // namespace
}  // namespace corvane::remote::platform
