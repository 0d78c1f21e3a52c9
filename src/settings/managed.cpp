#include "settings/managed.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "platform/managed_preferences.h"

namespace corvane::managed {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

enum class Kind { Text, Flag, Number, List };

struct Key {
  std::string_view name;
  Kind kind;
};

// The 34 preference names in reading order, with the kind of value each takes.
constexpr Key kKeys[] = {
    {"organizationName", Kind::Text},
    {"supportUrl", Kind::Text},
    {"allowedEmailDomains", Kind::List},
    {"lockOnBlur", Kind::Flag},
    {"lockOnHide", Kind::Flag},
    {"hotkeyEnabled", Kind::Flag},
    {"maxClipboardSeconds", Kind::Number},
    {"idleLockMinutes", Kind::Number},
    {"disableBiometric", Kind::Flag},
    {"disableUpdates", Kind::Flag},
    {"autoStart", Kind::Flag},
    {"offlineAccess", Kind::Flag},
    {"browserIntegration", Kind::Flag},
    {"extensionIds", Kind::List},
    {"autoType", Kind::Flag},
    {"sshAgent", Kind::Flag},
    {"commandLine", Kind::Flag},
    {"downloadProtection", Kind::Flag},
    {"presentationAuto", Kind::Flag},
    {"clipboardShield", Kind::Flag},
    {"clipboardAutoClear", Kind::Flag},
    {"linkCheck", Kind::Flag},
    {"stickyNoteScan", Kind::Flag},
    {"wifiCheck", Kind::Flag},
    {"blockCopyWhileSharing", Kind::Flag},
    {"panicHotkey", Kind::Flag},
    {"blockBrowserAutoType", Kind::Flag},
    {"browserWatch", Kind::Flag},
    {"blockDangerousSites", Kind::Flag},
    {"networkWatch", Kind::Flag},
    {"systemWatch", Kind::Flag},
    {"controllerDevice", Kind::Text},
    {"controllerKey", Kind::Text},
    {"remoteUnattended", Kind::Flag},
};

bool only_chars(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// The optional boolean field that a flag key fills.
std::optional<bool>* flag_field(Policy& p, std::string_view name) {
  static const std::map<std::string_view, std::optional<bool> Policy::*> fields = {
      {"lockOnBlur", &Policy::lockOnBlur},
      {"lockOnHide", &Policy::lockOnHide},
      {"hotkeyEnabled", &Policy::hotkeyEnabled},
      {"autoStart", &Policy::autoStart},
      {"offlineAccess", &Policy::offlineAccess},
      {"browserIntegration", &Policy::browserIntegration},
      {"autoType", &Policy::autoType},
      {"sshAgent", &Policy::sshAgent},
      {"commandLine", &Policy::commandLine},
      {"downloadProtection", &Policy::downloadProtection},
      {"presentationAuto", &Policy::presentationAuto},
      {"clipboardShield", &Policy::clipboardShield},
      {"clipboardAutoClear", &Policy::clipboardAutoClear},
      {"linkCheck", &Policy::linkCheck},
      {"stickyNoteScan", &Policy::stickyScan},
      {"wifiCheck", &Policy::wifiCheck},
      {"blockCopyWhileSharing", &Policy::blockCopyWhileSharing},
      {"panicHotkey", &Policy::panicHotkey},
      {"blockBrowserAutoType", &Policy::autoTypeBlockBrowsers},
      {"browserWatch", &Policy::browserWatch},
      {"blockDangerousSites", &Policy::blockDangerousSites},
      {"networkWatch", &Policy::networkWatch},
      {"systemWatch", &Policy::systemWatch},
      {"remoteUnattended", &Policy::remoteUnattended},
  };
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &(p.*(it->second));
}

template <class T>
json::Ordered or_null(const std::optional<T>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace

const std::vector<std::string_view>& preference_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& k : kKeys) out.push_back(k.name);
    return out;
  }();
  return names;
}

std::optional<std::string> text(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = text::trim(v.get_ref<const std::string&>());
  if (t.empty() || t.size() > 200) return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    if (text::is_control(text::next(t, i))) return std::nullopt;
  }
  return std::string(t);
}

std::optional<bool> flag(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) {
    if (auto i = json::as_i64(v)) return *i != 0;
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string w = text::ascii_lower(text::trim(v.get_ref<const std::string&>()));
    if (w == "1" || w == "true" || w == "yes" || w == "on" || w == "enabled") return true;
    if (w == "0" || w == "false" || w == "no" || w == "off" || w == "disabled") return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number(const json::Value& v) {
  if (v.is_number_integer()) return json::as_u64(v);
  if (!v.is_string()) return std::nullopt;
  std::string_view t = text::trim(v.get_ref<const std::string&>());
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::vector<std::string> list(const json::Value& v) {
  std::vector<std::string> raw;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',' || s[i] == ';' || s[i] == '\n' || s[i] == ' ') {
        raw.emplace_back(s, start, i - start);
        start = i + 1;
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) raw.push_back(e.get<std::string>());
    }
  }
  std::vector<std::string> out;
  for (const auto& piece : raw) {
    std::string_view t = text::trim(piece);
    while (!t.empty() && t.front() == '@') t.remove_prefix(1);
    if (t.empty()) continue;
    out.push_back(text::ascii_lower(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > 50) out.resize(50);
  return out;
}

bool valid_domain(std::string_view s) {
  if (s.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '.') continue;
    const std::string_view label = s.substr(start, i - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    ++labels;
    start = i + 1;
  }
  return labels >= 2;
}

bool valid_extension_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

Policy Policy::from_values(const std::map<std::string, json::Value>& values, std::string_view source) {
  Policy p;
  auto find = [&](std::string_view name) -> const json::Value* {
    for (const auto& [key, value] : values) {
      if (iequals_ascii(key, name)) return &value;
    }
    return nullptr;
  };
  for (const auto& key : kKeys) {
    const json::Value* v = find(key.name);
    if (v == nullptr) continue;
    p.managed = true;
    const std::string_view n = key.name;
    if (n == "organizationName") {
      p.organizationName = text(*v);
    } else if (n == "supportUrl") {
      auto t = text(*v);
      if (t && t->size() >= 8 && t->starts_with("https://")) p.supportUrl = std::move(t);
    } else if (n == "allowedEmailDomains") {
      for (auto& d : list(*v)) {
        if (valid_domain(d)) p.allowedEmailDomains.push_back(std::move(d));
      }
    } else if (n == "extensionIds") {
      for (auto& id : list(*v)) {
        if (valid_extension_id(id)) p.extensionIds.push_back(std::move(id));
      }
    } else if (n == "maxClipboardSeconds") {
      if (auto x = number(*v)) p.maxClipboardSeconds = std::clamp<std::uint64_t>(*x, 10, 120);
    } else if (n == "idleLockMinutes") {
      if (auto x = number(*v)) p.idleLockMinutes = std::clamp<std::uint64_t>(*x, 1, 480);
    } else if (n == "disableBiometric") {
      p.disableBiometric = flag(*v).value_or(false);
    } else if (n == "disableUpdates") {
      p.disableUpdates = flag(*v).value_or(false);
    } else if (n == "controllerDevice") {
      auto t = text(*v);
      if (t && t->size() <= 120 && only_chars(*t, "._-")) p.controllerDevice = std::move(t);
    } else if (n == "controllerKey") {
      auto t = text(*v);
      if (t && t->size() == 88 && only_chars(*t, "+/=")) p.controllerKey = std::move(t);
    } else if (auto* field = flag_field(p, n)) {
      *field = flag(*v);
    }
  }
  if (p.managed) p.source = std::string(source);
  return p;
}

json::Ordered to_ordered(const Policy& p) {
  json::Ordered o = json::Ordered::object();
  o["managed"] = p.managed;
  o["source"] = or_null(p.source);
  o["organizationName"] = or_null(p.organizationName);
  o["supportUrl"] = or_null(p.supportUrl);
  o["allowedEmailDomains"] = p.allowedEmailDomains;
  o["lockOnBlur"] = or_null(p.lockOnBlur);
  o["lockOnHide"] = or_null(p.lockOnHide);
  o["hotkeyEnabled"] = or_null(p.hotkeyEnabled);
  o["maxClipboardSeconds"] = or_null(p.maxClipboardSeconds);
  o["idleLockMinutes"] = or_null(p.idleLockMinutes);
  o["disableBiometric"] = p.disableBiometric;
  o["disableUpdates"] = p.disableUpdates;
  o["autoStart"] = or_null(p.autoStart);
  o["offlineAccess"] = or_null(p.offlineAccess);
  o["browserIntegration"] = or_null(p.browserIntegration);
  o["extensionIds"] = p.extensionIds;
  o["autoType"] = or_null(p.autoType);
  o["sshAgent"] = or_null(p.sshAgent);
  o["commandLine"] = or_null(p.commandLine);
  o["downloadProtection"] = or_null(p.downloadProtection);
  o["presentationAuto"] = or_null(p.presentationAuto);
  o["clipboardShield"] = or_null(p.clipboardShield);
  o["clipboardAutoClear"] = or_null(p.clipboardAutoClear);
  o["linkCheck"] = or_null(p.linkCheck);
  o["stickyScan"] = or_null(p.stickyScan);
  o["wifiCheck"] = or_null(p.wifiCheck);
  o["blockCopyWhileSharing"] = or_null(p.blockCopyWhileSharing);
  o["panicHotkey"] = or_null(p.panicHotkey);
  o["autoTypeBlockBrowsers"] = or_null(p.autoTypeBlockBrowsers);
  o["browserWatch"] = or_null(p.browserWatch);
  o["blockDangerousSites"] = or_null(p.blockDangerousSites);
  o["networkWatch"] = or_null(p.networkWatch);
  o["systemWatch"] = or_null(p.systemWatch);
  o["controllerDevice"] = or_null(p.controllerDevice);
  o["controllerKey"] = or_null(p.controllerKey);
  o["remoteUnattended"] = or_null(p.remoteUnattended);
  return o;
}

json::Ordered desktop_policy(const Policy& policy) { return to_ordered(policy); }

namespace platform {

Policy load(const corvane::platform::ManagedPreferences& prefs) {
  std::map<std::string, json::Value> values;
  for (const auto& key : kKeys) {
    auto v = prefs.is_forced(key.name) ? prefs.forced_value(key.name) : prefs.system_value(key.name);
    if (v) values.emplace(std::string(key.name), std::move(*v));
  }
  return Policy::from_values(values, kSource);
}

Policy load() { return load(corvane::platform::ManagedPreferenceFiles()); }

}  // namespace platform

}  // namespace corvane::managed
