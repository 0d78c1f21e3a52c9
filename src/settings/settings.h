// The personal settings, the organisation baseline, the settings store with its effective-settings
// rule, and the settings commands with the application of changes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "settings/managed.h"
#include "base/result.h"
#include "base/service.h"

namespace corvane::settings {

// The user's own choices. Field order is the order of the keys in every JSON form.
struct Settings {
  bool lockOnBlur = false;
  bool lockOnHide = false;
  bool hotkeyEnabled = true;
  std::uint64_t clipboardSeconds = 30;
  bool autoStart = false;
  bool offlineAccess = true;
  bool browserIntegration = false;
  bool autoType = true;
  bool sshAgent = false;
  bool commandLine = false;
  bool downloadProtection = true;
  bool presentationAuto = true;
  bool clipboardShield = true;
  bool clipboardAutoClear = false;
  bool linkCheck = true;
  bool stickyScan = true;
  bool wifiCheck = true;
  bool blockCopyWhileSharing = false;
  bool panicHotkey = true;
  bool autoTypeBlockBrowsers = false;
  bool browserWatch = true;
  bool blockDangerousSites = true;
  bool networkWatch = true;
  bool systemWatch = true;
  bool signinOffers = true;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kSettingsFields = 25;

// The keys of Settings in declaration order.
const std::array<std::string_view, kSettingsFields>& settings_keys();

// What the user's organisation requires of this computer; every field optional. The three word
// fields hold any text until the record is sanitised.
struct OrgBaseline {
  std::optional<std::string> organization;
  std::optional<std::string> clipboard_shield;  // "off", "warn", "clear"
  std::optional<std::string> screen_share;      // "off", "hide", "block_copy"
  std::optional<bool> sticky_note_scan;
  std::optional<bool> require_endpoint_guard;
  std::optional<bool> lock_on_screen_lock;
  std::optional<bool> download_protection;
  std::optional<bool> block_browser_autotype;
  std::optional<bool> wifi_warning;
  std::optional<bool> link_check;
  std::optional<std::string> full_system_scan;  // "off", "daily", "weekly"

  bool operator==(const OrgBaseline&) const = default;

  // The organisation's name made printable (at most 120 characters), words that are not exactly one
  // of their field's words dropped. Cannot fail.
  OrgBaseline sanitized() const;
  // True when every field is absent (the empty baseline).
  bool empty() const { return *this == OrgBaseline{}; }
};

inline constexpr std::size_t kBaselineFields = 11;
const std::array<std::string_view, kBaselineFields>& baseline_keys();

// --- Reading and writing -------------------------------------------------------------------------
// From the whole text of a file: exactly one JSON object or array, surrounded by nothing but
// spaces, tabs, line feeds and carriage returns; a key given twice fails. None on any failure.
std::optional<Settings> read_settings(std::string_view text);
std::optional<OrgBaseline> read_baseline(std::string_view text);
// From an already parsed value (command arguments, the store's patch).
std::optional<Settings> settings_from_value(const json::Value& v);
std::optional<OrgBaseline> baseline_from_value(const json::Value& v);

// The record in declaration order (the command answers; compact when written as text).
json::Ordered to_ordered(const Settings& s);
// Compact text in declaration order, no whitespace.
std::string compact(const Settings& s);
// The file form: one key per line, two-space indent, ": ", no newline after the closing brace.
std::string pretty(const Settings& s);
std::string pretty(const OrgBaseline& b);
// JSON values with every key (an absent baseline field is null); printed, their keys come out
// sorted.
json::Value to_value(const Settings& s);
json::Value to_value(const OrgBaseline& b);

// clipboardSeconds brought into 10..120.
std::uint64_t clamp_clipboard_seconds(std::uint64_t seconds);

// --- The store -----------------------------------------------------------------------------------
class SettingsStore {
 public:
  // Opens the store: reads settings.json (and org-baseline.json beside it) when a path is given;
  // missing, unreadable or invalid files give the defaults or the empty baseline. Writes nothing.
  // A file that is there but cannot be read as its record is named on standard error and moved
  // aside ("<name>.unreadable-<now>") before the first write of that file, so that what the user
  // had is never written over. `now` gives the Unix time for that name.
  SettingsStore(std::optional<std::filesystem::path> settings_path, managed::Policy policy,
                std::function<std::int64_t()> now = nullptr);
  static std::unique_ptr<SettingsStore> load(std::optional<std::filesystem::path> settings_path,
                                             managed::Policy policy) {
    return std::make_unique<SettingsStore>(std::move(settings_path), std::move(policy));
  }

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The effective settings: personal, raised by the baseline, overridden by the policy, with the
  // policy's clipboard cap. Never fails and never touches the disk.
  Settings get() const;
  Settings personal() const;
  OrgBaseline baseline() const;
  const managed::Policy& policy() const { return policy_; }
  const std::optional<std::filesystem::path>& settings_path() const { return settings_path_; }
  const std::optional<std::filesystem::path>& baseline_path() const { return baseline_path_; }

  // Stores the personal settings (clamped) and answers the new effective settings, or
  // "settings_unavailable" when settings.json could not be written, or an unreadable one could not
  // be moved aside (memory then stays unchanged).
  Result<Settings> set(Settings s);
  // Merges the entries whose keys are settings keys into the personal settings and stores the
  // result: "invalid_settings" when it does not read back as a record, else as set().
  Result<Settings> patch(const json::Value::object_t& patch);
  // Counts every store of personal settings or of a baseline, once memory holds it: what a
  // switched-off watcher waits on.
  const service::Signal& changes() const { return changes_; }
  // The entries of `s` that differ from the current effective settings.
  json::Value::object_t changes(const Settings& s) const;
  // Stores a sanitised baseline (none: the empty one, and the file is removed). Cannot fail; an
  // unreadable file that cannot be moved aside is left as it is.
  Settings set_baseline(std::optional<OrgBaseline> baseline);

 private:
  // Moves the file aside when the load found it unreadable; false when it is still in the way.
  bool clear_unreadable(std::atomic<bool>& unreadable, const std::filesystem::path& path);

  const managed::Policy policy_;
  const std::optional<std::filesystem::path> settings_path_;
  const std::optional<std::filesystem::path> baseline_path_;
  std::function<std::int64_t()> now_;
  // Set by the load when the file is there but could not be read as its record.
  std::atomic<bool> settings_unreadable_{false};
  std::atomic<bool> baseline_unreadable_{false};
  mutable std::mutex personal_mutex_;
  std::optional<Settings> personal_;
  mutable std::mutex baseline_mutex_;
  OrgBaseline baseline_;
  service::Signal changes_;
};

// The effective-settings rule on its own: personal settings, baseline and policy.
Settings effective(Settings personal, const OrgBaseline& baseline, const managed::Policy& policy);

// --- Applying changes ------------------------------------------------------------------------------
// The steps that make a change of the effective settings take effect, in the order they run. Each
// runs only when its switches differ between the settings before and after the change.
enum class Step {
  Hotkeys,      // hotkeyEnabled, autoType or panicHotkey: re-register the global shortcuts
  SshAgent,     // sshAgent: start or stop the SSH agent's socket server
  CommandLine,  // commandLine: start or stop the command-line socket server
  LaunchAgent,  // autoStart: write or remove the LaunchAgent
  BrowserLink,  // browserIntegration: the browsers' host manifests and the extension link server
};
inline constexpr std::size_t kSteps = 5;

// The hooks behind the steps. A step whose subsystem has not filled its hook succeeds without doing
// anything. A new ChangeSteps carries the LaunchAgent hook (autostart::platform::set).
class ChangeSteps {
 public:
  // Given the new effective settings; answers success or the step's failure code.
  using Hook = std::function<Status(const Settings& after)>;

  ChangeSteps();
  void set(Step step, Hook hook) { hooks_[static_cast<std::size_t>(step)] = std::move(hook); }

  // apply_settings_change: runs, in order, the steps whose switches differ, stopping at the first
  // failure and answering its code.
  Status apply(const Settings& before, const Settings& after) const;

 private:
  std::array<Hook, kSteps> hooks_;
};

// True when the step's switches differ between the two records.
bool step_needed(Step step, const Settings& before, const Settings& after);

// Stores a patch of personal settings and applies what changed; when applying fails, the previous
// personal settings are stored and applied again and the first failure is answered.
Result<Settings> save_settings_patch(SettingsStore& store, const ChangeSteps& steps,
                                     const json::Value::object_t& patch);

// --- Commands (answers in the record's declaration order) ------------------------------------------
Result<json::Ordered> desktop_settings_get(const SettingsStore& store);
// `settings`: the record as the command's argument reader read it.
Result<json::Ordered> desktop_settings_set(SettingsStore& store, const ChangeSteps& steps, const Settings& settings);
// `patch`: any JSON value; only an object of settings keys is accepted.
Result<json::Ordered> desktop_settings_patch(SettingsStore& store, const ChangeSteps& steps,
                                             const json::Value& patch);
// `baseline`: none for a missing or null argument.
Result<json::Ordered> desktop_org_baseline_set(SettingsStore& store, const ChangeSteps& steps,
                                               std::optional<OrgBaseline> baseline);

}  // namespace corvane::settings
