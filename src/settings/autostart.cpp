#include "settings/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/launch_agent.h"

namespace corvane::autostart {

namespace {

constexpr std::string_view kUnavailable = "autostart_unavailable";

// Checks UTF-8 and the characters an XML property list can hold.
bool valid_utf8_plist_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (b < 0x80) {
      n = 1, cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if ((cp < 0x20 && cp != '\t') || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += n;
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

Status set(bool enabled, const std::optional<std::string>& home, const std::optional<std::string>& exe) {
  if (!home) return Failure{std::string(kUnavailable)};
  if (!enabled) {
    corvane::platform::launch_agent::remove(*home);
    return success();
  }
  if (!exe || !usable_path(*exe)) return Failure{std::string(kUnavailable)};
  if (!corvane::platform::launch_agent::install(*home, launch_agent(*exe), *exe)) {
    return Failure{std::string(kUnavailable)};
  }
  return success();
}

Status set(bool enabled) {
  const char* home = std::getenv("HOME");
  std::optional<std::string> h;
  if (home != nullptr) h = home;
  return set(enabled, h, enabled ? executable() : std::nullopt);
}

}  // namespace platform

}  // namespace corvane::autostart
