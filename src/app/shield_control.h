// Ties the clipboard owner and the shield to the rest of the program: the bodies of the clipboard
// and shield commands, and the three ways the watchers tell the user about a finding (a page event
// for the shield list, a "dangerous" alert window, a "suspicious" corner notice).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "settings/settings.h"
#include "shield/clipboard.h"

namespace corvane::shield_control {

inline constexpr std::string_view kShieldEvent = "corvane:shield";

// The longest text clipboard_copy puts on the clipboard.
inline constexpr std::size_t kCopyLimit = 16'384;

// Whether a sharing or recording program runs at this moment (presentation::check by default).
using SharingCheck = std::function<bool()>;
bool sharing_now();

// clipboard_copy, its refusals in this order: "blocked_sharing" while blockCopyWhileSharing is on
// and the screen is shared (the sharing flag, or, when it is not set, `check` at this moment);
// "invalid" for a text of 0 or more than 16,384 bytes; "clipboard_unavailable" from the owner. The
// clear time is min(clearSeconds, clipboardSeconds): the page may shorten what the settings allow,
// never lengthen it. A copy ends quick access and hides the main window, and answers null. `text`
// is wiped on every path.
Result<json::Value> clipboard_copy(App& app, clipboard::SecretClipboard& owner, const settings::Settings& settings,
                      bool sharing_flag, secret::String text, std::uint64_t clear_seconds,
                      const SharingCheck& check = sharing_now);

// clipboard_clear: our secret taken off when the clipboard still holds it; answered null.
void clipboard_clear(clipboard::SecretClipboard& owner);

// shield_take_clipboard: the clipboard's text when its shield::digest is exactly `digest` (the text
// stays on the clipboard, and does not become ours); "empty" when there is no text to read,
// "changed" for a text of another digest.
Result<json::Value> shield_take_clipboard(clipboard::SecretClipboard& owner, std::string_view digest);

// shield_clear_clipboard: without a digest the clipboard is emptied whatever it holds; with one, only
// when it holds a text of exactly that shield::digest. True when it was emptied (or asked to be).
bool shield_clear_clipboard(clipboard::SecretClipboard& owner, const std::optional<std::string>& digest);

// shield_status: the shield's switches from one reading of the effective settings, the organisation
// baseline, and the two flags, as a value tree (keys sorted).
json::Value shield_status(const settings::SettingsStore& settings, bool panic_active, bool sharing);

// guard_alert: an object whose "toast" is the boolean true goes to the corner notice, any other
// object to the alert window, unchanged, and null is the answer; "invalid" for any value that is not
// an object.
Result<json::Value> guard_alert(App& app, const json::Value& alert);

// From any thread, returning at once: "corvane:shield" with `detail` into the main window (not
// shown, no attention asked); an alert window of level "dangerous"; a corner notice of level
// "suspicious". A notice with an empty title shows nothing.
void shield_event(App& app, json::Value detail);
void shield_alert(App& app, std::string title, std::string detail);
void shield_warning(App& app, std::string title, std::string detail);

}  // namespace corvane::shield_control
