/*
 * Pins the table that turns the name of a physical key into a Mac code and an evdev code, and the
 * flag bits of the modifiers. Names must match whole and in their exact case; the one leniency
 * shown is leading zeros in a Digit or F number. Values are compared for a sample, while the
 * counting test asks only whether each code is found.
 */
#include "remote/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::remote {
namespace {

TEST(KeyTable, KnowsTheCodesByTheirExactNames) {
  struct Case {
    const char* code;
    std::uint16_t mac;
    std::uint16_t evdev;
  };
  // A sample of every group; the input event codes are those of linux/input-event-codes.h, and on X
  // the keycode is that plus 8 (KeyA 38).
  const Case known[] = {
      {"KeyA", 0, 30},         {"KeyQ", 12, 16},       {"KeyZ", 6, 44},          {"KeyV", 9, 47},
      {"Digit0", 29, 11},      {"Digit7", 26, 8},      {"Digit07", 26, 8},       {"Digit0007", 26, 8},
      {"Numpad0", 82, 82},     {"Numpad9", 92, 73},    {"F1", 122, 59},          {"F01", 122, 59},
      {"F10", 109, 68},        {"F12", 111, 88},       {"Backspace", 51, 14},    {"Delete", 117, 111},
      {"Insert", 114, 110},    {"PrintScreen", 105, 99}, {"ScrollLock", 107, 70}, {"Pause", 113, 119},
      {"NumLock", 71, 69},     {"MetaLeft", 55, 125},  {"MetaRight", 54, 126},   {"ContextMenu", 110, 127},
      {"IntlBackslash", 10, 86}, {"NumpadEnter", 76, 96}, {"NumpadAdd", 69, 78}, {"ControlRight", 62, 97},
      {"AltRight", 61, 100},   {"ArrowUp", 126, 103},  {"Space", 49, 57},        {"Quote", 39, 40},
  };
  for (const Case& c : known) {
    const auto codes = key_codes(c.code);
    ASSERT_TRUE(codes) << c.code;
    EXPECT_EQ(codes->mac, c.mac) << c.code;
    EXPECT_EQ(codes->evdev, c.evdev) << c.code;
    // key_info gives the Mac code alone and has to agree with key_codes.
    EXPECT_EQ(key_info(c.code), c.mac) << c.code;
  }
  // Near misses: a number outside the group's range, a sign, no number, a wrong case, or a
  // trailing letter. The long run of nines must fail and not overflow into a valid digit.
  for (const char* unknown : {"Fn", "F13", "F0", "F", "F+1", "Keya", "KeyAB", "Key", "keyA", "Digit10", "Digit",
                              "Digit+7", "Numpad10", "NumpadX", "shiftLeft", "", "Digit99999999999999999999"}) {
    EXPECT_FALSE(key_codes(unknown)) << unknown;
  }
}

TEST(KeyTable, HoldsOneHundredAndFiveCodes) {
  int count = 0;
  // has_value() adds 1 for a code that is found and 0 otherwise.
  for (char c = 'A'; c <= 'Z'; ++c) count += key_codes(std::string("Key") + c).has_value();
  for (int i = 0; i <= 9; ++i) count += key_codes("Digit" + std::to_string(i)).has_value();
  for (int i = 0; i <= 9; ++i) count += key_codes("Numpad" + std::to_string(i)).has_value();
  for (int i = 1; i <= 12; ++i) count += key_codes("F" + std::to_string(i)).has_value();
  for (const char* named :
       {"Backspace", "Tab", "Enter", "Escape", "Space", "CapsLock", "ShiftLeft", "ShiftRight", "ControlLeft",
        "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "ContextMenu", "ArrowLeft", "ArrowRight",
        "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "PrintScreen", "ScrollLock",
        "Pause", "NumLock", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "IntlBackslash", "Semicolon",
        "Quote", "Backquote", "Comma", "Period", "Slash", "NumpadAdd", "NumpadSubtract", "NumpadMultiply",
        "NumpadDivide", "NumpadDecimal", "NumpadEnter"}) {
    count += key_codes(named).has_value();
  }
  // 26 letters, 10 digits, 10 numpad digits and 12 function keys make 58; the 47 names above bring
  // it to 105.
  EXPECT_EQ(count, 105);
}

TEST(KeyTable, ModifiersAndTheirFlags) {
  // Left and right share one bit, so the flags alone cannot tell which of the two is held.
  EXPECT_EQ(modifier_flag("ShiftLeft"), 0x20000u);
  EXPECT_EQ(modifier_flag("ShiftRight"), 0x20000u);
  EXPECT_EQ(modifier_flag("ControlRight"), 0x40000u);
  EXPECT_EQ(modifier_flag("AltLeft"), 0x80000u);
  EXPECT_EQ(modifier_flag("MetaRight"), 0x100000u);
  // 0 means that the key is not tracked as a modifier, and CapsLock counts among those.
  EXPECT_EQ(modifier_flag("CapsLock"), 0u);
  EXPECT_EQ(modifier_flag("KeyA"), 0u);
}

}  // namespace
}  // namespace corvane::remote
