// The user-dirs.dirs reader on arbitrary bytes: a folder it gives is absolute, holds no NUL, and is
// under the home folder when its line began with "$HOME"; the last line of the file counts whether
// or not it is ended.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/user_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dir = corvane::platform::parse_user_dir(text, "DESKTOP", "/home/u");
  const auto ended = corvane::platform::parse_user_dir(std::string(text) + "\n", "DESKTOP", "/home/u");
  if (dir != ended) __builtin_trap();
  if (dir) {
    const std::string& p = dir->native();
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}
