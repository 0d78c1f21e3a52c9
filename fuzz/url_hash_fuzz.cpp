// Feeds arbitrary bytes to the URL hash expressions and to the tab-address normalizer, and checks
// what they promise: at most 30 hashes of 44 characters, one per expression, each expression
// printable ASCII; a normalized address that normalizes to itself, with a lower-case host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/browser_watch.h"
#include "browser/url_hash.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto expressions = corvane::url_hash::expressions(input);
  const auto hashes = corvane::url_hash::hashes(input);
  check(expressions.size() <= 30 && hashes.size() == expressions.size());
  for (const auto& e : expressions) {
    for (char c : e) check(c > 0x20 && c < 0x7F);
  }
  for (const auto& h : hashes) check(h.size() == 44 && h.back() == '=');

  if (const auto n = corvane::browser_watch::normalize(input)) {
    check(!n->host.empty());
    for (char c : n->host) check(!(c >= 'A' && c <= 'Z'));
    // Percent-encoding may take the address past the 4,096 bytes a tab address may have.
    if (n->url.size() <= corvane::browser_watch::kMaxAddressBytes) check(corvane::browser_watch::normalize(n->url) == n);
  }
  return 0;
}
