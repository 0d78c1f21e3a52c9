// The shell's admission of page calls: command name, window label and page URL from the input,
// separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/capabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (auto& part : parts) {
    const std::size_t nul = in.find('\0');
    part = std::string(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  corvane::shell::Invocation call{parts[1], parts[2], parts[0], nullptr};
  const bool admitted = !corvane::capabilities::admit(call);
  // Nothing is admitted from a page outside the bundle or from a window the map does not name.
  if (admitted && !corvane::capabilities::from_own_origin(call.url)) __builtin_trap();
  if (admitted && call.window != "main" && call.window != "alert" && call.window != "toast" &&
      call.window != "remote-bar") {
    __builtin_trap();
  }
  return 0;
}
