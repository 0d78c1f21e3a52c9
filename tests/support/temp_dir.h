// Helpers for tests that make files and start children: a temporary folder and a check for children
// left unreaped.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::test_support {

// A fresh folder "<tmp>/<prefix>-XXXXXX", removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "cv-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether this process has a child that ended and was not reaped.
inline bool has_unreaped_child() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;  // ECHILD when there is none
}

}  // namespace corvane::test_support
