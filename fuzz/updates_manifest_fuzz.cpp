// The release manifest reader and the version numbers. The input is the manifest's text; its
// first line is also read as a version text. Whatever is accepted must meet every field rule.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/self_update.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool lower_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Version numbers: a text read as numbers is never newer than itself, and "newer" is a strict
  // order between two readable texts.
  const std::string_view line = text.substr(0, text.find('\n'));
  const auto n = self_update::numbers(line);
  require(!self_update::newer(line, line));
  if (n) {
    require(self_update::newer(line, "0.0.0") == (*n != self_update::Numbers{0, 0, 0}));
    const std::string printed =
        std::to_string((*n)[0]) + "." + std::to_string((*n)[1]) + "." + std::to_string((*n)[2]);
    require(self_update::numbers(printed) == n);
  }

  for (std::string_view platform : {"linux-x86_64", "macos-universal"}) {
    auto r = self_update::parse(text, "1.18.6", platform);
    if (!r.ok()) {
      require(r.error() == "invalid" || r.error() == "no_installer");
      continue;
    }
    require(size <= self_update::kManifestMaxBytes);
    require(self_update::numbers(r->version).has_value());
    require(self_update::valid_filename(r->filename));
    require(r->filename != "." && r->filename != ".." && r->filename.find('/') == std::string::npos);
    require(r->url == std::string(self_update::kInstallerPrefix) + r->version + "/" + r->filename);
    require(lower_hex(r->sha256));
    require(r->bytes >= 1 && r->bytes <= self_update::kInstallerMaxBytes);
    require(r->current == "1.18.6");
    require(r->newer == self_update::newer(r->version, "1.18.6"));
  }
  return 0;
}
