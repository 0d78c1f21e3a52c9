// The allowed extension ids from a build-time list and policy ids, and the manifest made of them.
// The input is split at NUL bytes: the first piece is the build-time list, the rest policy ids.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "browser/browser_link.h"
#include "browser/manifests.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t nul = rest.find('\0');
    pieces.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const std::string build = pieces.front();
  const std::vector<std::string> policy(pieces.begin() + 1, pieces.end());
  const auto ids = browser_link::allowed_ids(policy, build);
  if (ids.empty() || !std::is_sorted(ids.begin(), ids.end()) ||
      std::adjacent_find(ids.begin(), ids.end()) != ids.end() ||
      !std::binary_search(ids.begin(), ids.end(), std::string(browser_link::kStoreId))) {
    std::abort();
  }
  for (const auto& id : ids) {
    if (!browser_link::valid_extension_id(id)) std::abort();
  }
  const auto manifest = json::parse(browser_link::manifest(ids, build));
  if (!manifest || (*manifest)["allowed_origins"].size() != ids.size()) std::abort();
  return 0;
}
