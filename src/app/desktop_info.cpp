/*
 * Collects the abilities of this desktop from the application state, the managed policy and one
 * biometric query, then writes them out as ordered JSON. The policy is consulted before the query,
 * so a disabled method is never asked for.
 */
#include "app/desktop_info.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "app/app_state.h"
#include "settings/biometric.h"
#include "app/menus.h"
#include "settings/secure_store.h"

namespace corvane {

json::Ordered DesktopInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["version"] = version;
  o["os"] = os;
  o["biometric"] = biometric ? json::Ordered(*biometric) : json::Ordered(nullptr);
  o["secureStorage"] = secureStorage;
  o["hotkey"] = hotkey;
  o["hotkeyActive"] = hotkeyActive;
  o["updater"] = updater;
  o["contentProtection"] = contentProtection;
  o["managed"] = managed;
  o["organizationName"] = organizationName ? json::Ordered(*organizationName) : json::Ordered(nullptr);
  return o;
}

DesktopInfo desktop_info(App& app, std::string_view version) {
  AppState* state = &need_state(app);
  DesktopInfo info;
  info.secureStorage = state->secure->is_persistent();
  const managed::Policy& policy = state->settings->policy();
  if (!policy.disableBiometric && state->unlock_dir) {
    // A failed query is logged and leaves the method empty, which becomes null in the JSON.
    // Without the catch, one failing device would cost the page the whole record.
    try {
      info.biometric = biometric::kind();
    } catch (...) {
      log::failed("desktop-info", "asking for the biometric method");
      info.biometric.reset();
    }
  }
  info.version = std::string(version);
  info.os = "linux";
  // The chord's text is reported even when the hotkey is not active; `hotkeyActive` tells the two
  // cases apart.
  info.hotkey = std::string(menus::kQuickChordText);
  info.hotkeyActive = state->quick_hotkey_active.load();
  info.updater = !policy.disableUpdates;
  // X11 offers no protection of a window's content from screen capture.
  info.contentProtection = false;
  info.managed = policy.managed;
  info.organizationName = policy.organizationName;
  return info;
}

}  // namespace corvane
