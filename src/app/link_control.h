// Ties the extension link to the rest of the program: the manifests and the link server start at
// every start and on each change of `browserIntegration`, the extension's messages become page
// events in the main window (or alerts), and the pages answer through `browser_link_send`.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/app.h"
#include "base/json.h"
#include "base/result.h"
#include "browser/link_server.h"
#include "browser/manifests.h"

namespace corvane {

struct AppState;

inline constexpr std::string_view kBrowserLinkEvent = "corvane:browser-link";

// Writes the browsers' host manifests for the allowed extension ids (the store id, `build_ids` and
// the managed policy's `extensionIds`) and enables the application state's link server with the
// message handler. Fails with "browser_link_unavailable". The setting `browserIntegration` is not
// looked at here: the handler and `browser_link_send` look at it for each message. Without a
// registered application state the program stops: that is a programming error.
Status apply_browser_link(App& app, std::string_view build_ids = browser_link::kBuildIds);

// The message handler that apply_browser_link installs on `server`.
browser_link::Handler browser_link_handler(App app, browser_link::Server& server);

// Command `browser_link_send`: while `browserIntegration` is on, sends the object `message` to the
// connection; otherwise (or for a message that is not an object) fails with "browser_link_disabled".
Status browser_link_send(AppState& state, std::uint64_t connection, const json::Value& message);

}  // namespace corvane
