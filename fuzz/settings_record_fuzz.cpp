// settings.json and org-baseline.json readers: any input either fails or gives a record whose file
// form reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = read_settings(text)) {
    if (read_settings(pretty(*s)) != s || read_settings(compact(*s)) != s) std::abort();
  }
  if (auto b = read_baseline(text)) {
    const OrgBaseline clean = b->sanitized();
    if (clean.sanitized() != clean) std::abort();
    auto back = read_baseline(pretty(clean));
    if (!back || *back != clean) std::abort();
    (void)effective(Settings{}, clean, {});
  }
  return 0;
}
