// Fuzzes the secret rules over arbitrary text: match_secret, the shared matching pass (checked
// against a plain line-by-line search, which it must equal), the placeholder check, the masked
// preview and the file-name checks.
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "scan/rules.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto found = sprawl::match_secret(raw)) {
    check(found->rule != nullptr);
    const std::string preview = sprawl::mask(found->value.view());
    check(text::valid(preview));
    check(preview.find("characters)") != std::string::npos);
  }

  const std::string text = text::utf8_lossy(raw);
  std::bitset<sprawl::kRuleCount> rows(selector);
  rows.set(14, (selector & 0x80) != 0);
  rows.set(13, (selector & 0x40) == 0);
  const std::size_t max_lines = selector & 1 ? 5 : SIZE_MAX;

  std::vector<std::tuple<std::size_t, std::size_t, std::string>> expected;
  const std::vector<sprawl::Line> lines = sprawl::cut_lines(text, max_lines);
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const std::string_view line = std::string_view(text).substr(lines[l].begin, lines[l].end - lines[l].begin);
    if (line.size() > sprawl::kMaxLineBytes) continue;
    for (std::size_t row = 0; row < sprawl::kRuleCount; ++row) {
      if (!rows[row]) continue;
      if (const auto m = sprawl::compiled()[row].search(line)) {
        const regex::Span value = m->group(sprawl::RULES[row].group);
        check(m->begin <= value.begin && value.end <= m->end && m->end <= line.size());
        expected.emplace_back(l + 1, row, std::string(value.of(line)));
      }
    }
  }
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> got;
  sprawl::each_line_hit(text, max_lines, rows, [&](const sprawl::LineHit& hit) {
    got.emplace_back(hit.line, hit.row, std::string(hit.value));
    return sprawl::Verdict::NextRow;
  });
  check(got == expected);

  const std::string_view value = raw.substr(0, 300);
  if (value.empty()) check(sprawl::placeholder(value));
  check(text::valid(sprawl::mask(value)));
  const std::string_view name = raw.substr(0, 64);
  sprawl::candidate(std::string(name));
  sprawl::settings_like(std::string(name));
  return 0;
}
