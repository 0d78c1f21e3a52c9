// One picture of this computer's TCP connections, judged: the listening and established sockets of
// other processes, the risky ones among them (remote control in use, malware ports, passwords in
// plain text, Tor, remote-access services open to the network), the remote-control programs present,
// and how many connections each program holds.
//
// Linux source: lsof with "+c 0" so that COMMAND is the kernel's whole name (15 bytes); a name cut
// there is completed from the process's executable (else its first argument), which is what the
// remote-control table can match. Exit status 1 still carries a listing: lsof answers 1 when one of
// the two asked states has no socket at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvane::network {

inline constexpr std::chrono::seconds kListingLimit{8};
inline constexpr std::size_t kMaxConnections = 2000;
inline constexpr std::size_t kMaxProgramSummaries = 200;
// Program names in records and finding texts, and program file paths.
inline constexpr std::size_t kProgramChars = 80;
inline constexpr std::size_t kPathChars = 260;
// Pids above this cannot be asked for their executable.
inline constexpr std::uint32_t kMaxQueryPid = 2'147'483'647;
// The kernel keeps this many bytes of a process name; lsof's COMMAND is never longer.
inline constexpr std::size_t kKernelNameBytes = 15;

struct Connection {
  std::string program;
  std::uint32_t pid = 0;
  std::string local;
  std::string remote;  // empty for a listening socket
  std::string state;   // "listening" or "established"
  std::string scope;   // "loopback", "any", "private" or "public"

  bool operator==(const Connection&) const = default;
  json::Ordered to_json() const;
};

struct Finding {
  std::string kind;
  std::string severity;
  std::string title;
  std::string detail;
  std::string program;
  std::string key;  // kind ":" program_key(program); one finding per key

  bool operator==(const Finding&) const = default;
  json::Ordered to_json() const;
};

struct ProgramSummary {
  std::string program;
  std::uint64_t public_count = 0;
  std::uint64_t private_count = 0;
  std::uint64_t listening = 0;

  bool operator==(const ProgramSummary&) const = default;
  json::Ordered to_json() const;
};

struct RemoteApp {
  std::string label;
  std::string program;
  std::string status;  // "session", "online", "background", "running" or "unverified"
  std::optional<std::string> path;
  std::string detail;

  bool operator==(const RemoteApp&) const = default;
  json::Ordered to_json() const;
};

struct Snapshot {
  bool supported = false;
  std::vector<Connection> connections;
  std::vector<Finding> findings;        // by key, byte order
  std::vector<ProgramSummary> programs;
  std::vector<RemoteApp> remoteApps;    // by label, byte order

  // {"supported","connections","findings","programs","remoteApps"}.
  json::Ordered to_json() const;
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "[host]:port" (the host between the brackets as written), else host and port split at the last
// ":", every leading "::ffff:" taken off the host. The port: decimal, an optional "+", at most
// 65,535. None for any other shape.
std::optional<Endpoint> split_endpoint(std::string_view text);

// "any", "loopback", "private" or "public" for a host (a "%zone" ignored); a host that is no address
// is "public".
std::string_view scope_of(std::string_view host);

// The name with A-Z lowered and one trailing ".exe" taken off: how names are compared.
std::string program_key(std::string_view name);

// A connection from one listing line's parts; none when an endpoint the state needs does not split.
std::optional<Connection> connection(std::string_view program, std::uint32_t pid, std::string_view local,
                                     std::string_view remote, bool listening);

enum class Role { App, Service, SessionProcess };

struct RemoteProgram {
  std::string_view key;
  std::string_view label;
  Role role;
};

// The remote-control program the key names, from the fixed table; none for other programs.
std::optional<RemoteProgram> remote_program(std::string_view key);

// Whether the connection shows a remote session of that program now: an established, non-loopback
// connection of a session process, of RustDesk on 21118/21119 or of AnyDesk on 7070.
bool session_evidence(const Connection& c, std::string_view label, Role role);

// The sentence for a remote app of `label` in `status`.
std::string remote_detail(std::string_view label, std::string_view status);

// Where a snapshot learns about processes. Tests give their own.
struct Sources {
  // The lsof listing; none when it could not be had.
  std::function<std::optional<std::string>()> listing;
  // The executable path of a process; none when it cannot be read.
  std::function<std::optional<std::string>(std::uint32_t pid)> executable;
  // What names a process when its kernel name was cut: its executable, else its first argument.
  std::function<std::string(std::uint32_t pid)> full_name;
  // The names of the running processes.
  std::function<std::vector<std::string>()> running;
  // This program's own process, left out of every snapshot.
  std::uint32_t own_pid = 0;
};

// The system's: lsof from the platform tool table, /proc, presentation::running, getpid.
Sources system_sources();

// Runs lsof at `tool` ("-nP -iTCP -sTCP:LISTEN,ESTABLISHED +c 0", no input, 8 s): its output when it
// exited with 0 or 1 (invalid UTF-8 replaced), none for every other end.
std::optional<std::string> lsof_listing(const std::string& tool);

// The connections of a listing, in its order, before cleaning. The first line is the header; a line
// of another shape is skipped. A name of exactly 15 bytes is completed by `full_name` (when given)
// when the name found there begins with it.
std::vector<Connection> parse_listing(std::string_view listing,
                                      const std::function<std::string(std::uint32_t)>& full_name = {});

// The summaries of a connection list: at most 200, most public connections first, then most
// listening sockets, then by name.
std::vector<ProgramSummary> summarize(const std::vector<Connection>& connections);

// The snapshot from one listing (none: not supported). Never throws for what the sources answer.
Snapshot judge(const std::optional<std::string>& listing, const Sources& sources);

// judge(sources.listing(), sources). Blocks while the tools run.
Snapshot snapshot(const Sources& sources = system_sources());

}  // namespace corvane::network
