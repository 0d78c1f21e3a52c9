// A fake tab-script tool for the site-blocking tests: it logs each script (one per line), answers
// the address script from the file "url", and for a navigation writes the new address into "url"
// unless "navigate-fails" exists; a close fails when "close-fails" exists. With "sleep" it hangs
// for 20 s. Its last process id is in "pid".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "browser/browser_watch.h"
#include "support/temp_dir.h"

namespace corvane::test_support {

class TabTool {
 public:
  TabTool() {
    tool_ = dir_.path() / "tool";
    std::ofstream(tool_) << "#!/bin/sh\n"
                            "d='" << dir_.path().string() << "'\n"
                            "s=$(cat)\n"
                            "printf '%s\\n' \"$s\" >> \"$d/log\"\n"
                            "echo $$ > \"$d/pid\"\n"
                            "[ -f \"$d/sleep\" ] && exec sleep 20\n"
                            "case \"$s\" in\n"
                            "  *' to get URL of '*) [ -f \"$d/url\" ] && cat \"$d/url\" && exit 0; exit 1;;\n"
                            "  *' to set URL of '*) [ -f \"$d/navigate-fails\" ] && exit 1\n"
                            "    u=${s#*front window to \\\"}; printf '%s' \"${u%\\\"}\" > \"$d/url\"; exit 0;;\n"
                            "  *' to close '*) [ -f \"$d/close-fails\" ] && exit 1; exit 0;;\n"
                            "esac\n"
                            "exit 1\n";
    ::chmod(tool_.c_str(), 0755);
  }
  void put(const std::string& name, const std::string& content = "") { std::ofstream(dir_.path() / name) << content; }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string log() const { return read("log"); }
  pid_t last_pid() const {
    pid_t pid = 0;
    std::ifstream(dir_.path() / "pid") >> pid;
    return pid;
  }
  // A desktop whose front window is the given application, with this tool.
  browser_watch::Desktop desktop(std::string klass = "Chromium", std::uint32_t pid = 4242,
                                 std::string name = "chromium") const {
    return browser_watch::Desktop{
        .front = [klass, pid, name] {
          return std::optional<browser_watch::FrontProcess>(browser_watch::FrontProcess{name, klass, pid, "t", 1});
        },
        .script_tool = tool_.string(),
        .own_pid = 1};
  }

 private:
  TempDir dir_{"cv-tabtool"};
  std::filesystem::path tool_;
};

}  // namespace corvane::test_support
