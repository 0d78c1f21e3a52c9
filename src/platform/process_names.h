// The names of the running processes, from /proc: what the screen-sharing detection looks for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::platform {

// One text per running process, in the order of their ids: the path of its executable
// (/proc/<pid>/exe, without the " (deleted)" of a removed file) when it can be read, else its first
// argument (argv[0]), else the kernel's short name for it (comm, at most 15 bytes). The executable
// comes first so that a process cannot pass for another program by its first argument alone; the
// other two name other users' processes and kernel threads. A process that ends while it is being
// read is left out. `proc` is the folder to read (tests give a tree of their own).
std::vector<std::string> running_process_names(const std::filesystem::path& proc = "/proc");

// The one text of running_process_names for process `pid`; empty once it is gone.
std::string running_process_name(pid_t pid, const std::filesystem::path& proc = "/proc");

// A short display name of a running process: its executable's file name, else the kernel's short
// name of it (what "ps -p <pid> -o comm=" prints, read from /proc without running ps); at most 80
// characters without control characters; empty when both ways fail.
std::string process_name(std::uint32_t pid);

}  // namespace corvane::platform
