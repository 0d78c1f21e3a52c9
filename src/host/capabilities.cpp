#include "host/capabilities.h"

#include <algorithm>
#include <array>

#include "app/main_window.h"
#include "base/url.h"

namespace corvane::capabilities {

namespace {

constexpr std::array<std::string_view, 75> kAppCommands = {
    "alert_dismiss",        "alert_open_main",       "auto_type_info",
    "auto_type_perform",    "auto_type_present",     "biometric_enroll",
    "biometric_enrolled",   "biometric_remove",      "biometric_unlock",
    "browser_close_site",   "browser_link_send",     "browser_site_blocks",
    "cli_info",             "cli_install_path",      "cli_reply",
    "clipboard_clear",      "clipboard_copy",        "desktop_info",
    "desktop_org_baseline_set", "desktop_policy",    "desktop_settings_get",
    "desktop_settings_patch", "desktop_settings_set", "download_quarantine",
    "downloads_recent",     "endpoint_browsers",     "endpoint_extensions",
    "endpoint_inventory",   "endpoint_posture",      "guard_alert",
    "lock_screen",          "network_snapshot",      "presentation_check",
    "quick_end",            "quick_hide",            "remote_attention",
    "remote_bar_action",    "remote_begin",          "remote_clipboard_poll",
    "remote_end",           "remote_input",          "remote_readiness",
    "remote_screens",       "remote_set_unattended", "remote_update",
    "reveal_path",          "scan_cancel",           "scan_report",
    "scan_start",           "scan_status",           "secure_get",
    "secure_remove",        "secure_set",            "shield_check_link",
    "shield_classify",      "shield_clear_clipboard", "shield_panic",
    "shield_status",        "shield_take_clipboard", "sign_in_listen",
    "signin_fill",          "signin_save",           "sprawl_extract",
    "sprawl_read_export",   "sprawl_scan",           "sprawl_trash",
    "ssh_agent_forget",     "ssh_agent_load",        "ssh_agent_reply",
    "ssh_agent_status",     "ssh_key_generate",      "ssh_key_inspect",
    "sticky_scan",          "update_check",          "wifi_status",
};

// Commands of the alert and toast page, and of the remote-support bar; "main" has the rest.
constexpr std::array<std::string_view, 4> kAlertCommands = {"alert_dismiss", "alert_open_main", "signin_fill",
                                                            "signin_save"};
constexpr std::array<std::string_view, 1> kRemoteBarCommands = {"remote_bar_action"};

constexpr std::string_view kAllowSetContentProtected = "allow-set-content-protected";

std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The shell's own window manifest, as far as this program grants from it.
Manifest core_window_manifest() {
  Manifest m;
  m.emplace(kAllowSetContentProtected,
            Permission{std::string(kAllowSetContentProtected), {"set_content_protected"}, {}});
  return m;
}

// The key under which a command of a namespace is called: bare for the application's commands,
// "plugin:<facility>|<command>" for the shell's.
std::string command_key(std::string_view ns, std::string_view command) {
  if (ns == kAppManifest) return std::string(command);
  std::string_view facility = ns.substr(ns.find(':') + 1);
  std::string key = "plugin:";
  key += facility;
  key += '|';
  key += command;
  return key;
}

}  // namespace

const std::vector<std::string_view>& app_commands() {
  static const std::vector<std::string_view> commands(kAppCommands.begin(), kAppCommands.end());
  return commands;
}

std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

Manifest app_manifest() {
  Manifest m;
  for (std::string_view c : kAppCommands) {
    std::string allow = allow_permission(c);
    std::string deny = deny_permission(c);
    m.emplace(allow, Permission{allow, {std::string(c)}, {}});
    m.emplace(deny, Permission{deny, {}, {std::string(c)}});
  }
  return m;
}

std::vector<Capability> program_capabilities() {
  Capability main{"main-window", {std::string(kMain)}, {}};
  Capability alerts{"alert-windows", {std::string(kAlert), std::string(kToast)}, {}};
  Capability bar{"remote-bar-window", {std::string(kRemoteBar)}, {}};
  for (std::string_view c : kAppCommands) {
    if (contains(kAlertCommands, c)) {
      alerts.permissions.push_back(allow_permission(c));
    } else if (contains(kRemoteBarCommands, c)) {
      bar.permissions.push_back(allow_permission(c));
    } else {
      main.permissions.push_back(allow_permission(c));
    }
  }
  main.permissions.push_back(std::string(kCoreWindow) + ":" + std::string(kAllowSetContentProtected));
  return {main, alerts, bar};
}

Authority resolve(std::map<std::string, Manifest, std::less<>> manifests, const std::vector<Capability>& capabilities) {
  Authority out;
  for (const Capability& cap : capabilities) {
    for (const std::string& name : cap.permissions) {
      // "core:window:allow-x" names the namespace "core:window"; a bare name the application's.
      std::string_view ns = kAppManifest;
      std::string_view id = name;
      if (auto colon = name.rfind(':'); colon != std::string::npos) {
        ns = std::string_view(name).substr(0, colon);
        id = std::string_view(name).substr(colon + 1);
      }
      auto manifest = manifests.find(ns);
      if (manifest == manifests.end()) throw BuildError("capability " + cap.identifier + ": unknown namespace of " + name);
      auto permission = manifest->second.find(id);
      if (permission == manifest->second.end()) {
        throw BuildError("capability " + cap.identifier + ": unknown permission " + name);
      }
      if (!permission->second.deny.empty()) {
        throw BuildError("capability " + cap.identifier + ": deny permissions are not granted: " + name);
      }
      for (const std::string& command : permission->second.allow) {
        auto [entry, fresh] = out.commands.try_emplace(command_key(ns, command));
        if (!fresh) throw BuildError("command " + entry->first + " is granted twice");
        entry->second.push_back(Grant{true, cap.windows});
      }
    }
  }
  out.manifests = std::move(manifests);
  out.has_app_manifest = out.manifests.count(kAppManifest) != 0;
  return out;
}

const Authority& authority() {
  static const Authority built = [] {
    std::map<std::string, Manifest, std::less<>> manifests;
    manifests.emplace(kAppManifest, app_manifest());
    manifests.emplace(kCoreWindow, core_window_manifest());
    return resolve(std::move(manifests), program_capabilities());
  }();
  return built;
}

bool from_own_origin(std::string_view url) {
  // Compared as parsed: the URL Standard gives a scheme of our own an opaque origin, so the parts of
  // the origin are compared instead, by the same rule that keeps the main window on its own pages.
  const std::optional<url::Url> parsed = url::parse(url);
  return parsed && main_window::local(*parsed);
}

std::optional<std::string> admit(const Authority& authority, const shell::Invocation& call) {
  auto entry = authority.commands.find(call.command);
  if (entry == authority.commands.end()) {
    return "command " + call.command + " not allowed: no capability grants it";
  }
  const bool local = from_own_origin(call.url);
  for (const Grant& grant : entry->second) {
    if (grant.local != local) continue;
    if (std::find(grant.windows.begin(), grant.windows.end(), call.window) != grant.windows.end()) {
      return std::nullopt;
    }
  }
  if (!local) return "command " + call.command + " not allowed from this page";
  return "command " + call.command + " not allowed on window \"" + call.window + "\"";
}

std::optional<std::string> admit(const shell::Invocation& call) { return admit(authority(), call); }

}  // namespace corvane::capabilities
