// Parses URLs with corvane::url::parse for bench/url_differential.sh, which holds the results against node's:
//   url_hrefs < cases > results
// Each line read is a JSON object, and each line written answers it:
//   {"input": text, "base": text or null}  ->  the href as a JSON string, or null where the input (or its base)
//                                              fails to parse;
//   {"uts46": domain}                      ->  the error bits (UIDNA_ERROR_*) of ICU's UTS #46 ToASCII for the
//                                              domain with the options the URL Standard names, or null when ICU
//                                              refuses the call (the script uses them to tell why a host failed).
#include <unicode/uidna.h>

#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace {

nlohmann::json uts46_errors(const std::string& domain) {
  UErrorCode err = U_ZERO_ERROR;
  static UIDNA* const idna =
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
  if (idna == nullptr) return nullptr;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  err = U_ZERO_ERROR;
  uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                         static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return nullptr;
  return info.errors;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto item = nlohmann::json::parse(line, nullptr, false);
    if (item.is_object() && item.contains("uts46") && item["uts46"].is_string()) {
      std::cout << uts46_errors(item["uts46"].get<std::string>()).dump() << '\n';
      continue;
    }
    if (item.is_discarded() || !item.is_object() || !item.contains("input") || !item["input"].is_string()) {
      std::cerr << "url_hrefs: unreadable line: " << line.substr(0, 80) << '\n';
      return 2;
    }
    std::optional<corvane::url::Url> base;
    bool base_failed = false;
    if (item.contains("base") && item["base"].is_string()) {
      base = corvane::url::parse(item["base"].get<std::string>());
      base_failed = !base;
    }
    const auto url =
        base_failed ? std::nullopt : corvane::url::parse(item["input"].get<std::string>(), base ? &*base : nullptr);
    std::cout << (url ? nlohmann::json(url->href()).dump() : std::string("null")) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
