// The origins the program is built with: its own, and those of the outside services that its pages
// and its updater reach. This is the one place to change them for a deployment.
#pragma once

#include <string_view>

namespace corvane::origins {

// The application's own origin: the shell's asset scheme with the host "localhost", no port.
inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kApp = "corvane://localhost";

// Hosts of the outside services (scheme and host only; no path, no port). The hosted database and
// authentication backend is reached over HTTPS and secure WebSockets, the others over HTTPS.
// The defaults lie under the reserved ".example" domain, so an unconfigured build reaches nothing.
inline constexpr std::string_view kBackendHost = "api.corvane.example";
inline constexpr std::string_view kBreachRangeHost = "range.corvane.example";
inline constexpr std::string_view kProductSiteHost = "corvane.example";

}  // namespace corvane::origins
