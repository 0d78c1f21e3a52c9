// session.json: the sealed-record reader, opening under a fixed key, and the records reader on the
// plaintext (fed directly as well, since a forged plaintext never gets past the tag).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/crypto.h"
#include "settings/secure_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::uint8_t key[32] = {1, 2, 3};
  if (auto sealed = crypto::sealed_from_json(text)) {
    if (crypto::sealed_from_json(crypto::to_json(*sealed)) != sealed) std::abort();
    (void)crypto::open(key, *sealed, crypto::bytes_of(secure_store::kStoreLabel));
  }
  if (auto records = secure_store::parse_records(text)) {
    const auto again = secure_store::parse_records(secure_store::serialize_records(*records).view());
    if (!again || again->size() != records->size()) std::abort();
    for (const auto& [k, v] : *records) {
      auto it = again->find(k);
      if (it == again->end() || it->second.view() != v.view()) std::abort();
    }
  }
  return 0;
}
