// Which window may call which command: the application's permission manifest, the three
// capabilities that grant its permissions to windows, the capability map resolved from them, and
// the shell's admission check of every call from a page. The manifest and the capabilities are
// derived from the command rows (each row's name and windows), which the program hands over at
// start.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/dispatcher.h"
#include "shell/shell.h"

namespace corvane::capabilities {

// The one command of the shell itself that a page may call: switches a window's protection from
// screen capture (arguments "label" and "value").
inline constexpr std::string_view kSetContentProtected = shell::kSetContentProtected;

// Namespace of the application's own manifest, and of the shell's window facility.
inline constexpr std::string_view kAppManifest = "__app-acl__";
inline constexpr std::string_view kCoreWindow = "core:window";

// A permission: the commands it allows and those it denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The permissions of one namespace, keyed (so held sorted) by identifier.
using Manifest = std::map<std::string, Permission, std::less<>>;

// A capability grants permissions to windows. A permission is named bare for the application's
// manifest and as "<namespace>:<identifier>" for another namespace ("core:window:allow-...").
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// One entry of the capability map: where the command may be called from. Every grant of this
// program is local (pages of the embedded bundle) and names plain window labels.
struct Grant {
  bool local = true;
  std::vector<std::string> windows;
  bool operator==(const Grant&) const = default;
};

// The command authority the shell consults at every call.
struct Authority {
  std::map<std::string, Manifest, std::less<>> manifests;
  std::map<std::string, std::vector<Grant>, std::less<>> commands;  // the capability map
  bool has_app_manifest = true;
};

// A permission datum that does not resolve: a programming error of the build.
struct BuildError : std::logic_error {
  using std::logic_error::logic_error;
};

// The command rows the permissions are derived from.
using Rows = std::span<const dispatcher::Command>;

// "allow-" / "deny-" followed by the command with every "_" made "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// `__app-acl__`: for every row one allow- and one deny- permission.
Manifest app_manifest(Rows rows);

// The three capabilities of this program: main-window, alert-windows, remote-bar-window, each
// granting the allow- permission of every row whose windows are its windows. Throws BuildError for
// a row whose windows no capability has.
std::vector<Capability> program_capabilities(Rows rows);

// Resolves the capabilities against the manifests into the capability map. Throws BuildError when a
// capability names an unknown permission or namespace, grants a deny- permission, or grants one
// command twice.
Authority resolve(std::map<std::string, Manifest, std::less<>> manifests, const std::vector<Capability>& capabilities);

// The authority of the rows: their manifest and the shell's window manifest resolved with the
// program's capabilities (throws BuildError as resolve does). The program builds it once at start.
Authority authority(Rows rows);

// True when the page at `url` is one the shell serves from the embedded bundle: scheme "corvane",
// host "localhost", no port, no user information.
bool from_own_origin(std::string_view url);

// The shell's admission of a call from a page: none when admitted, else the shell's refusal text.
// A call is admitted only for a command the map holds, from a window its grant names, and from a
// page of the application's own origin.
std::optional<std::string> admit(const Authority& authority, const shell::Invocation& call);

}  // namespace corvane::capabilities
