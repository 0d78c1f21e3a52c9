// The keys a remote supporter can press: W3C UI Events KeyboardEvent `code` values, each with the
// virtual key code of the peer's key table and the Linux input event code of the same physical key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::remote {

struct KeyCodes {
  std::uint16_t mac = 0;    // the virtual key code
  std::uint16_t evdev = 0;  // the Linux input event code (X keycode minus 8)
  bool operator==(const KeyCodes&) const = default;
};

// The 105 known codes, matched exactly (case included): "KeyA" to "KeyZ"; "Digit", "Numpad" followed
// by a decimal number 0 to 9 and "F" by one of 1 to 12 (leading zeros allowed: "Digit07" is "Digit7",
// "F01" is "F1"); and 47 named keys. None for any other text.
std::optional<KeyCodes> key_codes(std::string_view code);

// The virtual key code alone.
std::optional<std::uint16_t> key_info(std::string_view code);

// The modifier flag a code sets while held: Shift 0x20000, Control 0x40000, Alt 0x80000, Meta
// 0x100000 (left and right alike); 0 for every other code, CapsLock included.
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kControlFlag = 0x40000;
inline constexpr std::uint64_t kAltFlag = 0x80000;
inline constexpr std::uint64_t kMetaFlag = 0x100000;
std::uint64_t modifier_flag(std::string_view code);

}  // namespace corvane::remote
