// The policy from preference values: a JSON object read as a preference file's values.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "settings/managed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v || !v->is_object()) return 0;
  std::map<std::string, json::Value> values;
  for (const auto& [key, value] : v->items()) values.emplace(key, value);
  const managed::Policy p = managed::Policy::from_values(values, managed::kSource);
  if (p.allowedEmailDomains.size() > 50 || p.extensionIds.size() > 50) std::abort();
  if (p.maxClipboardSeconds && (*p.maxClipboardSeconds < 10 || *p.maxClipboardSeconds > 120)) std::abort();
  (void)json::compact(managed::to_ordered(p));
  return 0;
}
