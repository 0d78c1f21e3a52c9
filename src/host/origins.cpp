/*
 * Compares the URL's parsed parts, not its text; path and query play no part.
 */
#include "host/origins.h"

#include "base/url.h"

namespace corvane::origins {

bool is_app(const url::Url& u) {
  return u.scheme() == kAppScheme && u.host_record() && u.hostname() == kAppHost && !u.port_number() &&
         u.username().empty() && u.password().empty();
}

}  // namespace corvane::origins
