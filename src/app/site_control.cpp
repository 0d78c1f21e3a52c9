/*
 * Keeps the site block lists in step with the caller's choice and closes a named site on request.
 * Both paths share the same lists: site_blocks fills them, and close_site passes them to the
 * browser watch, which reports what became of the site. A closed site is then replaced by an
 * explanatory page.
 */
#include "app/site_control.h"

#include "base/text.h"

namespace corvane::site_control {

namespace bw = browser_watch;

std::size_t site_blocks(bw::Lists& lists, const std::vector<bw::SiteBlock>& blocks, std::optional<bool> active,
                        const std::optional<std::vector<std::string>>& allow_only) {
  // Without `active` the list decides: one entry switches blocking on, an empty list switches it
  // off.
  const bool on = active.value_or(!blocks.empty());
  const std::size_t stored = lists.set_blocks(blocks, on);
  if (on) {
    lists.set_allow_only(allow_only);
  } else {
    // Switching off also drops the allow-only list, even when the caller passed one.
    lists.set_allow_only(std::nullopt);
  }
  return stored;
}

void open_blocked_page(const std::function<void(const std::string&)>& open, const bw::ActiveSite& site,
                       std::string_view by, std::optional<std::string_view> reason) {
  if (open) open(bw::blocked_page_url(site.host, by, reason, bw::display_name(site.name)));
}

Result<bool> close_site(const CloseSite& reach, std::string_view host, std::optional<std::string> by,
                        std::optional<std::string> reason) {
  std::string h = text::ascii_lower(text::trim(host));
  if (h.empty() || h.size() > bw::kMaxHostBytes) return Failure{"invalid"};
  for (char c : h) {
    // Colons and brackets let ports and IPv6 literals through: "[::1]:8080" passes, while
    // "a.com/x" fails at the slash.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return Failure{"invalid"};
  }
  // An absent or unknown `by` falls back to kByCorvane, so it cannot get round the block_dangerous
  // switch tested next; a missing callback counts as off.
  const std::string word = by && (*by == bw::kByYou || *by == bw::kByOrganization) ? *by : std::string(bw::kByCorvane);
  if (word == bw::kByCorvane && !(reach.block_dangerous && reach.block_dangerous())) return false;
  std::optional<std::string> why;
  if (reason) why = std::string(text::first_chars(*reason, 200));
  if (word == bw::kByCorvane) reach.lists->remember_threat(h);
  // The front host is compared without trailing dots, so the named host is too.
  while (!h.empty() && h.back() == '.') h.pop_back();
  auto [outcome, site] = bw::block_host(reach.desktop, *reach.lists, h, word, why);
  if (outcome == bw::Outcome::Closed && site) {
    open_blocked_page(reach.open, *site, word, why);
    return true;
  }
  // Shown also answers true, but no page is opened here for it.
  return outcome == bw::Outcome::Shown;
}

}  // namespace corvane::site_control
