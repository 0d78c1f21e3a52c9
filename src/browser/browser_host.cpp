#include "browser/browser_host.h"

#include <string_view>

namespace corvane {

std::optional<std::string> browser_host_origin(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "chrome-extension://";
  constexpr std::size_t kIdLength = 32;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with(kPrefix)) continue;
    const std::string_view rest = arg.substr(kPrefix.size());
    if (rest.size() != kIdLength + 1 || rest.back() != '/') return std::nullopt;
    for (char c : rest.substr(0, kIdLength)) {
      if (c < 'a' || c > 'p') return std::nullopt;
    }
    return std::string(arg);
  }
  return std::nullopt;
}

}  // namespace corvane
