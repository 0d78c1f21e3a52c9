/*
 * Names processes from what /proc holds about them at the moment of the call. The listing and the
 * single-id lookup share one chain of fallbacks over the folder they are given, in which an empty
 * text means "try the next source". The display name takes its own route through process_path and
 * process_comm, so a substitute folder has no effect on it. No state is kept between calls, and a
 * process may end between two reads.
 */
#include "platform/process_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string_view>

#include "base/fd.h"
#include "base/text.h"
#include "platform/process.h"

namespace corvane::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
// argv[0] beyond this is not a name anyone would look for.
constexpr std::size_t kArgumentCap = 4096;

std::string executable(const std::filesystem::path& link) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target without an error, so a full buffer counts as failure: 4095 bytes
  // is the longest path accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.size() > kDeletedSuffix.size() && buffer.ends_with(kDeletedSuffix)) {
    buffer.resize(buffer.size() - kDeletedSuffix.size());
  }
  return buffer;
}

// Up to `cap` bytes of a small /proc file.
std::string head(const std::filesystem::path& path, std::size_t cap) {
  fd::Owned f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) return {};
  std::string out(cap, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so reading goes on to the cap, the end or an error; bytes
  // read before an error are kept.
  while (got < cap) {
    const ssize_t n = ::read(f.get(), out.data() + got, cap - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string name_of(const std::filesystem::path& process) {
  if (std::string exe = executable(process / "exe"); !exe.empty()) return exe;
  std::string argv0 = head(process / "cmdline", kArgumentCap);
  // Without a NUL, find gives npos and min keeps the whole text; "sh\0-c\0" becomes "sh".
  argv0.resize(std::min(argv0.size(), argv0.find('\0')));
  if (!argv0.empty()) return argv0;
  std::string comm = head(process / "comm", 64);
  if (comm.ends_with('\n')) comm.pop_back();
  return comm;
}

}  // namespace

std::vector<std::string> running_process_names(const std::filesystem::path& proc) {
  std::vector<long> pids;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      long pid = 0;
      // The whole entry name must be a number: "12a" stops early and "self" fails.
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<std::string> names;
  names.reserve(pids.size());
  for (long pid : pids) {
    const std::filesystem::path process = proc / std::to_string(pid);
    // An empty name stays in the list while the process folder still exists, so callers can meet
    // empty texts.
    std::string name = name_of(process);
    // Nothing could be read: the process has ended.
    if (!name.empty() || ::access(process.c_str(), F_OK) == 0) names.push_back(std::move(name));
  }
  return names;
}

std::string running_process_name(pid_t pid, const std::filesystem::path& proc) {
  return name_of(proc / std::to_string(pid));
}

std::string process_name(std::uint32_t pid) {
  // A larger id would turn negative as pid_t, for example 4294967295 into -1.
  if (pid <= static_cast<std::uint32_t>(INT32_MAX)) {
    if (auto path = process_path(static_cast<pid_t>(pid))) {
      return text::base_name(text::utf8_lossy(*path));
    }
  }
  // What `ps -o comm=` would print, read where ps reads it: no child process per name.
  const auto comm = pid <= static_cast<std::uint32_t>(INT32_MAX) ? process_comm(static_cast<pid_t>(pid))
                                                                  : std::nullopt;
  if (!comm) return {};
  return text::base_name(*comm);
}

}  // namespace corvane::platform
