// The native-messaging host: the process a browser starts (the desktop program or `cvn`, with the
// extension's origin as argument). It relays the browser's length-prefixed frames on standard input
// and output to the desktop program's extension link as lines, and the link's lines back as frames;
// while the desktop program cannot be reached it answers each message itself.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::browser_link {

// Frames from the browser may announce at most this many payload bytes; more ends the host.
inline constexpr std::size_t kMaxFrame = 65536;

// Runs the host for `origin` on `input` and `output` until the browser closes its side, fails, or
// announces a frame over 65,536 bytes. Always answers the exit status 0.
int run_host(std::string_view origin, int input = STDIN_FILENO, int output = STDOUT_FILENO);

// Whether the listener on 127.0.0.1:`port` belongs to `uid`, read from the text of /proc/net/tcp:
// at least one listening socket on exactly that address and port, and every one of them owned by
// `uid`. The host gives the token only to such a listener: the port in the connection file may be
// stale, and any local user could have taken it since.
bool own_listener(std::string_view proc_net_tcp, std::uint16_t port, uid_t uid);

}  // namespace corvane::browser_link
