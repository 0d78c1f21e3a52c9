// The content-security policy of the pages of the embedded asset bundle.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::csp {

struct Directive {
  std::string_view name;
  std::string_view sources;  // separated by single spaces
};

// The 13 directives, in ascending order of their names. Nothing may rely on that order.
std::span<const Directive> directives();

// The policy sent with a page: the directives, with "'self'" (when missing), then the global script
// hashes, then the page's own script hashes added to "script-src". "style-src" is never extended.
// Rendered as "name sources" joined by "; ", no trailing separator.
std::string page_policy(std::span<const std::string_view> global_hashes,
                        std::span<const std::string_view> page_hashes);

}  // namespace corvane::csp
