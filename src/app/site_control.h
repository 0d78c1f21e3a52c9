// The page's side of site blocking: the two commands that hand over the block lists and close the
// site in front, and opening the blocked page in the default browser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "browser/browser_watch.h"

namespace corvane::site_control {

// browser_site_blocks: stores the blocks (blocking is on by default when there are any) and, while
// on, the allow-only set; the number of blocks stored.
std::size_t site_blocks(browser_watch::Lists& lists, const std::vector<browser_watch::SiteBlock>& blocks,
                        std::optional<bool> active, const std::optional<std::vector<std::string>>& allow_only);

// What browser_close_site reaches.
struct CloseSite {
  browser_watch::Desktop desktop;
  browser_watch::Lists* lists = nullptr;
  // The effective blockDangerousSites.
  std::function<bool()> block_dangerous;
  // Opens an address in the default browser.
  std::function<void(const std::string&)> open;
};

// Opens the blocked page for the site in the default browser; a failure is not reported.
void open_blocked_page(const std::function<void(const std::string&)>& open, const browser_watch::ActiveSite& site,
                       std::string_view by, std::optional<std::string_view> reason);

// browser_close_site: "invalid" for a host that is not 1 to 253 bytes of a-z 0-9 - . : [ ]; false
// when a "corvane" close is not allowed by the settings, blocking is off, the site in front is another
// or its tab could be neither redirected nor closed. A "corvane" host is remembered as a threat first.
Result<bool> close_site(const CloseSite& reach, std::string_view host, std::optional<std::string> by,
                        std::optional<std::string> reason);

}  // namespace corvane::site_control
