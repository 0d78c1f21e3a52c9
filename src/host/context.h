// The generated application context: the one record the web-view shell is started with. It holds
// what the program fixes at build time: identity, configuration, the default window icon, the
// permission data and the asset bundle. Built once at start-up, read only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets.h"
#include "host/capabilities.h"
#include "host/csp.h"

namespace corvane::context {

inline constexpr std::string_view kIdentifier = "com.tarnwick.corvane";
inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kVersion = CORVANE_VERSION;  // from the build (CMakeLists.txt)

// A semantic version: MAJOR.MINOR.PATCH, numbers without leading zeros, an optional pre-release
// ("-" and dot-separated identifiers) and optional build metadata ("+" and identifiers).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"

  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;  // the product name
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;  // also the executable's name
};

struct Security {
  std::span<const csp::Directive> csp;  // the directive map of every page's policy
  // Directives to which the shell adds no per-page hashes or nonces.
  std::vector<std::string> no_extend_directives{"style-src"};
  bool freeze_prototype = false;
  bool asset_protocol = false;  // pages never read local files through the shell
  std::string pattern = "brownfield";  // pages call the invoke bridge directly, no isolation frame
  std::vector<std::string> capabilities;  // empty: every capability of the permission data applies
};

struct Config {
  std::string identifier;
  std::string product_name;
  std::string version;
  Security security;
  // Every window is created in code; none is declared. Nor is the tray icon, made from the default
  // window icon in code.
  bool declares_windows = false;
  bool declares_tray_icon = false;
  bool private_api = false;
  bool global_api_object = false;
  std::string frontend_dist = "../dist";
  std::vector<std::string> bundle_icons;
};

// 32 x 32 pixels, 8 bits per channel, RGBA, rows from the top.
struct Icon {
  static constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba;  // kSize * kSize * 4 bytes
};

struct Context {
  Config config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  // The authority the shell admits page calls with, built from the command rows.
  std::shared_ptr<const capabilities::Authority> permissions;
  const assets::Bundle* assets = nullptr;  // the embedded asset bundle, a constant of the build
};

// The product icon at 32 x 32: opaque except for its anti-aliased, transparent corners.
Icon product_icon();

// The five keys of the property list of the command-line tool, in order.
struct PlistEntry {
  std::string_view key;
  std::string_view value;
};
const std::vector<PlistEntry>& cvn_info_plist();

// The context could not be built: a programming error; start-up reports it and ends with status 101.
struct BuildError : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace corvane::context

namespace corvane::run {

// Builds the generated application context around the asset bundle and the permission data of the
// command rows. Reads nothing from outside. Throws context::BuildError when the version does not
// parse or the permission data does not build. Start-up calls it on its 8 MiB-stack thread.
context::Context inner(const assets::Bundle& bundle, capabilities::Rows rows);

}  // namespace corvane::run
