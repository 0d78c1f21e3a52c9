// The desktop program's log sink: GLib's structured logging, which writes to the journal when the
// session has one and to standard error otherwise, and shows debug lines as G_MESSAGES_DEBUG says.
#pragma once

namespace corvane::platform {

// Routes every log line (base/log) to GLib's structured logging under the domain "corvane".
void use_glib_log();

}  // namespace corvane::platform
