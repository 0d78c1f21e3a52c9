// The input sink of this desktop: XTest events on the X display that DISPLAY names, over a connection
// of its own, opened at first use and kept; every call holds the sink's one lock.
//
// - Keys: the X keycode of the physical key (its Linux input event code plus 8), whatever the layout.
// - Text: X has no event that carries a text. Each character is typed on a spare keycode (one the
//   keymap leaves empty) bound to the character's keysym on both levels. A keycode keeps its
//   character while text keeps coming, and every keycode is given back once typing has been quiet
//   for a second (a client that reads the keymap late still finds the character it was sent).
// - Pointer: the pointer moves to the pixel given, unscaled; buttons 0 to 4 press X buttons 1, 3, 2,
//   8 and 9.
// - Wheels: one click of X buttons 4 to 7 per 100 pixels, the rest carried per axis (WheelCarry).
// Without a display, or on a server without XTEST, every event answers false and `ready` false.
#pragma once

#include <memory>

#include "platform/input.h"

namespace corvane::platform {

std::shared_ptr<InputSink> x11_input();

}  // namespace corvane::platform
