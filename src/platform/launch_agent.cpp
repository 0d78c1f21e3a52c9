#include "platform/launch_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.h"
#include "base/files.h"

namespace corvane::platform::launch_agent {

namespace {

// A plain create-or-truncate write, as the LaunchAgent has always been written.
bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  fd::Owned file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return false;
  const bool written = !files::write_all(file.get(), text);
  return file.close() && written;
}

}  // namespace

std::filesystem::path plist_path(const std::filesystem::path& home) {
  return home / "Library/LaunchAgents/com.tarnwick.corvane.plist";
}

std::filesystem::path config_home(const std::filesystem::path& home, const char* xdg_config_home) {
  // A relative value is not a usable folder, and an empty one means "not set".
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return xdg_config_home;
  return home / ".config";
}

std::filesystem::path desktop_entry_path(const std::filesystem::path& home, const char* xdg_config_home) {
  return config_home(home, xdg_config_home) / "autostart/com.tarnwick.corvane.desktop";
}

std::string desktop_entry(std::string_view executable) {
  // Inside the double quotes of an Exec argument, '"', '`', '$' and '\' take a backslash; the
  // value as a whole then doubles every backslash, and '%' is written "%%".
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane\n"
         "Exec=" + quoted + " --hidden\n"
         "Terminal=false\n";
}

bool install(const std::filesystem::path& home, const char* xdg_config_home, std::string_view plist_text,
             std::string_view executable) {
  return write_file(plist_path(home), plist_text) &&
         write_file(desktop_entry_path(home, xdg_config_home), desktop_entry(executable));
}

void remove(const std::filesystem::path& home, const char* xdg_config_home) {
  ::unlink(plist_path(home).c_str());
  ::unlink(desktop_entry_path(home, xdg_config_home).c_str());
}

}  // namespace corvane::platform::launch_agent
