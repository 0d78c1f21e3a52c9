// The command-line tool.
#include <cstdio>
#include <string>
#include <vector>

#include "browser/browser_host.h"
#include "cli/cvn.h"

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv, argv + argc);
  // A browser starts this program as its native-messaging host; then nothing else is looked at.
  if (auto origin = corvane::browser_host_origin(all)) return corvane::run_browser_host(*origin);
  const std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  const int status = corvane::cvn::main(args, stdout, stderr);
  return status < 0 || status > 255 ? 1 : status;
}
