// The Wi-Fi client's listing on arbitrary bytes: never fails; a connected status always names its
// security, a status that is not connected holds nothing else; insecure exactly when a reason is
// given; and the reply always writes as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "watch/wifi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  const corvane::wifi::WifiStatus s = corvane::wifi::parse_nmcli(listing);
  if (s.connected) {
    if (s.security.empty()) __builtin_trap();
  } else if (s.insecure || s.ssid || s.reason || !s.security.empty()) {
    __builtin_trap();
  }
  if (s.insecure != s.reason.has_value()) __builtin_trap();
  (void)corvane::json::compact(s.to_json());
  (void)corvane::json::compact(s.to_value());
  return 0;
}
