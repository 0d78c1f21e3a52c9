// A private X server for tests: Xvfb on a display of its choosing (told through -displayfd),
// stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace corvane::test_support {

class Xvfb {
 public:
  // Starts a 640x480 screen that listens on no TCP port; display() is empty when Xvfb is not
  // installed or did not tell its display within 10 s.
  Xvfb() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    platform::SpawnOptions options;
    options.stdin_fd = platform::kNullStream;
    options.stdout_fd = ends[1];
    options.stderr_fd = platform::kNullStream;
    const std::vector<std::string> args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    pid_ = platform::spawn("/usr/bin/Xvfb", args, options).pid;
    ::close(ends[1]);
    std::string number;
    pollfd p{ends[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 10'000) > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace corvane::test_support
