/*
 * Turns each log line into a GLib structured record once the sink is set, with the module both as
 * message prefix and as a field of its own.
 */
#include "platform/glib_log.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "base/log.h"

namespace corvane::platform {

namespace {

GLogLevelFlags glib_level(log::Level level) {
  switch (level) {
    case log::Level::Debug:
      return G_LOG_LEVEL_DEBUG;
    case log::Level::Notice:
      return G_LOG_LEVEL_MESSAGE;
    case log::Level::Warning:
      return G_LOG_LEVEL_WARNING;
  }
  return G_LOG_LEVEL_WARNING;
}

void glib_sink(log::Level level, std::string_view module, std::string_view text) {
  // Length -1 makes GLib read up to a terminating null, which a string_view need not have, hence
  // the copies.
  std::string message(module);
  message.append(": ").append(text);
  const std::string where(module);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", "corvane", -1},
      {"MESSAGE", message.c_str(), -1},
      {"CORVANE_MODULE", where.c_str(), -1},
  };
  g_log_structured_array(glib_level(level), fields, G_N_ELEMENTS(fields));
}

}  // namespace

void use_glib_log() { log::set_sink(&glib_sink); }

}  // namespace corvane::platform
