// The managed policy: what an organisation's administrators force through the managed preferences
// of the domain com.tarnwick.corvane. Read once at start-up; never changes afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::platform {
class ManagedPreferences;
}

namespace corvane::managed {

inline constexpr std::string_view kDomain = "com.tarnwick.corvane";
inline constexpr std::string_view kSource = "managed-preferences";

struct Policy {
  bool managed = false;
  std::optional<std::string> source;
  std::optional<std::string> organizationName;
  std::optional<std::string> supportUrl;
  std::vector<std::string> allowedEmailDomains;
  std::optional<bool> lockOnBlur;
  std::optional<bool> lockOnHide;
  std::optional<bool> hotkeyEnabled;
  std::optional<std::uint64_t> maxClipboardSeconds;
  std::optional<std::uint64_t> idleLockMinutes;
  bool disableBiometric = false;
  bool disableUpdates = false;
  std::optional<bool> autoStart;
  std::optional<bool> offlineAccess;
  std::optional<bool> browserIntegration;
  std::vector<std::string> extensionIds;
  std::optional<bool> autoType;
  std::optional<bool> sshAgent;
  std::optional<bool> commandLine;
  std::optional<bool> downloadProtection;
  std::optional<bool> presentationAuto;
  std::optional<bool> clipboardShield;
  std::optional<bool> clipboardAutoClear;
  std::optional<bool> linkCheck;
  std::optional<bool> stickyScan;
  std::optional<bool> wifiCheck;
  std::optional<bool> blockCopyWhileSharing;
  std::optional<bool> panicHotkey;
  std::optional<bool> autoTypeBlockBrowsers;
  std::optional<bool> browserWatch;
  std::optional<bool> blockDangerousSites;
  std::optional<bool> networkWatch;
  std::optional<bool> systemWatch;
  std::optional<std::string> controllerDevice;
  std::optional<std::string> controllerKey;
  std::optional<bool> remoteUnattended;

  bool operator==(const Policy&) const = default;

  // Builds the record from the values read for the preference names (matched ignoring ASCII case,
  // the first match in key order); `source` labels a record in which anything is managed.
  static Policy from_values(const std::map<std::string, json::Value>& values, std::string_view source);
};

// The 34 preference names in the order they are read.
const std::vector<std::string_view>& preference_names();

// The record's JSON form: all 36 keys in declaration order, absent values as null.
json::Ordered to_ordered(const Policy& policy);

// Value readers.
std::optional<std::string> text(const json::Value& v);
std::optional<bool> flag(const json::Value& v);
std::optional<std::uint64_t> number(const json::Value& v);
std::vector<std::string> list(const json::Value& v);

// Validators.
bool valid_domain(std::string_view s);
bool valid_extension_id(std::string_view s);

// Command desktop_policy: a copy of the policy the settings store holds. Cannot fail.
json::Ordered desktop_policy(const Policy& policy);

namespace platform {
// Reads the 34 preference names through the managed-preferences layer (the forced value when a
// profile forces the key, else the system-wide value) and builds the policy.
Policy load(const corvane::platform::ManagedPreferences& prefs);
// The same over the system's own preference files.
Policy load();
}  // namespace platform

}  // namespace corvane::managed
