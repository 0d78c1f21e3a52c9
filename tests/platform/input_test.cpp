#include "platform/input.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(WheelCarry, OneClickPerHundredPixelsWithTheRestCarriedPerAxis) {
  struct Step {
    std::int32_t wheel1;
    std::int32_t wheel2;
    WheelCarry::Clicks clicks;
  };
  WheelCarry carry;
  // wheel1 = -dy, wheel2 = -dx: dy 250 then 50 scroll down three clicks; the axes never mix.
  const Step steps[] = {
      {-250, 0, {0, 2, 0, 0}},   {-50, 0, {0, 1, 0, 0}},   {-99, 0, {}},           {99, 0, {}},
      {0, 150, {0, 0, 1, 0}},    {40, -60, {}},            {60, -90, {1, 0, 0, 1}},
      {32768, -32767, {327, 0, 0, 327}},
  };
  // Horizontal after {0,150}: carry 50; -60 gives -10; -90 gives -100, one click right.
  for (const Step& s : steps) EXPECT_EQ(carry.add(s.wheel1, s.wheel2), s.clicks) << s.wheel1 << "," << s.wheel2;
  // What was left (68 up, 67 right) is forgotten at a reset.
  carry.reset();
  EXPECT_EQ(carry.add(-99, 99), WheelCarry::Clicks{});
  EXPECT_EQ(carry.add(-1, 1), (WheelCarry::Clicks{0, 1, 1, 0}));
}

}  // namespace
}  // namespace corvane::platform
