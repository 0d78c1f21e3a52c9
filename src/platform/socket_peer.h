// The process behind a request on one of our Unix-socket connections, as far as Linux tells: the
// writer pinned by a pidfd, so that its number never names a later process, and whether it holds the
// connection itself.
//
// Why the second: the kernel names the process that wrote each piece of a stream, but a process can
// write a request and then execute another program, keeping its process id; checked afterwards, the
// request looks like the new program's. Linux tells no time of the exec. What it does tell is which
// descriptors a process holds and whether they close on exec: a descriptor that survived the exec is
// one without close-on-exec, and one with close-on-exec that the process holds now was opened (or
// received) after its last exec, so every byte it wrote through it was written by its present program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/fd.h"

namespace corvane::platform {

// One process, held through a pidfd (close-on-exec).
class PinnedProcess {
 public:
  // None when the process is gone or the kernel offers no pidfd.
  static std::optional<PinnedProcess> pin(pid_t pid);

  pid_t pid() const noexcept { return pid_; }
  // True until the process ends: meanwhile its process id names it and nothing else.
  bool alive() const;

 private:
  PinnedProcess(pid_t pid, fd::Owned pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_;
  fd::Owned pidfd_;
};

// The inode number of the socket at the other end of the connected Unix stream socket `fd`, from the
// kernel's socket diagnostics; none when they do not tell (no peer, no diagnostics).
std::optional<std::uint64_t> unix_peer_inode(int fd);

// How process `pid` holds the socket whose inode number is `inode`.
enum class Holding {
  Private,      // through one descriptor or more, every one close-on-exec
  Inheritable,  // through at least one descriptor without close-on-exec
  None,         // not at all
  Unknown,      // its descriptors cannot be read (another user's, not dumpable, gone)
};
Holding socket_holding(pid_t pid, std::uint64_t inode);

}  // namespace corvane::platform
