// Managed preferences: what an administrator forces or sets system-wide for the application
// domain. On Linux two root-owned JSON objects stand in for the macOS preference domains:
// the forced file (like a configuration profile) and the system-wide file (any user, any host).
// The user's own files are never read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane::platform {

class ManagedPreferences {
 public:
  virtual ~ManagedPreferences() = default;
  // Whether a profile forces the key (exact, case-sensitive name).
  virtual bool is_forced(std::string_view key) const = 0;
  // The forced value, or the system-wide value, as a JSON boolean, integer (signed 64-bit) or text;
  // none when the key has no value of those kinds.
  virtual std::optional<json::Value> forced_value(std::string_view key) const = 0;
  virtual std::optional<json::Value> system_value(std::string_view key) const = 0;
};

inline constexpr std::string_view kForcedPreferencesPath = "/etc/corvane/managed/com.tarnwick.corvane.json";
inline constexpr std::string_view kSystemPreferencesPath = "/etc/corvane/com.tarnwick.corvane.json";

// The two JSON files, read once when constructed. A file that is missing, not a regular file, not
// owned by root, writable by group or others, larger than 1 MiB, not a JSON object or naming a key
// twice is ignored as a whole. Each value maps as a preference value would: a boolean stays a
// boolean, a number that converts to a signed 64-bit integer without loss becomes that integer, a
// string stays a text; anything else (other numbers, null, arrays, objects) is left out.
class ManagedPreferenceFiles : public ManagedPreferences {
 public:
  ManagedPreferenceFiles(std::filesystem::path forced = std::filesystem::path(kForcedPreferencesPath),
                         std::filesystem::path system = std::filesystem::path(kSystemPreferencesPath));

  bool is_forced(std::string_view key) const override;
  std::optional<json::Value> forced_value(std::string_view key) const override;
  std::optional<json::Value> system_value(std::string_view key) const override;

 private:
  struct Domain {
    std::map<std::string, json::Value, std::less<>> present;  // every key of the file
  };
  static std::optional<json::Value> mapped(const Domain& d, std::string_view key);
  Domain forced_;
  Domain system_;
};

}  // namespace corvane::platform
