// The program list reader on arbitrary text: it never fails, keeps its caps and order, and reading
// its own answer again (as the intermediate text) gives the very same list.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "watch/endpoint.h"

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) corvane::text::next(s, i);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace endpoint = corvane::endpoint;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<endpoint::Program> list = endpoint::parse_programs(text);
  if (list.size() > endpoint::kMaxPrograms) __builtin_trap();

  corvane::json::Value again = corvane::json::Value::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    if (p.name.empty() || chars(p.name) > 200 || chars(p.version) > 60 || chars(p.publisher) > 120) __builtin_trap();
    if (!corvane::text::valid(p.name) || !corvane::text::valid(p.version) || !corvane::text::valid(p.publisher)) {
      __builtin_trap();
    }
    if (i > 0 && list[i - 1] == p) __builtin_trap();
    again.push_back({{"n", p.name}, {"v", p.version}, {"p", p.publisher}});
  }
  if (endpoint::parse_programs(corvane::json::compact(again)) != list) __builtin_trap();
  (void)corvane::json::compact(endpoint::to_json(list));
  return 0;
}
