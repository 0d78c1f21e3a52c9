/*
 * Decides which window may call which command. `authority` builds the table once from the command
 * rows: each row yields an allow and a deny permission, the allow permissions are grouped into
 * capabilities by window set, and `resolve` turns these into grants keyed by command. Inconsistent
 * input throws `BuildError` while the table is built. `admit` then checks a single call against
 * the finished table and refuses whatever has no matching grant.
 */
#include "host/capabilities.h"

#include <algorithm>
#include <iterator>

#include "host/origins.h"
#include "base/url.h"

namespace corvane::capabilities {

namespace {

// The capabilities by the windows they grant to; the first also grants the shell's protection switch.
struct Shape {
  std::string_view identifier;
  dispatcher::Windows windows;
};
// `program_capabilities` creates its results in this order and finds them again by index, and it
// adds the shell permission to the first, so the main window's entry has to stay in front.
constexpr Shape kCapabilities[] = {
    {"main-window", dispatcher::kMainWindow},
    {"alert-windows", dispatcher::kAlertWindows},
    {"remote-bar-window", dispatcher::kRemoteBarWindow},
};

// Spelled as `allow_permission` would spell it for "set_content_protected": underscores become
// dashes after the "allow-" prefix.
constexpr std::string_view kAllowSetContentProtected = "allow-set-content-protected";

std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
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
  // "core:window" gives the facility "window", hence the key
  // "plugin:window|set_content_protected". Without a colon, `find` returns `npos`, adding one
  // wraps to 0, and the whole namespace is used.
  std::string_view facility = ns.substr(ns.find(':') + 1);
  std::string key = "plugin:";
  key += facility;
  key += '|';
  key += command;
  return key;
}

}  // namespace

// `app_manifest` stores permissions under this name and `program_capabilities` requests them by
// it, so both must go through this function or `resolve` would not find them.
std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

Manifest app_manifest(Rows rows) {
  Manifest m;
  for (const dispatcher::Command& row : rows) {
    const std::string command(row.name);
    std::string allow = allow_permission(command);
    std::string deny = deny_permission(command);
    // `emplace` keeps the first entry when a command is listed twice; the repetition surfaces
    // later, when `resolve` meets the second grant.
    m.emplace(allow, Permission{allow, {command}, {}});
    m.emplace(deny, Permission{deny, {}, {command}});
  }
  return m;
}

std::vector<Capability> program_capabilities(Rows rows) {
  std::vector<Capability> out;
  for (const Shape& shape : kCapabilities) {
    // Every shape gets a capability, even if no command ends up in it, so that positions in `out`
    // match those in `kCapabilities`.
    out.push_back(Capability{std::string(shape.identifier), {shape.windows.begin(), shape.windows.end()}, {}});
  }
  for (const dispatcher::Command& row : rows) {
    auto shape = std::find_if(std::begin(kCapabilities), std::end(kCapabilities),
                              [&](const Shape& s) { return std::ranges::equal(s.windows, row.windows); });
    if (shape == std::end(kCapabilities)) {
      throw BuildError("command " + std::string(row.name) + ": no capability grants its windows");
    }
    out[shape - std::begin(kCapabilities)].permissions.push_back(allow_permission(row.name));
  }
  out.front().permissions.push_back(std::string(kCoreWindow) + ":" + std::string(kAllowSetContentProtected));
  return out;
}

Authority resolve(std::map<std::string, Manifest, std::less<>> manifests, const std::vector<Capability>& capabilities) {
  Authority out;
  for (const Capability& cap : capabilities) {
    for (const std::string& name : cap.permissions) {
      // "core:window:allow-x" names the namespace "core:window"; a bare name the application's.
      std::string_view ns = kAppManifest;
      std::string_view id = name;
      // Splits at the last colon because a namespace may contain one itself. Both views point into
      // `name`, which outlives this pass.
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
        // The key must be new, so a command gets its windows from exactly one permission of one
        // capability, and a second grant is an error instead of a silent widening.
        auto [entry, fresh] = out.commands.try_emplace(command_key(ns, command));
        if (!fresh) throw BuildError("command " + entry->first + " is granted twice");
        // The `true` limits the grant to the application's own pages; `resolve` creates no other
        // kind.
        entry->second.push_back(Grant{true, cap.windows});
      }
    }
  }
  // Moved only after the loop, which still searches the manifests. The next line therefore has to
  // ask `out.manifests`.
  out.manifests = std::move(manifests);
  out.has_app_manifest = out.manifests.count(kAppManifest) != 0;
  return out;
}

Authority authority(Rows rows) {
  std::map<std::string, Manifest, std::less<>> manifests;
  manifests.emplace(kAppManifest, app_manifest(rows));
  // Needed even though no row refers to it: the first capability names a permission of this
  // namespace, and `resolve` throws on an unknown one.
  manifests.emplace(kCoreWindow, core_window_manifest());
  return resolve(std::move(manifests), program_capabilities(rows));
}

bool from_own_origin(std::string_view url) {
  // Compared as parsed: the URL Standard gives a scheme of our own an opaque origin, so the parts of
  // the origin are compared instead, by the same rule that keeps the main window on its own pages.
  const std::optional<url::Url> parsed = url::parse(url);
  // A URL that cannot be parsed counts as foreign.
  return parsed && origins::is_app(*parsed);
}

// An empty result means the call is admitted; otherwise the text gives the reason for refusal.
// `call.command` must have the form that `command_key` produces.
std::optional<std::string> admit(const Authority& authority, const shell::Invocation& call) {
  auto entry = authority.commands.find(call.command);
  if (entry == authority.commands.end()) {
    return "command " + call.command + " not allowed: no capability grants it";
  }
  const bool local = from_own_origin(call.url);
  for (const Grant& grant : entry->second) {
    // Origin and window have to match within the same grant.
    if (grant.local != local) continue;
    if (std::find(grant.windows.begin(), grant.windows.end(), call.window) != grant.windows.end()) {
      return std::nullopt;
    }
  }
  // The page is named as the reason first, since from a foreign page a different window would not
  // help.
  if (!local) return "command " + call.command + " not allowed from this page";
  return "command " + call.command + " not allowed on window \"" + call.window + "\"";
}

}  // namespace corvane::capabilities
