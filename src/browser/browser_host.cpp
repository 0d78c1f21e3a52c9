/*
 * Finds the extension origin among the command-line arguments and hands it to the link host; what
 * counts as a well-formed origin is left to browser_link.
 */
#include "browser/browser_host.h"

#include <string_view>

#include "browser/browser_link.h"
#include "browser/link_host.h"

namespace corvane {

std::optional<std::string> browser_host_origin(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!std::string_view(args[i]).starts_with(browser_link::kOriginPrefix)) continue;
    if (!browser_link::valid_origin(args[i])) return std::nullopt;
    return args[i];
  }
  return std::nullopt;
}

int run_browser_host(const std::string& origin) { return browser_link::run_host(origin); }

}  // namespace corvane
