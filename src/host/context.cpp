/*
 * Assembles the start-up context from constants of the build plus the caller's asset bundle and
 * command rows. `inner` drives it: it fills the configuration, parses the version text, draws the
 * window icon and resolves the permission data, and a rejected version or permission set surfaces
 * as context::BuildError. Version parsing leans on two small checkers, one for numeric parts and
 * one for dotted identifiers. The icon is computed pixel by pixel, by sampling shape tests into
 * edge-smoothed coverage.
 */
#include "host/context.h"

#include <algorithm>
#include <cmath>

namespace corvane::context {

namespace {

// Plain ASCII comparison, so the locale has no influence and a negative char is simply no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero unless the number is 0, fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: after 1844674407370955161 a digit 5 still fits
    // (UINT64_MAX), a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a purely numeric one
// carries no leading zero.
bool identifiers(std::string_view s, bool pre_release) {
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // The empty check refuses "", "a..b" and a trailing dot as in "a.", whose last round sees an
    // empty rest.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    // "rc.01" fails here, while "rc.0" and "rc.01a" pass; build metadata may keep its leading
    // zeros.
    if (pre_release && std::all_of(id.begin(), id.end(), is_digit) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Coverage (0..1) of a pixel by a shape, sampled on an n x n grid inside the pixel.
template <class Inside>
double coverage(int x, int y, Inside inside) {
  // 64 samples at the centres of the grid cells (1/16, 3/16, ... of a pixel), so 32 hits give 0.5.
  constexpr int n = 8;
  int hits = 0;
  for (int sy = 0; sy < n; ++sy) {
    for (int sx = 0; sx < n; ++sx) {
      if (inside(x + (sx + 0.5) / n, y + (sy + 0.5) / n)) ++hits;
    }
  }
  return static_cast<double>(hits) / (n * n);
}

// Clamps before the narrowing cast, which would otherwise wrap; 127.5 rounds to 128.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  // Whichever sign comes first ends the core, so in "1.2.3+a-b" the "-" belongs to the build
  // metadata.
  const std::size_t core_end = text.find_first_of("-+");
  std::string_view core = text.substr(0, core_end);
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly two dots
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  if (core_end == std::string_view::npos) return v;
  std::string_view rest = text.substr(core_end);
  if (rest[0] == '-') {
    const std::size_t plus = rest.find('+');
    // For "-rc.1+7" plus is 5, so pre is "rc.1" and rest becomes "+7" for the build step below.
    std::string_view pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
    if (!identifiers(pre, true)) return std::nullopt;
    v.pre = std::string(pre);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus);
  }
  if (!rest.empty()) {
    std::string_view build = rest.substr(1);  // rest[0] is '+'
    if (!identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
  }
  return v;
}

// parse refuses an empty pre-release or build, so an empty field means it was absent and a parsed
// version renders back to its exact text.
std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Icon product_icon() {
  // A rounded square in deep teal, lighter towards the bottom, carrying a white open ring.
  constexpr int kSize = Icon::kSize;
  constexpr double kCorner = 7.0;
  constexpr double kCentre = kSize / 2.0;
  // Clamping finds the nearest point of the inner square (7 to 25 on both axes); a point belongs
  // to the shape when it lies within the corner radius of that.
  auto in_square = [&](double px, double py) {
    const double cx = std::clamp(px, kCorner, kSize - kCorner);
    const double cy = std::clamp(py, kCorner, kSize - kCorner);
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= kCorner * kCorner;
  };
  auto in_ring = [&](double px, double py) {
    const double dx = px - kCentre;
    const double dy = py - kCentre;
    const double r = std::hypot(dx, dy);
    if (r < 6.0 || r > 10.0) return false;
    // The opening faces right: leave out 45 degrees on either side of the horizontal.
    return !(dx > 0 && std::abs(dy) < dx);
  };

  Icon icon;
  icon.rgba.resize(static_cast<std::size_t>(kSize) * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Runs from 0 in the top row to 1 in the bottom row, hence the division by kSize - 1.
      const double t = static_cast<double>(y) / (kSize - 1);
      const double base[3] = {15 + 12 * t, 76 + 35 * t, 92 + 36 * t};
      const double ink = coverage(x, y, in_ring);
      std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * kSize + x) * 4];
      // Blends the background towards white by the ring's coverage: red in the top row at half
      // coverage is 15 + 240 * 0.5 = 135.
      for (int c = 0; c < 3; ++c) p[c] = channel(base[c] + (255.0 - base[c]) * ink);
      // Alpha comes from the square alone, and the colour is not multiplied by it.
      p[3] = channel(255.0 * coverage(x, y, in_square));
    }
  }
  return icon;
}

const std::vector<PlistEntry>& cvn_info_plist() {
  static const std::vector<PlistEntry> entries = {
      {"CFBundleName", "Corvane"},
      {"CFBundleShortVersionString", std::string(kVersion)},
      {"CFBundleVersion", std::string(kVersion)},
      {"NSAppleEventsUsageDescription",
       "Corvane uses System Events to type your username and password into the app you choose with auto-type. "
       "Nothing is typed unless you ask."},
      {"NSFaceIDUsageDescription", "Corvane uses Touch ID to unlock your vault."},
  };
  return entries;
}

}  // namespace corvane::context

namespace corvane::run {

// Keeps only the address of `bundle`, so the bundle must outlive the returned context.
context::Context inner(const assets::Bundle& bundle, capabilities::Rows rows) {
  using namespace context;
  Context ctx;
  ctx.config.identifier = std::string(kIdentifier);
  ctx.config.product_name = std::string(kProductName);
  ctx.config.version = std::string(kVersion);
  ctx.config.security.csp = csp::directives();
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};

  std::optional<SemVer> version = SemVer::parse(ctx.config.version);
  if (!version) throw BuildError("the version " + ctx.config.version + " is not a semantic version");
  ctx.package = PackageInfo{ctx.config.product_name, *version, "Tarnwick", "Corvane zero-knowledge password vault",
                            "corvane"};

  ctx.default_window_icon = product_icon();
  // Rethrown as this module's own error type, so callers have a single BuildError to catch for
  // version and permissions alike.
  try {
    ctx.permissions = std::make_shared<const capabilities::Authority>(capabilities::authority(rows));
  } catch (const capabilities::BuildError& e) {
    throw BuildError(std::string("the permission data does not build: ") + e.what());
  }
  ctx.assets = &bundle;
  return ctx;
}

}  // namespace corvane::run
