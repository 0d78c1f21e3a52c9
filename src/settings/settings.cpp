/*
 * Combines three layers into the settings in force: the user's own choices, an organisation
 * baseline and the managed policy. Two field tables drive the reading and writing of JSON, so
 * keys, order and array positions are set in one place. The store reads its two files once, in the
 * constructor, keeps the layers apart and works out the combined result on each get. Saving goes
 * from patch to validation, file and memory, and then runs a hook for each system feature whose
 * effective setting changed. If a hook fails, a settings save is rolled back, but a baseline
 * change stays.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "settings/autostart.h"
#include "settings/data_files.h"

namespace corvane::settings {

namespace {

// --- Field tables --------------------------------------------------------------------------------

struct SettingsField {
  std::string_view key;
  bool Settings::*flag;  // null for clipboardSeconds
};

// Row order is part of the format: it gives the position in the array form and the key order of
// the output, so moving a row changes what an array record means. A missing row would still
// compile and leave an empty key with a null flag, which the code takes for the clipboard number.
constexpr std::array<SettingsField, kSettingsFields> kSettingsTable = {{
    {"lockOnBlur", &Settings::lockOnBlur},
    {"lockOnHide", &Settings::lockOnHide},
    {"hotkeyEnabled", &Settings::hotkeyEnabled},
    {"clipboardSeconds", nullptr},
    {"autoStart", &Settings::autoStart},
    {"offlineAccess", &Settings::offlineAccess},
    {"browserIntegration", &Settings::browserIntegration},
    {"autoType", &Settings::autoType},
    {"sshAgent", &Settings::sshAgent},
    {"commandLine", &Settings::commandLine},
    {"downloadProtection", &Settings::downloadProtection},
    {"presentationAuto", &Settings::presentationAuto},
    {"clipboardShield", &Settings::clipboardShield},
    {"clipboardAutoClear", &Settings::clipboardAutoClear},
    {"linkCheck", &Settings::linkCheck},
    {"stickyScan", &Settings::stickyScan},
    {"wifiCheck", &Settings::wifiCheck},
    {"blockCopyWhileSharing", &Settings::blockCopyWhileSharing},
    {"panicHotkey", &Settings::panicHotkey},
    {"autoTypeBlockBrowsers", &Settings::autoTypeBlockBrowsers},
    {"browserWatch", &Settings::browserWatch},
    {"blockDangerousSites", &Settings::blockDangerousSites},
    {"networkWatch", &Settings::networkWatch},
    {"systemWatch", &Settings::systemWatch},
    {"signinOffers", &Settings::signinOffers},
}};

struct BaselineField {
  std::string_view key;
  std::optional<std::string> OrgBaseline::*text;  // one of the two is set
  std::optional<bool> OrgBaseline::*flag;
};

// Row order matters here as in kSettingsTable. A row with neither pointer set would make
// read_baseline_field go through a null member pointer, since it turns to `flag` whenever `text`
// is null.
constexpr std::array<BaselineField, kBaselineFields> kBaselineTable = {{
    {"organization", &OrgBaseline::organization, nullptr},
    {"clipboard_shield", &OrgBaseline::clipboard_shield, nullptr},
    {"screen_share", &OrgBaseline::screen_share, nullptr},
    {"sticky_note_scan", nullptr, &OrgBaseline::sticky_note_scan},
    {"require_endpoint_guard", nullptr, &OrgBaseline::require_endpoint_guard},
    {"lock_on_screen_lock", nullptr, &OrgBaseline::lock_on_screen_lock},
    {"download_protection", nullptr, &OrgBaseline::download_protection},
    {"block_browser_autotype", nullptr, &OrgBaseline::block_browser_autotype},
    {"wifi_warning", nullptr, &OrgBaseline::wifi_warning},
    {"link_check", nullptr, &OrgBaseline::link_check},
    {"full_system_scan", &OrgBaseline::full_system_scan, nullptr},
}};

// --- Readers -------------------------------------------------------------------------------------

bool read_settings_field(Settings& s, const SettingsField& f, const json::Value& v) {
  if (f.flag == nullptr) {
    if (!v.is_number_integer()) return false;  // refuses floats: 30.0, 3e1 and numbers beyond 2^64-1
    auto n = json::as_u64(v);
    if (!n) return false;
    // Stored as given; the range is applied later, by the store's constructor and by
    // SettingsStore::set.
    s.clipboardSeconds = *n;
    return true;
  }
  // A null is refused here, unlike in a baseline, so {"lockOnBlur":null} fails the whole record.
  if (!v.is_boolean()) return false;
  s.*(f.flag) = v.get<bool>();
  return true;
}

bool read_baseline_field(OrgBaseline& b, const BaselineField& f, const json::Value& v) {
  if (v.is_null()) return true;  // absent
  if (f.text != nullptr) {
    if (!v.is_string()) return false;
    // Any string is accepted at this stage; OrgBaseline::sanitized later drops words that have no
    // meaning.
    b.*(f.text) = v.get<std::string>();
    return true;
  }
  if (!v.is_boolean()) return false;
  b.*(f.flag) = v.get<bool>();
  return true;
}

// Object form by exact key, array form by position; anything else fails.
template <class Record, class Table, class ReadField>
std::optional<Record> read_record(const json::Value& v, const Table& table, ReadField read_field) {
  // Starts from the defaults, which fields absent from the input keep.
  Record r{};
  if (v.is_object()) {
    // The loop walks the table and not the input, so unknown keys are ignored:
    // {"autoStart":true,"x":1} is read as if x were not there.
    for (const auto& f : table) {
      auto it = v.find(f.key);
      if (it != v.end() && !read_field(r, f, *it)) return std::nullopt;
    }
    return r;
  }
  if (v.is_array()) {
    // A shorter array is fine: [true,false] sets lockOnBlur and lockOnHide and leaves the rest at
    // their defaults. A longer one fails because its extra values have no field.
    if (v.size() > table.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!read_field(r, table[i], v[i])) return std::nullopt;
    }
    return r;
  }
  return std::nullopt;
}

// The whole text must be one object or array; a key given twice anywhere fails. nlohmann's parser
// allows only space, tab, LF and CR around the value but would skip a leading byte-order mark,
// which the file form does not allow.
std::optional<json::Value> parse_record_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return json::parse(text, {.reject_duplicate_keys = true});
}

}  // namespace

// The list is built on the first call and shared afterwards; the language makes that first
// initialisation thread-safe.
const std::array<std::string_view, kSettingsFields>& settings_keys() {
  static const auto keys = [] {
    std::array<std::string_view, kSettingsFields> k{};
    for (std::size_t i = 0; i < kSettingsFields; ++i) k[i] = kSettingsTable[i].key;
    return k;
  }();
  return keys;
}

const std::array<std::string_view, kBaselineFields>& baseline_keys() {
  static const auto keys = [] {
    std::array<std::string_view, kBaselineFields> k{};
    for (std::size_t i = 0; i < kBaselineFields; ++i) k[i] = kBaselineTable[i].key;
    return k;
  }();
  return keys;
}

std::optional<Settings> settings_from_value(const json::Value& v) {
  return read_record<Settings>(v, kSettingsTable, read_settings_field);
}

std::optional<OrgBaseline> baseline_from_value(const json::Value& v) {
  return read_record<OrgBaseline>(v, kBaselineTable, read_baseline_field);
}

// Bad syntax and a field of the wrong type give the same empty answer, which read_record_file
// reports as Unreadable.
std::optional<Settings> read_settings(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::nullopt;
  return settings_from_value(*v);
}

std::optional<OrgBaseline> read_baseline(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::nullopt;
  return baseline_from_value(*v);
}

// Returns a cleaned copy. It has to run before a baseline reaches effective(), which does not
// check the words itself.
OrgBaseline OrgBaseline::sanitized() const {
  OrgBaseline b = *this;
  if (b.organization) b.organization = text::printable(*b.organization, 120);
  auto keep_word = [](std::optional<std::string>& field, std::initializer_list<std::string_view> words) {
    // The comparison is exact, so "Warn" or an unknown word becomes absent, and an absent field
    // changes nothing in effective().
    if (field && std::find(words.begin(), words.end(), *field) == words.end()) field.reset();
  };
  keep_word(b.clipboard_shield, {"off", "warn", "clear"});
  keep_word(b.screen_share, {"off", "hide", "block_copy"});
  keep_word(b.full_system_scan, {"off", "daily", "weekly"});
  return b;
}

// --- Writers -------------------------------------------------------------------------------------

json::Ordered to_ordered(const Settings& s) {
  // Following the table gives a fixed key order, the same order the array form is read in.
  json::Ordered o = json::Ordered::object();
  for (const auto& f : kSettingsTable) {
    if (f.flag == nullptr) {
      o[std::string(f.key)] = s.clipboardSeconds;
    } else {
      o[std::string(f.key)] = s.*(f.flag);
    }
  }
  return o;
}

namespace {

json::Ordered to_ordered(const OrgBaseline& b) {
  json::Ordered o = json::Ordered::object();
  for (const auto& f : kBaselineTable) {
    // An absent field is written as null, which read_baseline_field takes as absent again, so a
    // baseline survives being written and read back.
    json::Ordered v(nullptr);
    if (f.text != nullptr && b.*(f.text)) v = *(b.*(f.text));
    if (f.flag != nullptr && b.*(f.flag)) v = *(b.*(f.flag));
    o[std::string(f.key)] = std::move(v);
  }
  return o;
}

}  // namespace

std::string compact(const Settings& s) { return json::compact(to_ordered(s)); }
std::string pretty(const Settings& s) { return json::pretty(to_ordered(s)); }
std::string pretty(const OrgBaseline& b) { return json::pretty(to_ordered(b)); }

// Gives the form that patch and changes search by key. It is built from the ordered form, so both
// share one set of names and values.
json::Value to_value(const Settings& s) {
  json::Value v = json::Value::object();
  const json::Ordered o = to_ordered(s);
  for (const auto& [key, value] : o.items()) v[key] = value;
  return v;
}

json::Value to_value(const OrgBaseline& b) {
  json::Value v = json::Value::object();
  const json::Ordered o = to_ordered(b);
  for (const auto& [key, value] : o.items()) v[key] = value;
  return v;
}

// For example 0 becomes 10, 45 stays 45 and 600 becomes 120.
std::uint64_t clamp_clipboard_seconds(std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 10, 120); }

// --- Effective settings --------------------------------------------------------------------------

Settings effective(Settings s, const OrgBaseline& b, const managed::Policy& p) {
  // Neither the baseline nor the policy has a say in this setting; the user's value is put back at
  // the end whatever happens in between.
  const bool personal_signin_offers = s.signinOffers;

  // The baseline only ever switches protections on.
  if (b.clipboard_shield == "warn" || b.clipboard_shield == "clear") s.clipboardShield = true;
  // The words build on each other: "warn" turns on the shield alone, "clear" the shield and the
  // automatic clearing.
  if (b.clipboard_shield == "clear") s.clipboardAutoClear = true;
  if (b.screen_share == "hide" || b.screen_share == "block_copy") s.presentationAuto = true;
  // In the same way, "hide" sets only presentationAuto, while "block_copy" sets this as well.
  if (b.screen_share == "block_copy") s.blockCopyWhileSharing = true;
  // Anything other than "off" counts as on, so this line depends on sanitized() having removed
  // unknown words.
  if (b.full_system_scan && *b.full_system_scan != "off") s.systemWatch = true;
  // An empty optional does not equal true, so absent and false both leave the user's choice alone.
  if (b.sticky_note_scan == true) s.stickyScan = true;
  if (b.download_protection == true) s.downloadProtection = true;
  if (b.block_browser_autotype == true) s.autoTypeBlockBrowsers = true;
  // One baseline flag turns on two settings here, and so does the next.
  if (b.wifi_warning == true) s.wifiCheck = s.networkWatch = true;
  if (b.link_check == true) s.linkCheck = s.browserWatch = true;

  // Every switch the policy sets wins, in both directions.
  auto force = [](bool& field, const std::optional<bool>& forced) {
    if (forced) field = *forced;
  };
  // These lines must come after the baseline so that a forced false can undo it. With link_check
  // true and a policy that sets only linkCheck to false, linkCheck ends up off while browserWatch
  // stays on.
  force(s.lockOnBlur, p.lockOnBlur);
  force(s.lockOnHide, p.lockOnHide);
  force(s.hotkeyEnabled, p.hotkeyEnabled);
  force(s.autoStart, p.autoStart);
  force(s.offlineAccess, p.offlineAccess);
  force(s.browserIntegration, p.browserIntegration);
  force(s.autoType, p.autoType);
  force(s.sshAgent, p.sshAgent);
  force(s.commandLine, p.commandLine);
  force(s.downloadProtection, p.downloadProtection);
  force(s.presentationAuto, p.presentationAuto);
  force(s.clipboardShield, p.clipboardShield);
  force(s.clipboardAutoClear, p.clipboardAutoClear);
  force(s.linkCheck, p.linkCheck);
  force(s.stickyScan, p.stickyScan);
  force(s.wifiCheck, p.wifiCheck);
  force(s.blockCopyWhileSharing, p.blockCopyWhileSharing);
  force(s.panicHotkey, p.panicHotkey);
  force(s.autoTypeBlockBrowsers, p.autoTypeBlockBrowsers);
  force(s.browserWatch, p.browserWatch);
  force(s.blockDangerousSites, p.blockDangerousSites);
  force(s.networkWatch, p.networkWatch);
  force(s.systemWatch, p.systemWatch);
  // The policy gives a ceiling, not a value: with a limit of 30, a choice of 60 becomes 30 and 20
  // stays 20. The result is not clamped again, so a limit of 5 gives 5.
  if (p.maxClipboardSeconds) s.clipboardSeconds = std::min(s.clipboardSeconds, *p.maxClipboardSeconds);

  s.signinOffers = personal_signin_offers;
  return s;
}

// --- The store -----------------------------------------------------------------------------------

namespace {

// Missing and Unreadable are kept apart because a missing file can simply be created, while an
// unreadable one may hold data and has to be moved away first.
enum class FileRead { Missing, Read, Unreadable };

// Reads a record file whole: the record, or why there is none. A file that is there but is not
// the record (over the size limit, not a regular file, not readable, not valid) is unreadable.
template <class Record>
FileRead read_record_file(const std::filesystem::path& path, std::optional<Record> (*read)(std::string_view),
                          std::optional<Record>& out) {
  std::string text;
  switch (files::read_file(path, text, files::Links::Follow, data_files::kMaxFileBytes)) {
    case files::Status::Missing:
      return FileRead::Missing;
    case files::Status::Unreadable:
      return FileRead::Unreadable;
    case files::Status::Read:
      break;
  }
  out = read(text);
  // Text that was read but did not parse counts as Unreadable too, so its content is kept in the
  // same way.
  return out ? FileRead::Read : FileRead::Unreadable;
}

void say_unreadable(const std::filesystem::path& path, const char* in_use) {
  std::fprintf(stderr, "corvane: %s could not be read; %s. It is moved aside before the file is written again.\n",
               path.c_str(), in_use);
}

// Both paths exist or neither does, which is why the constructor may dereference the baseline path
// after testing only the settings path.
std::optional<std::filesystem::path> baseline_path_for(const std::optional<std::filesystem::path>& settings_path) {
  if (!settings_path) return std::nullopt;
  return settings_path->parent_path() / "org-baseline.json";
}

}  // namespace

// A bad file does not stop construction: that layer falls back to its default and its flag is set
// for the next write. baseline_path_ is computed from the member settings_path_, so settings_path_
// must stay declared before it in the class.
SettingsStore::SettingsStore(std::optional<std::filesystem::path> settings_path, managed::Policy policy,
                             std::function<std::int64_t()> now)
    : policy_(std::move(policy)),
      settings_path_(std::move(settings_path)),
      baseline_path_(baseline_path_for(settings_path_)),
      now_(std::move(now)) {
  if (!now_) now_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  personal_ = Settings{};
  if (!settings_path_) return;
  std::optional<Settings> s;
  if (read_record_file(*settings_path_, &read_settings, s) == FileRead::Unreadable) {
    settings_unreadable_ = true;
    say_unreadable(*settings_path_, "the default settings are in use");
  } else if (s) {
    // A value edited by hand in the file, such as 500, is brought to 120 in memory; the file
    // itself is not rewritten here.
    s->clipboardSeconds = clamp_clipboard_seconds(s->clipboardSeconds);
    personal_ = *s;
  }
  std::optional<OrgBaseline> b;
  if (read_record_file(*baseline_path_, &read_baseline, b) == FileRead::Unreadable) {
    baseline_unreadable_ = true;
    say_unreadable(*baseline_path_, "no organisation baseline is in force");
  } else if (b) {
    baseline_ = b->sanitized();
  }
}

// Moves an unreadable file away before something is written over it, so its content is kept. True
// means the path is free to write, including when the file was fine all along or has vanished
// since it was read.
bool SettingsStore::clear_unreadable(std::atomic<bool>& unreadable, const std::filesystem::path& path) {
  if (!unreadable.exchange(false)) return true;
  std::error_code ec;
  if (data_files::set_aside(path, now_(), ec) || ec == std::errc::no_such_file_or_directory) return true;
  unreadable = true;  // still in the way: tried again at the next write
  return false;
}

Settings SettingsStore::personal() const {
  std::lock_guard lock(personal_mutex_);
  return personal_.value_or(Settings{});
}

OrgBaseline SettingsStore::baseline() const {
  std::lock_guard lock(baseline_mutex_);
  return baseline_;
}

// The two locks are taken one after the other, never together.
Settings SettingsStore::get() const { return effective(personal(), baseline(), policy_); }

// The file is written before memory changes, so after a failure the store still holds the old
// settings. Without a settings path the change lives in memory only and succeeds.
Result<Settings> SettingsStore::set(Settings s) {
  s.clipboardSeconds = clamp_clipboard_seconds(s.clipboardSeconds);
  // write_private gives a value that tests true when it failed, so either half of this condition
  // means the file could not be saved.
  if (settings_path_ &&
      (!clear_unreadable(settings_unreadable_, *settings_path_) || files::write_private(*settings_path_, pretty(s)))) {
    return Failure{"settings_unavailable"};
  }
  {
    std::lock_guard lock(personal_mutex_);
    personal_ = s;
  }
  // The answer is the combined result, which can differ from what was just saved when the baseline
  // or the policy overrides it.
  return get();
}

Result<Settings> SettingsStore::patch(const json::Value::object_t& patch) {
  // Merges into the user's own settings and not the effective ones; otherwise values imposed by
  // the baseline or the policy would be saved as the user's choices.
  json::Value merged = to_value(personal());
  for (const auto& [key, value] : patch) {
    auto it = merged.find(key);
    // Keys that are not settings are skipped. Types are not checked until the merged record is
    // read back, so one wrong value, as in {"lockOnBlur":"yes"}, rejects the whole patch and
    // nothing is stored.
    if (it != merged.end()) *it = value;
  }
  auto s = settings_from_value(merged);
  if (!s) return Failure{"invalid_settings"};
  return set(*s);
}

// Compares with the effective settings, because those are what callers are shown. If the policy
// forces autoStart on and the user's own value is off, a record sent back with autoStart on yields
// no change, and the user's own value survives.
json::Value::object_t SettingsStore::changes(const Settings& s) const {
  const json::Value current = to_value(get());
  json::Value::object_t out;
  const json::Value given = to_value(s);
  for (const auto& [key, value] : given.items()) {
    auto it = current.find(key);
    if (it == current.end() || *it != value) out.emplace(key, value);
  }
  return out;
}

Settings SettingsStore::set_baseline(std::optional<OrgBaseline> baseline) {
  // No baseline is treated as an empty one, which removes the file below. The cleaned copy is used
  // for both the file and memory.
  const OrgBaseline b = baseline.value_or(OrgBaseline{}).sanitized();
  if (baseline_path_ && clear_unreadable(baseline_unreadable_, *baseline_path_)) {
    // Failures are ignored: the new baseline still takes effect in memory.
    if (b.empty()) {
      // The error code keeps remove from throwing; a file that does not exist is not an error.
      std::error_code ec;
      std::filesystem::remove(*baseline_path_, ec);
    } else {
      (void)files::write_private(*baseline_path_, pretty(b));
    }
  }
  {
    std::lock_guard lock(baseline_mutex_);
    baseline_ = b;
  }
  return get();
}

// --- Applying changes ----------------------------------------------------------------------------

bool step_needed(Step step, const Settings& a, const Settings& b) {
  switch (step) {
    case Step::Hotkeys:
      // One hook serves all three settings, so a change in any of them calls for it.
      return a.hotkeyEnabled != b.hotkeyEnabled || a.autoType != b.autoType || a.panicHotkey != b.panicHotkey;
    case Step::SshAgent:
      return a.sshAgent != b.sshAgent;
    case Step::CommandLine:
      return a.commandLine != b.commandLine;
    case Step::LaunchAgent:
      return a.autoStart != b.autoStart;
    case Step::BrowserLink:
      return a.browserIntegration != b.browserIntegration;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

// Only the start-at-login step gets a hook here. The others have to be supplied through set, and
// apply skips a step whose hook is empty.
ChangeSteps::ChangeSteps() {
  set(Step::LaunchAgent, [](const Settings& after) { return autostart::platform::set(after.autoStart); });
}

// Runs the needed hooks in the numeric order of Step, whose values must therefore run from 0
// without gaps. It stops at the first failure and leaves earlier steps applied; undoing them is up
// to the caller.
Status ChangeSteps::apply(const Settings& before, const Settings& after) const {
  for (std::size_t i = 0; i < kSteps; ++i) {
    const auto step = static_cast<Step>(i);
    if (!step_needed(step, before, after) || !hooks_[i]) continue;
    if (Status st = hooks_[i](after); !st) return st;
  }
  return success();
}

Result<Settings> save_settings_patch(SettingsStore& store, const ChangeSteps& steps,
                                     const json::Value::object_t& patch) {
  // Two snapshots are needed: the user's own settings to store again on failure, and the effective
  // ones to see which steps the change calls for.
  const Settings kept_personal = store.personal();
  const Settings kept_effective = store.get();
  Result<Settings> changed = store.patch(patch);
  // Nothing was stored and no hook has run, so there is nothing to undo.
  if (!changed) return changed;
  Status applied = steps.apply(kept_effective, *changed);
  if (applied) return changed;

  // Put the previous personal settings back and apply them again. A failure of this restore is
  // not reported: the first failure is the answer.
  (void)store.set(kept_personal);
  // Read afresh and not taken from the first snapshot, because the restore itself may have failed.
  // If the hotkey step succeeded and the SSH agent step then failed, both differ between the two
  // records, so both run again with the old values.
  const Settings restored = store.get();
  (void)steps.apply(*changed, restored);
  return Failure{applied.error()};
}

// --- Commands ------------------------------------------------------------------------------------

namespace {

// Turns a save result into a command answer: the effective settings as JSON, or the same error
// text.
Result<json::Ordered> answer(const Result<Settings>& r) {
  if (!r) return Failure{r.error()};
  return to_ordered(*r);
}

}  // namespace

Result<json::Ordered> desktop_settings_get(const SettingsStore& store) { return to_ordered(store.get()); }

// Takes a complete record but cuts it down to what differs from the settings in force, so it
// follows the same path as a patch.
Result<json::Ordered> desktop_settings_set(SettingsStore& store, const ChangeSteps& steps, const Settings& settings) {
  return answer(save_settings_patch(store, steps, store.changes(settings)));
}

Result<json::Ordered> desktop_settings_patch(SettingsStore& store, const ChangeSteps& steps,
                                             const json::Value& patch) {
  // The check must come first: get_ref throws when the value is not an object. The patch is passed
  // on by reference, without a copy.
  if (!patch.is_object()) return Failure{"invalid_settings"};
  return answer(save_settings_patch(store, steps, patch.get_ref<const json::Value::object_t&>()));
}

Result<json::Ordered> desktop_org_baseline_set(SettingsStore& store, const ChangeSteps& steps,
                                               std::optional<OrgBaseline> baseline) {
  // Must be taken before set_baseline, which replaces the baseline this result is computed from.
  const Settings before = store.get();
  const Settings after = store.set_baseline(std::move(baseline));
  // No roll-back: the new baseline stays in force whatever the steps answer.
  if (Status st = steps.apply(before, after); !st) return Failure{st.error()};
  // Reached only when the needed steps succeeded; otherwise the caller gets the step's error in
  // place of the settings.
  return to_ordered(after);
}

}  // namespace corvane::settings
