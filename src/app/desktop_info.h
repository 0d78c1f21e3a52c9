// What the desktop program can do on this computer, for the web application to decide which
// desktop features it offers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "base/json.h"

namespace corvane {

struct DesktopInfo {
  std::string version;
  std::string os;
  std::optional<std::string> biometric;
  bool secureStorage = false;
  std::string hotkey;
  bool hotkeyActive = false;
  bool updater = false;
  bool contentProtection = false;
  bool managed = false;
  std::optional<std::string> organizationName;

  // The record with its keys in declaration order; absent optionals are null.
  json::Ordered to_json() const;
};

// The desktop_info command's body. `version` is the program's version from its package information
// (major.minor.patch with its pre-release and build parts). Loads the secure store on its first use;
// asks for the biometric method (a blocking call) unless the policy disables biometrics or there is
// no unlock folder. Needs the application state (its absence is a programming error); run it in the
// blocking pool.
DesktopInfo desktop_info(App& app, std::string_view version);

}  // namespace corvane
