/*
 * Command input is checked before the clipboard is written or a window opened, and a refusal comes
 * back as a short failure word for the page. No state is kept here between calls: a clipboard text
 * is recognised by hashing a fresh reading and comparing it with the digest the caller holds.
 * Findings travel the other way, and alerts and warnings are queued on the runtime so that the
 * reporting thread does not wait for a window.
 */
#include "app/shield_control.h"

#include <algorithm>

#include "app/alerts.h"
#include "app/main_window.h"
#include "app/menus.h"
#include "app/page_events.h"
#include "shield/presentation.h"
#include "shield/shield.h"

namespace corvane::shield_control {

namespace {

// The payload carries no "toast" key, so the caller picks the window by the function it calls;
// guard_alert would send this same object to the alert window.
json::Value notice(std::string_view level, std::string title, std::string detail) {
  return {{"detail", std::move(detail)}, {"level", level}, {"site", ""}, {"title", std::move(title)}};
}

}  // namespace

bool sharing_now() { return presentation::check().sharing; }

Result<json::Value> clipboard_copy(App& app, clipboard::SecretClipboard& owner, const settings::Settings& settings,
                      bool sharing_flag, secret::String text, std::uint64_t clear_seconds,
                      const SharingCheck& check) {
  // The order of the tests matters: `check` looks at the running programs only when the setting is
  // on and the flag has not already settled the answer.
  if (settings.blockCopyWhileSharing && (sharing_flag || check())) return Failure{"blocked_sharing"};
  // The size counts bytes, not characters: 16,384 passes and 16,385 is refused, and accented
  // letters use up the limit sooner.
  if (text.empty() || text.size() > kCopyLimit) return Failure{"invalid"};
  // With clipboardSeconds at 30, a page asking for 90 gets 30 and one asking for 10 gets 10.
  if (Status copied = owner.copy(text.view(), std::min(clear_seconds, settings.clipboardSeconds)); !copied) {
    return Failure{copied.error()};
  }
  // Reached only after a successful copy, so a refused or failed one leaves the window open for
  // the page to show the error.
  main_window::end_quick(app, true);
  return json::Value(nullptr);
}

void clipboard_clear(clipboard::SecretClipboard& owner) { owner.clear_if_ours(); }

Result<json::Value> shield_take_clipboard(clipboard::SecretClipboard& owner, std::string_view digest) {
  const std::optional<secret::String> text = owner.read_text();
  if (!text) return Failure{"empty"};
  // The text returned below is the same reading that was hashed, so a clipboard change in between
  // cannot slip in another text.
  if (shield::digest(text->view()) != digest) return Failure{"changed"};
  return json::Value(std::string(text->view()));
}

bool shield_clear_clipboard(clipboard::SecretClipboard& owner, const std::optional<std::string>& digest) {
  if (digest) {
    const std::optional<secret::String> text = owner.read_text();
    // An unreadable clipboard counts as a mismatch: the answer is false and nothing is cleared.
    if (!text || shield::digest(text->view()) != *digest) return false;
  }
  (void)owner.clear_all();  // a clipboard that cannot be emptied changes nothing in the answer
  return true;
}

json::Value shield_status(const settings::SettingsStore& store, bool panic_active, bool sharing) {
  const settings::Settings s = store.get();
  return {
      {"autoTypeBlockBrowsers", s.autoTypeBlockBrowsers},
      {"baseline", settings::to_value(store.baseline())},
      {"blockCopyWhileSharing", s.blockCopyWhileSharing},
      {"blockDangerousSites", s.blockDangerousSites},
      {"browserWatch", s.browserWatch},
      // No source of the front browser tab's address exists on this platform.
      {"browserWatchSupported", false},
      {"clipboardAutoClear", s.clipboardAutoClear},
      {"clipboardShield", s.clipboardShield},
      {"linkCheck", s.linkCheck},
      {"networkWatch", s.networkWatch},
      {"networkWatchSupported", true},
      {"panicActive", panic_active},
      {"panicHotkey", s.panicHotkey},
      {"panicShortcut", menus::kPanicChord},
      {"sharing", sharing},
      {"stickyScan", s.stickyScan},
      {"systemWatch", s.systemWatch},
      {"wifiCheck", s.wifiCheck},
  };
}

Result<json::Value> guard_alert(App& app, const json::Value& alert) {
  if (!alert.is_object()) return Failure{"invalid"};
  const auto toast = alert.find("toast");
  // The type is tested before get<bool>(), which throws on other types; a "toast" of 1 or "true"
  // therefore goes to the alert window.
  if (toast != alert.end() && toast->is_boolean() && toast->get<bool>()) {
    alerts::show_toast(app, alert);
  } else {
    alerts::show_alert(app, alert);
  }
  return json::Value(nullptr);
}

void shield_event(App& app, json::Value detail) { notify_page(app, kShieldEvent, std::move(detail), false); }

void shield_alert(App& app, std::string title, std::string detail) {
  // The task owns its copy of `app` and the finished payload, so it can run after the caller's
  // strings are gone.
  app.runtime.spawn([app, payload = notice("dangerous", std::move(title), std::move(detail))]() mutable {
    alerts::show_alert(app, payload);
  });
}

void shield_warning(App& app, std::string title, std::string detail) {
  app.runtime.spawn([app, payload = notice("suspicious", std::move(title), std::move(detail))]() mutable {
    alerts::show_toast(app, payload);
  });
}

}  // namespace corvane::shield_control
