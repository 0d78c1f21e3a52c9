// Fuzzes the shield's classification and link check over arbitrary bytes, and checks what every
// caller relies on: a finding's digest is the text's, its words are the program's own, its preview
// is valid UTF-8 and never the whole text; a link report's verdict agrees with its reasons, which
// are each given once, and its domain is the host's registrable domain.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "shield/shield.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto f = shield::classify(input)) {
    check(input.size() <= shield::kMaxClassifiedBytes);
    check(f->digest == shield::digest(input) && f->digest.size() == 16);
    check(one_of(f->category, {"secret", "crypto", "payment", "identity"}));
    check(one_of(f->severity, {"critical", "high", "medium", "low"}));
    check(!f->kind.empty() && !f->label.empty() && !f->link);
    check(text::valid(f->preview));
    check(f->preview != text::trim(input) || f->preview.empty());
    shield::to_json(*f).dump();
    shield::to_value(*f).dump();
  }
  if (const auto digits = shield::card_number(input)) {
    check(digits->size() >= 13 && digits->size() <= 19);
    check(digits->find_first_not_of("0123456789") == std::string::npos);
  }
  if (const auto normal = shield::iban(input)) check(normal->size() >= 15 && normal->size() <= 34);
  shield::ssn(input);
  shield::recovery_phrase(input);
  shield::password_like(input);

  if (const auto r = shield::check_link(input)) {
    check(one_of(r->verdict, {"dangerous", "suspicious", "ok"}));
    check((r->verdict == "ok") == r->reasons.empty());
    check(std::set<std::string>(r->reasons.begin(), r->reasons.end()).size() == r->reasons.size());
    check(r->reasons.size() <= 8);
    check(r->domain == shield::registrable(r->host));
    check(std::none_of(r->host.begin(), r->host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    shield::to_json(*r).dump();
  }
  const std::string_view token = input.substr(0, 64);
  const std::string plain = shield::deconfuse(token);
  check(plain.size() <= token.size());
  for (const shield::Brand& b : shield::brands()) shield::names_brand(plain, b.word);
  return 0;
}
