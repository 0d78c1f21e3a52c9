// The origins the program is built with: its own, and those of the outside services that its pages
// and its updater reach. This is the one place to change them for a deployment.
#pragma once

#include <string_view>

namespace corvane::url {
class Url;
}

namespace corvane::origins {

// The application's own origin: the shell's asset scheme with the host "localhost", no port.
inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kApp = "corvane://localhost";

// True when `u` is of the application's own origin: the asset scheme, the host "localhost", no port,
// no user name or password.
bool is_app(const url::Url& u);

// Hosts of the outside services (scheme and host only; no path, no port). The hosted database and
// authentication backend is reached over HTTPS and secure WebSockets, the others over HTTPS.
// The defaults lie under the reserved ".example" domain, so an unconfigured build reaches nothing.
inline constexpr std::string_view kBackendHost = "api.corvane.example";
inline constexpr std::string_view kBreachRangeHost = "range.corvane.example";
inline constexpr std::string_view kProductSiteHost = "corvane.example";
// The registrable domain of the product's web site: the one official domain of the product in the
// link check's brand table.
inline constexpr std::string_view kProductDomain = "corvane.example";

// The product's web site, which serves the release feed, the installers and the download page.
inline constexpr std::string_view kProductSite = "https://corvane.example";
static_assert(kProductSite.substr(8) == kProductSiteHost);

// The platform key under which the release feed lists this build's installer.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

}  // namespace corvane::origins
