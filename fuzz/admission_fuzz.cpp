// The shell's admission of page calls: command name, window label and page URL from the input,
// separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "host/capabilities.h"

namespace {

// Every label a command row names.
std::set<std::string_view> named_windows() {
  std::set<std::string_view> out;
  for (const corvane::dispatcher::Command& row : corvane::commands::rows())
    out.insert(row.windows.begin(), row.windows.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvane::capabilities::Authority authority = corvane::capabilities::authority(corvane::commands::rows());
  static const std::set<std::string_view> windows = named_windows();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (auto& part : parts) {
    const std::size_t nul = in.find('\0');
    part = std::string(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  corvane::shell::Invocation call{parts[1], parts[2], parts[0], nullptr};
  const bool admitted = !corvane::capabilities::admit(authority, call);
  // Nothing is admitted from a page outside the bundle or from a window no row names.
  if (admitted && !corvane::capabilities::from_own_origin(call.url)) __builtin_trap();
  if (admitted && windows.count(call.window) == 0) __builtin_trap();
  return 0;
}
