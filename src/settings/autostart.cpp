#include "settings/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "platform/launch_agent.h"

namespace corvane::autostart {

namespace {

constexpr std::string_view kUnavailable = "autostart_unavailable";

// Checks UTF-8 and the characters an XML property list can hold.
bool valid_utf8_plist_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Char c = text::decode(s, i);
    if (!c.valid) return false;
    if ((c.value < 0x20 && c.value != '\t') || c.value == 0xFFFE || c.value == 0xFFFF) return false;
    i += c.size;
  }
  return true;
}

}  // namespace

bool usable_path(std::string_view path) {
  return !path.empty() && path.find('"') == std::string_view::npos && valid_utf8_plist_text(path);
}

std::optional<std::string> executable() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      if (!usable_path(path)) return std::nullopt;
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string launch_agent(std::string_view executable) {
  std::string escaped;
  for (char c : executable) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>com.tarnwick.corvane</string>\n"
         "  <key>ProgramArguments</key><array><string>" + escaped + "</string><string>--hidden</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>ProcessType</key><string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

namespace platform {

Status set(bool enabled, const std::optional<std::string>& home, const std::optional<std::string>& exe,
           const std::optional<std::string>& xdg_config_home) {
  if (!home) return Failure{std::string(kUnavailable)};
  const char* config = xdg_config_home ? xdg_config_home->c_str() : nullptr;
  if (!enabled) {
    corvane::platform::launch_agent::remove(*home, config);
    return success();
  }
  if (!exe || !usable_path(*exe)) return Failure{std::string(kUnavailable)};
  if (!corvane::platform::launch_agent::install(*home, config, launch_agent(*exe), *exe)) {
    return Failure{std::string(kUnavailable)};
  }
  return success();
}

Status set(bool enabled) {
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return value;
  };
  return set(enabled, variable("HOME"), enabled ? executable() : std::nullopt, variable("XDG_CONFIG_HOME"));
}

}  // namespace platform

}  // namespace corvane::autostart
