/*
 * Joins the page's requests to the browser and downloads modules and settles beforehand which of
 * them get an answer. A switched-off feature or an absent folder is dealt with before the module
 * is called. Revealing a file passes two gates in order: the path's text must be known, then the
 * place it resolves to must lie under a root.
 */
#include "app/protect_control.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app/main_window.h"
#include "app/page_events.h"
#include "app/scan_control.h"
#include "browser/loopback.h"
#include "browser/downloads.h"
#include "browser/manifests.h"
#include "watch/endpoint.h"

namespace corvane::protect_control {

std::function<void(std::string code, std::string state)> handoff(App app) {
  return [app](std::string code, std::string state) {
    // The lambda's own copy is const while it runs; this local one can be changed.
    App a = app;
    (void)a.shell.post([a, code = std::move(code), state = std::move(state)]() mutable {
      main_window::show(a, main_window::ShowMode::KeepSize);
      (void)eval_checked(a, loopback::handoff_script(code, state));
    });
  };
}

json::Ordered endpoint_browsers(const std::vector<std::string>& policy_ids, std::string_view build_ids) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return json::Ordered::array();
  return endpoint::to_json(endpoint::browsers(browser_link::allowed_ids(policy_ids, build_ids)));
}

Result<json::Ordered> downloads_recent(const settings::Settings& effective,
                                       const std::optional<std::filesystem::path>& folder, std::uint64_t since_ms) {
  if (!effective.downloadProtection) return json::Ordered::array();
  if (!folder) return Failure{"unavailable"};
  return downloads::to_json(downloads::recent(*folder, since_ms));
}

Result<std::string> download_quarantine(const std::optional<std::filesystem::path>& folder, const std::string& path) {
  if (!folder) return Failure{"unavailable"};
  return downloads::quarantine(*folder, path);
}

// With root /home/a, the path /home/ab/x fails at "ab", although the texts share a prefix, and
// /home fails because it runs out of parts first.
bool under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // the empty last part of a root written with a trailing "/"
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

Status reveal_path(const RevealPlace& place, const std::string& path) {
  bool allowed = false;
  if (place.shown != nullptr) {
    // Held for the look-up only, not during the file system calls below.
    const std::lock_guard lock(place.shown->mutex);
    allowed = place.shown->set.contains_path(path);
  }
  if (!allowed && place.downloads) allowed = downloads::inside(*place.downloads, path).has_value();
  if (!allowed) return Failure{"not_allowed"};

  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return Failure{"not_found"};
  // Links have been followed by now, so a listed path that links elsewhere is judged by its
  // target. Without roots nothing is revealed.
  const bool in_root =
      std::any_of(place.roots.begin(), place.roots.end(), [&](const auto& root) { return under(resolved, root); });
  if (!in_root) return Failure{"not_allowed"};
  if (!place.reveal || !place.reveal(resolved.string())) return Failure{"unavailable"};
  return success();
}

}  // namespace corvane::protect_control
