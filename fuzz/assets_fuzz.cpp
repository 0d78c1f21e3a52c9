// Request URLs through path normalisation, look-up and serving of the embedded bundle; the same
// bytes also as a Brotli stream of a declared size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/assets.h"

namespace {

using corvane::assets::Asset;

// Well-formed UTF-8, checked by code point (no overlong forms, no surrogates, at most U+10FFFF).
bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace assets = corvane::assets;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string path = assets::request_path(in);
  require(path.size() <= in.size());
  require(path.empty() || path.front() == '/');
  require(path.find_first_of("?#") == std::string::npos);

  const std::string normalized = assets::normalize(path);
  require(well_formed(normalized));
  if (path.find('%') == std::string::npos && well_formed(path)) {
    // Without escapes only the slashes change.
    std::string_view p = path;
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p.starts_with('/')) p.remove_prefix(1);
    require(normalized == (p.empty() && path.size() <= 1 ? "index.html" : p));
  }

  // The embedded bundle always has a console to fall back to.
  const assets::Bundle& bundle = assets::embedded();
  const assets::Response r = assets::serve(bundle, in);
  require(r.status == 200);
  require(!r.content_type.empty());
  require(!r.headers.empty() && r.headers[0].first == "Access-Control-Allow-Origin");
  bool from_bundle = false;
  for (const Asset& a : bundle.assets) {
    if (a.size == r.body.size() && assets::decode(a) == r.body) {
      from_bundle = true;
      break;
    }
  }
  require(from_bundle);

  // The bytes as a stream that claims the size given by its first two bytes.
  if (size >= 2) {
    const Asset asset{"/fuzz", {data + 2, size - 2}, static_cast<std::size_t>(data[0] | data[1] << 8)};
    if (const auto decoded = assets::decode(asset)) require(decoded->size() == asset.size);
  }
  return 0;
}
