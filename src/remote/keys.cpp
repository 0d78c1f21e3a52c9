/*
 * Maps key code texts to their two numeric codes through constant tables, and to modifier flags by
 * direct comparison. A lookup tries letters, digits, the named keys, keypad digits and function
 * keys in turn; the numbered families share one bounded number parser. Nothing here is mutable, so
 * concurrent calls need no lock.
 */
#include "remote/keys.h"

#include <array>

namespace corvane::remote {

namespace {

// One row of the named-key table, which is searched from the top by exact comparison.
struct Named {
  std::string_view code;
  KeyCodes codes;
};

// Letters A to Z.
constexpr std::array<KeyCodes, 26> kLetters = {{
    {0, 30},  {11, 48}, {8, 46},  {2, 32},  {14, 18}, {3, 33},  {5, 34},  {4, 35},  {34, 23},
    {38, 36}, {40, 37}, {37, 38}, {46, 50}, {45, 49}, {31, 24}, {35, 25}, {12, 16}, {15, 19},
    {1, 31},  {17, 20}, {32, 22}, {9, 47},  {13, 17}, {7, 45},  {16, 21}, {6, 44},
}};
// Digits 0 to 9.
constexpr std::array<KeyCodes, 10> kDigits = {{
    {29, 11}, {18, 2}, {19, 3}, {20, 4}, {21, 5}, {23, 6}, {22, 7}, {26, 8}, {28, 9}, {25, 10},
}};
// Keypad 0 to 9.
constexpr std::array<KeyCodes, 10> kNumpad = {{
    {82, 82}, {83, 79}, {84, 80}, {85, 81}, {86, 75}, {87, 76}, {88, 77}, {89, 71}, {91, 72}, {92, 73},
}};
// F1 to F12.
constexpr std::array<KeyCodes, 12> kFunction = {{
    {122, 59}, {120, 60}, {99, 61}, {118, 62}, {96, 63}, {97, 64},
    {98, 65},  {100, 66}, {101, 67}, {109, 68}, {103, 87}, {111, 88},
}};

// The named keys. The virtual key codes are those of the peer's table (where its keyboard lacks a
// key it names a stand-in: Help for Insert, F13 to F15 for PrintScreen, ScrollLock and Pause, keypad
// Clear for NumLock); the input event codes are the keys themselves.
constexpr Named kNamed[] = {
    {"Backspace", {51, 14}},       {"Tab", {48, 15}},
    {"Enter", {36, 28}},           {"Escape", {53, 1}},
    {"Space", {49, 57}},           {"CapsLock", {57, 58}},
    {"ShiftLeft", {56, 42}},       {"ShiftRight", {60, 54}},
    {"ControlLeft", {59, 29}},     {"ControlRight", {62, 97}},
    {"AltLeft", {58, 56}},         {"AltRight", {61, 100}},
    {"MetaLeft", {55, 125}},       {"MetaRight", {54, 126}},
    {"ContextMenu", {110, 127}},   {"ArrowLeft", {123, 105}},
    {"ArrowRight", {124, 106}},    {"ArrowUp", {126, 103}},
    {"ArrowDown", {125, 108}},     {"Home", {115, 102}},
    {"End", {119, 107}},           {"PageUp", {116, 104}},
    {"PageDown", {121, 109}},      {"Insert", {114, 110}},
    {"Delete", {117, 111}},        {"PrintScreen", {105, 99}},
    {"ScrollLock", {107, 70}},     {"Pause", {113, 119}},
    {"NumLock", {71, 69}},         {"Minus", {27, 12}},
    {"Equal", {24, 13}},           {"BracketLeft", {33, 26}},
    {"BracketRight", {30, 27}},    {"Backslash", {42, 43}},
    {"IntlBackslash", {10, 86}},   {"Semicolon", {41, 39}},
    {"Quote", {39, 40}},           {"Backquote", {50, 41}},
    {"Comma", {43, 51}},           {"Period", {47, 52}},
    {"Slash", {44, 53}},           {"NumpadAdd", {69, 78}},
    {"NumpadSubtract", {78, 74}},  {"NumpadMultiply", {67, 55}},
    {"NumpadDivide", {75, 98}},    {"NumpadDecimal", {65, 83}},
    {"NumpadEnter", {76, 96}},
};
// Ties the table to the documented total: 26 letters, 10 digits, 10 keypad digits, 12 function
// keys and these 47 make 105.
static_assert(std::size(kNamed) == 47);

// A decimal number (leading zeros allowed) no greater than `max`; none for anything else, the empty
// text included.
std::optional<unsigned> small_number(std::string_view digits, unsigned max) {
  // Without this a bare "Digit" or "Numpad" would read as 0 and press a key.
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value small, so a long text cannot overflow it: "10"
    // with a limit of 9 fails at its second digit, while "007" passes as 7.
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<KeyCodes> key_codes(std::string_view code) {
  // The length is tested first, so reading the fourth character stays in range. "KeyC" gives index
  // 2 and so the pair 8 and 46.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return kLetters[static_cast<std::size_t>(code[3] - 'A')];
  }
  if (code.starts_with("Digit")) {
    if (auto n = small_number(code.substr(5), 9)) return kDigits[*n];
    // No named key starts with "Digit", so a bad number can end the search here.
    return std::nullopt;
  }
  // This must come before the "Numpad" branch, which returns none for any suffix that is not a
  // number and would otherwise hide "NumpadAdd" and its like.
  for (const Named& named : kNamed) {
    if (named.code == code) return named.codes;
  }
  if (code.starts_with("Numpad")) {
    if (auto n = small_number(code.substr(6), 9)) return kNumpad[*n];
    return std::nullopt;
  }
  if (code.starts_with("F")) {
    // The table starts at F1, so "F12" reads entry 11; 0 is refused because subtracting 1 would
    // wrap to a huge index.
    if (auto n = small_number(code.substr(1), 12); n && *n >= 1) return kFunction[*n - 1];
  }
  return std::nullopt;
}

std::optional<std::uint16_t> key_info(std::string_view code) {
  // A code of 0 is a real key ("KeyA"), so callers must test whether the optional holds a value,
  // not whether the number is zero.
  if (auto codes = key_codes(code)) return codes->mac;
  return std::nullopt;
}

// The flags are separate bits and can be combined: Shift with Control held is 0x60000. The zero
// answer lets a caller use the result directly as a test for a modifier.
std::uint64_t modifier_flag(std::string_view code) {
  if (code == "ShiftLeft" || code == "ShiftRight") return kShiftFlag;
  if (code == "ControlLeft" || code == "ControlRight") return kControlFlag;
  if (code == "AltLeft" || code == "AltRight") return kAltFlag;
  if (code == "MetaLeft" || code == "MetaRight") return kMetaFlag;
  return 0;
}

}  // namespace corvane::remote
