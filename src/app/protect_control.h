// The page glue of browser protection: which browser profiles have the extension, the download guard's
// commands, and showing one allowed file in the file manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/app.h"
#include "base/result.h"
#include "settings/settings.h"

namespace corvane::scan_control {
struct ShownFindings;
}

namespace corvane::protect_control {

// The sign-in listener's hand-over: on the UI thread, shows the main window without resizing it and
// hands the code and state to its page.
std::function<void(std::string code, std::string state)> handoff(App app);

// One record per browser of endpoint::browsers, checked for the allowed extensions (the store id,
// `build_ids` and the policy's ids). An empty list without an absolute HOME.
json::Ordered endpoint_browsers(const std::vector<std::string>& policy_ids, std::string_view build_ids);

// The downloads folder's recent files (downloads::recent): [] when download protection is off,
// "unavailable" without a downloads folder.
Result<json::Ordered> downloads_recent(const settings::Settings& effective,
                                       const std::optional<std::filesystem::path>& folder, std::uint64_t since_ms);

// downloads::quarantine in `folder`; "unavailable" without one.
Result<std::string> download_quarantine(const std::optional<std::filesystem::path>& folder, const std::string& path);

// Whether `path` lies in `root` or is it, compared part by part.
bool under(const std::filesystem::path& path, const std::filesystem::path& root);

// What reveal_path reads besides the path.
struct RevealPlace {
  const scan_control::ShownFindings* shown = nullptr;
  std::optional<std::filesystem::path> downloads;
  std::vector<std::filesystem::path> roots;  // canonical, as sprawl::allowed_roots
  std::function<bool(const std::string&)> reveal;
};

// Shows `path` in the file manager when it is a finding shown to the page (the exact text) or a
// file directly in the downloads folder, and its resolved place lies in one of the roots.
// "not_allowed", "not_found" (it cannot be resolved), "unavailable" (the reveal failed).
Status reveal_path(const RevealPlace& place, const std::string& path);

}  // namespace corvane::protect_control
