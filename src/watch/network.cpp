/*
 * Turns the text of an lsof run into TCP connections, and those into risk findings, per-program
 * counts and remote-control records. snapshot fetches the listing and judge runs the steps in
 * order: filter the lines, raise findings per connection, check the remote-control ones against
 * the executables, then summarise. The later steps all read the same filtered connection list, so
 * its limit and its removal of repeats hold for each result. Program names are compared through
 * program_key, and the table of known programs relies on that form. Nothing is remembered between
 * calls; what judge needs from the system beyond the listing comes through the callbacks in
 * Sources.
 */
#include "watch/network.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <set>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/process_names.h"
#include "platform/tools.h"
#include "shield/presentation.h"
#include "watch/endpoint.h"

namespace corvane::network {

namespace {

// Keys are matched exactly against program_key output, so they must be lower case and without
// ".exe". Several keys may share a label, and put then merges them into one record. The role
// decides what a connection proves: a SessionProcess is a session by itself, a Service counts as
// "background" and an App as "online" unless session_evidence finds more. The array size must
// equal the number of rows: a spare row would have an empty key and match a program without a
// name.
constexpr std::array<RemoteProgram, 31> kRemotePrograms{{
    {"anydesk", "AnyDesk", Role::App},
    {"teamviewer", "TeamViewer", Role::App},
    {"teamviewer_service", "TeamViewer", Role::Service},
    {"teamviewer_desktop", "TeamViewer", Role::SessionProcess},
    {"tv_w32", "TeamViewer", Role::App},
    {"tv_x64", "TeamViewer", Role::App},
    {"rustdesk", "RustDesk", Role::App},
    {"ultraviewer_desktop", "UltraViewer", Role::App},
    {"ultraviewer_service", "UltraViewer", Role::Service},
    {"quickassist", "Quick Assist", Role::SessionProcess},
    {"screenconnect.clientservice", "ScreenConnect", Role::Service},
    {"screenconnect.windowsclient", "ScreenConnect", Role::SessionProcess},
    {"connectwisecontrol.client", "ScreenConnect", Role::SessionProcess},
    {"logmein", "LogMeIn", Role::App},
    {"lmiguardiansvc", "LogMeIn", Role::Service},
    {"splashtopstreamer", "Splashtop", Role::Service},
    {"srstreamer", "Splashtop", Role::Service},
    {"supremo", "Supremo", Role::App},
    {"supremoservice", "Supremo", Role::Service},
    {"aeroadmin", "AeroAdmin", Role::App},
    {"ammyy_admin", "Ammyy Admin", Role::App},
    {"aa_v3", "Ammyy Admin", Role::App},
    {"remotepcservice", "RemotePC", Role::Service},
    {"zaservice", "Zoho Assist", Role::Service},
    {"zohomeeting", "Zoho Assist", Role::App},
    {"action1_agent", "Action1", Role::Service},
    {"atera_agent", "Atera", Role::Service},
    {"getscreen", "GetScreen", Role::App},
    {"chrome_remote_desktop_host", "Chrome Remote Desktop", Role::Service},
    {"remoting_host", "Chrome Remote Desktop", Role::Service},
    {"remoting_desktop", "Chrome Remote Desktop", Role::SessionProcess},
}};

// Compared with the remote port of established public connections, not with local or listening
// ports. A size larger than the list would add port 0.
constexpr std::array<std::uint16_t, 14> kMalwarePorts{1337, 4444, 4445, 5552, 6666, 6667, 6668,
                                                     6669, 6697, 7777, 12345, 27374, 31337, 54321};
constexpr std::array<std::uint16_t, 5> kTorPorts{9001, 9030, 9050, 9051, 9150};

// A port with the protocol name that goes into the finding's text. A name may repeat, as with the
// three VNC ports, but a port may not: named returns the first match.
struct NamedPort {
  std::uint16_t port;
  std::string_view name;
};
// Looked up by the remote port, for outgoing use. Port 23 is also in kExposedPorts, which is
// looked up by the local port of a listener.
constexpr std::array<NamedPort, 4> kPlaintextPorts{{{21, "FTP"}, {23, "Telnet"}, {110, "POP3"}, {143, "IMAP"}}};
// One program listening on both 5900 and 5901 yields a single finding, because findings are keyed
// by kind and program; the port seen first is the one named.
constexpr std::array<NamedPort, 5> kExposedPorts{
    {{23, "Telnet"}, {3389, "Remote Desktop"}, {5800, "VNC"}, {5900, "VNC"}, {5901, "VNC"}}};

template <std::size_t N>
bool listed(const std::array<std::uint16_t, N>& ports, std::uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// The returned view points into a string literal of the table, so it outlives the call.
template <std::size_t N>
std::optional<std::string_view> named(const std::array<NamedPort, N>& ports, std::uint16_t port) {
  for (const NamedPort& p : ports) {
    if (p.port == port) return p.name;
  }
  return std::nullopt;
}

// Decimal with an optional "+", nothing else; none beyond `max`.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed here. A second one, as in "++5",
  // fails the digit test below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both tests are needed: the error code catches overflow ("65536" for a 16-bit port), the end
  // pointer catches trailing text ("80a" stops after "80").
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// No newline here: each_connection has already split the listing at newlines.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of blanks separate fields and never produce an empty one, so "a  b " gives two. The results
// are views into `line` and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// lsof prints a blank inside a command name as the four characters \x20, which keeps the name in
// one field. It can therefore be undone only after fields has split the line: "my\x20app" becomes
// "my app". Other escapes are copied unchanged, and near the end the shorter substr simply does
// not match.
std::string unescape_blanks(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 4) == "\\x20") {
      out.push_back(' ');
      i += 4;
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

// The result may point into `program`, so it is valid only as long as that string; find_risks
// copies it at once.
std::string_view shown(const std::string& program) {
  return program.empty() ? std::string_view("A program") : std::string_view(program);
}

std::string remote_control_detail(std::string_view label) {
  return "Someone may be able to see or control your screen through " + std::string(label) +
         ". If a caller asked you to install it (\"support\", your bank, a refund), disconnect now and don't open "
         "Corvane while they are connected.";
}

// The first finding of a key stays.
void add(std::map<std::string, Finding>& findings, std::string kind, std::string severity, std::string title,
         std::string detail, const std::string& program) {
  // Built before `kind` is moved from below. Since program_key folds case and ".exe", "Foo" and
  // "foo.exe" share one finding of a kind, which keeps the spelling that came first.
  std::string key = kind + ":" + program_key(program);
  findings.try_emplace(key, Finding{std::move(kind), std::move(severity), std::move(title), std::move(detail),
                                    program, key});
}

// Adds what one connection shows by itself. The checks are independent, so an established public
// connection can add a remote-control finding and a port finding together. A listener matters here
// only when bound to all addresses; one on loopback or on a single interface adds nothing.
void find_risks(const Connection& c, std::map<std::string, Finding>& findings) {
  const std::string p(shown(c.program));
  if (c.state == "established" && c.scope != "loopback") {
    // Provisional, as it rests on the program's name: confirm_remote_control may remove the
    // finding once the executable's path is known.
    if (const auto remote = remote_program(program_key(c.program)); remote && session_evidence(c, remote->label, remote->role)) {
      add(findings, "remote_control", "high", std::string(remote->label) + ": a remote session is in progress",
          remote_control_detail(remote->label), c.program);
    }
    // Placed after the remote-control check because a session over the local network counts too,
    // while the port checks below concern public peers.
    if (c.scope != "public") return;
    const auto endpoint = split_endpoint(c.remote);
    if (!endpoint) return;
    const std::string port = std::to_string(endpoint->port);
    if (listed(kMalwarePorts, endpoint->port)) {
      add(findings, "malware_port", "high", p + " talks to a port used by malware",
          p + " is connected to " + c.remote + " on port " + port +
              ", which remote-access trojans and botnets often use. If you don't recognise it, disconnect from the "
              "network and run a malware scan.",
          c.program);
    }
    if (const auto protocol = named(kPlaintextPorts, endpoint->port)) {
      const std::string name(*protocol);
      add(findings, "plaintext_protocol", "medium", p + " uses " + name + " without encryption",
          name + " sends passwords in plain text. Anyone on the network path can read them. Use the encrypted version "
                 "(SFTP, SSH, IMAPS, POP3S) instead.",
          c.program);
    }
    if (listed(kTorPorts, endpoint->port)) {
      add(findings, "tor", "medium", p + " connects to the Tor network",
          "Tor hides where traffic goes. That is fine if you use Tor on purpose; malware also uses it to hide.",
          c.program);
    }
  } else if (c.state == "listening" && c.scope == "any") {
    // For a listener the port offered is the local one; connection leaves `remote` empty. For
    // example "*:5900" has scope "any" and port 5900.
    const auto endpoint = split_endpoint(c.local);
    if (!endpoint) return;
    if (const auto service = named(kExposedPorts, endpoint->port)) {
      const std::string name(*service);
      add(findings, "remote_service_open", "medium", name + " is open to the network",
          p + " accepts " + name + " connections from other computers (port " + std::to_string(endpoint->port) +
              "). Turn it off if you don't use it, or allow it only through a VPN.",
          c.program);
    }
  }
}

// What the executable of a connection's process says: no path (it cannot be asked or read), a path
// whose file name is the program's, or a path of another program.
struct ProgramFile {
  std::optional<std::string> path;  // cleaned to 260 characters
  bool other_program = false;
};

// Asks for the executable behind the pid. A pid above kMaxQueryPid, a missing callback or an
// unanswered query gives an empty result, which callers must read as "unknown", not as "another
// program".
ProgramFile program_file(const Connection& c, const Sources& sources) {
  if (c.pid > kMaxQueryPid || !sources.executable) return {};
  const std::optional<std::string> raw = sources.executable(c.pid);
  if (!raw) return {};
  const std::string path = text::utf8_lossy(*raw);
  // The comparison uses the whole path while the stored one is cut, so shortening a long path for
  // display cannot change other_program.
  return {text::printable(path, kPathChars), program_key(text::base_name(path)) != program_key(c.program)};
}

// Strength order for put. "unverified" takes the final 1, so a record whose program file was
// confirmed replaces it whatever its status.
int rank(std::string_view status) {
  if (status == "session") return 5;
  if (status == "online") return 4;
  if (status == "background") return 3;
  if (status == "running") return 2;
  return 1;
}

// One record per label; a later one replaces it only with a strictly stronger status.
void put(std::map<std::string, RemoteApp>& apps, RemoteApp app) {
  const auto it = apps.find(app.label);
  if (it == apps.end()) {
    // The pair copies the label into its key before the record is moved into its value, so the key
    // is still intact.
    apps.emplace(app.label, std::move(app));
  } else if (rank(app.status) > rank(it->second.status)) {
    it->second = std::move(app);
  }
}

// Removes a remote-control finding when each connection of its program has a readable path that
// names a different program. One matching path, or one that cannot be read, is enough to keep it,
// so a failed query never hides a finding.
void confirm_remote_control(std::map<std::string, Finding>& findings, const std::vector<Connection>& connections,
                            const Sources& sources) {
  for (auto it = findings.begin(); it != findings.end();) {
    Finding& f = it->second;
    if (f.kind != "remote_control") {
      ++it;
      continue;
    }
    bool path_added = false;
    bool confirmed = false;
    for (const Connection& c : connections) {
      // Uses the exact spelling add stored. The finding was raised from this same list, so at
      // least one connection matches.
      if (c.program != f.program) continue;
      const ProgramFile file = program_file(c, sources);
      // Only the first readable path goes into the text, however many processes share the name.
      if (file.path && !path_added) {
        f.detail += " Program file: " + *file.path + ".";
        path_added = true;
      }
      confirmed = confirmed || !file.path || !file.other_program;
    }
    // erase returns the following iterator, so the loop advances exactly once on either branch;
    // incrementing after erase would use an invalid iterator.
    it = confirmed ? std::next(it) : findings.erase(it);
  }
}

// Works in two passes. Connections come first because they carry the stronger statuses; the names
// of running programs then fill in labels that have no record yet. The result is ordered by label,
// as the map is.
std::vector<RemoteApp> remote_apps(const std::vector<Connection>& connections, const Sources& sources) {
  std::vector<std::string> running;
  if (sources.running) {
    try {
      running = sources.running();
    } catch (const std::exception&) {
      // No running names: the connections still give their records.
      log::failed("network", "listing running programs");
    }
  }
  std::map<std::string, RemoteApp> apps;
  for (const Connection& c : connections) {
    const auto remote = remote_program(program_key(c.program));
    // Loopback traffic and listeners do not show that the program is reachable from outside, so
    // such a program can appear only through the running names below.
    if (!remote || c.state != "established" || c.scope == "loopback") continue;
    const ProgramFile file = program_file(c, sources);
    // A known name on another program's executable is no evidence for this label. A missing path
    // passes and becomes "unverified" below.
    if (file.path && file.other_program) continue;
    // The order matters: without a path nothing stronger is claimed, even on a session port, and
    // session evidence is tested before the role, so an App on one of its session ports becomes
    // "session" instead of "online".
    std::string status = !file.path                                             ? "unverified"
                         : session_evidence(c, remote->label, remote->role)     ? "session"
                         : remote->role == Role::Service                        ? "background"
                                                                                : "online";
    // Must be built before `status` is moved into the record on the next line.
    std::string detail = remote_detail(remote->label, status);
    put(apps, {std::string(remote->label), c.program, std::move(status), file.path, std::move(detail)});
  }
  for (const std::string& name : running) {
    const auto remote = remote_program(program_key(name));
    // Also handles repeats among the running names: the first adds the record and the rest are
    // skipped.
    if (!remote || apps.contains(std::string(remote->label))) continue;
    put(apps, {std::string(remote->label), text::base_name(name), "running", std::nullopt,
               remote_detail(remote->label, "running")});
  }
  std::vector<RemoteApp> out;
  out.reserve(apps.size());
  for (auto& [label, app] : apps) out.push_back(std::move(app));
  return out;
}

// Calls `take` with each connection of the listing in its order, until it answers false. The first
// line is the header; a line of another shape is skipped.
template <class Take>
void each_connection(std::string_view listing, const std::function<std::string(std::uint32_t)>& full_name, Take take) {
  bool header = true;
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    // For a last line without a newline this lands one past the size, which ends the loop.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Drops the first line whatever it holds, so a listing passed in without a header loses its
    // first connection.
    if (std::exchange(header, false)) continue;
    const std::vector<std::string_view> f = fields(line);
    // The last three fields are the protocol, the endpoints and the state, as in "sshd 812 root 3u
    // IPv4 20133 0t0 TCP *:22 (LISTEN)", which has exactly ten. Counting from the end keeps them
    // right when the middle of the line holds extra fields.
    if (f.size() < 10 || f[f.size() - 3] != "TCP") continue;
    const auto pid = parse_unsigned<std::uint32_t>(f[1]);
    if (!pid) continue;
    std::string program = unescape_blanks(f[0]);
    // A name of exactly this length may have been cut by the kernel, so the full one is looked up.
    // It must come after unescaping, since the length and the prefix test concern the real
    // characters.
    if (program.size() == kKernelNameBytes && full_name) {
      const std::string whole = text::base_name(full_name(*pid));
      // Accepted only when it extends the listed name. An empty answer, or the name of an
      // unrelated process, leaves the listed one in place.
      if (whole.size() > program.size() && whole.starts_with(program)) program = whole;
    }
    const std::string_view endpoints = f[f.size() - 2];
    const std::string_view state = f.back();
    std::optional<Connection> c;
    if (state == "(LISTEN)") {
      c = connection(program, *pid, endpoints, {}, true);
    } else if (state == "(ESTABLISHED)") {
      const std::size_t arrow = endpoints.find("->");
      // An established line needs both ends: the part before "->" is local, the part after it
      // remote.
      if (arrow == std::string_view::npos) continue;
      c = connection(program, *pid, endpoints.substr(0, arrow), endpoints.substr(arrow + 2), false);
    }
    // Any other state, or an endpoint that does not split, leaves `c` empty and the line is passed
    // over without calling `take`.
    if (c && !take(std::move(*c))) return;
  }
}

// The connections of the listing without this program's own and without repeats of one (pid, local,
// remote, state), the first kMaxConnections of them: reading stops there, since later lines cannot
// change what is kept.
std::vector<Connection> cleaned(std::string_view listing, const Sources& sources) {
  std::vector<Connection> kept;
  // Program and scope are left out of the identity: scope follows from the other fields, and one
  // process listing the same socket under several descriptors should count once.
  std::set<std::tuple<std::uint32_t, std::string, std::string, std::string>> seen;
  each_connection(listing, sources.full_name, [&](Connection c) {
    // Returning true means "skip and go on". The own-pid test runs first, so those lines are not
    // recorded in `seen`.
    if (c.pid == sources.own_pid || !seen.emplace(c.pid, c.local, c.remote, c.state).second) return true;
    kept.push_back(std::move(c));
    // False as soon as the limit is reached, which stops each_connection before it parses another
    // line.
    return kept.size() < kMaxConnections;
  });
  return kept;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

json::Ordered Connection::to_json() const {
  return {{"program", program}, {"pid", pid}, {"local", local}, {"remote", remote}, {"state", state}, {"scope", scope}};
}

json::Ordered Finding::to_json() const {
  return {{"kind", kind}, {"severity", severity}, {"title", title},
          {"detail", detail}, {"program", program}, {"key", key}};
}

json::Ordered ProgramSummary::to_json() const {
  return {{"program", program}, {"public", public_count}, {"private", private_count}, {"listening", listening}};
}

// `path` is written as null when unknown, so the key is present in each record.
json::Ordered RemoteApp::to_json() const {
  return {{"label", label},
          {"program", program},
          {"status", status},
          {"path", path ? json::Ordered(*path) : json::Ordered(nullptr)},
          {"detail", detail}};
}

json::Ordered Snapshot::to_json() const {
  const auto list = [](const auto& records) {
    // Starting from an array makes an empty list come out as [] and not as null.
    json::Ordered out = json::Ordered::array();
    for (const auto& r : records) out.push_back(r.to_json());
    return out;
  };
  json::Ordered o = json::Ordered::object();
  o["supported"] = supported;
  o["connections"] = list(connections);
  o["findings"] = list(findings);
  o["programs"] = list(programs);
  o["remoteApps"] = list(remoteApps);
  return o;
}

// ---- the rules ----------------------------------------------------------------------------------

std::optional<Endpoint> split_endpoint(std::string_view text) {
  text = text::trim(text);
  std::string host;
  std::string_view port;
  // Bracketed IPv6: "[::1]:631" gives host "::1" and port 631. The search for "]:" skips the
  // colons inside the address.
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:", 1);
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed IPv6 host keeps its own colons; "*:22"
    // gives "*" and 22.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Leading "::ffff:" marks an IPv4 address written as IPv6. Without it the host is plain dotted
    // IPv4, which scope_of can place in the IPv4 ranges.
    std::string_view h = text.substr(0, colon);
    while (h.starts_with("::ffff:")) h.remove_prefix(7);
    host = std::string(h);
    port = text.substr(colon + 1);
  }
  // A service name or "*" in place of the number makes the whole endpoint invalid, as does a value
  // above 65535.
  const auto number = parse_unsigned<std::uint16_t>(port);
  if (!number) return std::nullopt;
  return Endpoint{std::move(host), *number};
}

// Classifies an address as "any", "loopback", "private" or "public"; find_risks, session_evidence
// and summarize all branch on these exact words.
std::string_view scope_of(std::string_view host) {
  if (host.empty() || host == "*" || host == "::" || host == "0.0.0.0") return "any";
  // inet_pton rejects a zone suffix, so "fe80::1%eth0" is tested as "fe80::1". Without a "%" the
  // whole host is kept.
  const std::string address(host.substr(0, host.find('%')));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    const unsigned a = bytes[0];
    const unsigned b = bytes[1];
    if (a == 127) return "loopback";
    if (a == 0 && b == 0 && bytes[2] == 0 && bytes[3] == 0) return "any";
    // The masks select ranges of the second byte: 0xF0 with 16 accepts 16 to 31 (20 & 0xF0 is 16,
    // 32 & 0xF0 is 32), and 0xC0 with 64 accepts 64 to 127.
    if (a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
        (a == 100 && (b & 0xC0) == 64)) {
      return "private";
    }
    return "public";
  }
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
    // "::" and "::1" differ only in the last byte, so the first fifteen are tested once for both.
    const bool zero_head = std::all_of(bytes.begin(), bytes.begin() + 15, [](unsigned char x) { return x == 0; });
    if (zero_head && bytes[15] == 0) return "any";
    if (zero_head && bytes[15] == 1) return "loopback";
    // The first mask accepts leading bytes fc and fd, the unique local range; the second accepts
    // fe80 to febf, the link-local range.
    if ((bytes[0] & 0xFE) == 0xFC || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80)) return "private";
    return "public";
  }
  // A host that is no numeric address counts as public, so it still goes through the port checks.
  return "public";
}

// Lowers ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay
// unchanged. Lowering comes before the suffix test, which lets "Foo.EXE" become "foo". One ".exe"
// is removed, not several.
std::string program_key(std::string_view name) {
  std::string key(name);
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (key.ends_with(".exe")) key.resize(key.size() - 4);
  return key;
}

// Gives none when an endpoint it needs does not split. The scope describes the address bound for a
// listener but the peer for an established connection. The endpoints are stored as trimmed text,
// not as the split host, so later callers split them again.
std::optional<Connection> connection(std::string_view program, std::uint32_t pid, std::string_view local,
                                     std::string_view remote, bool listening) {
  const auto l = split_endpoint(local);
  if (!l) return std::nullopt;
  std::string_view scope;
  if (listening) {
    scope = scope_of(l->host);
    // A listener has no peer, so whatever was passed is dropped.
    remote = {};
  } else {
    const auto r = split_endpoint(remote);
    if (!r) return std::nullopt;
    scope = scope_of(r->host);
  }
  return Connection{text::printable(program, kProgramChars),
                    pid,
                    std::string(text::trim(local)),
                    std::string(text::trim(remote)),
                    listening ? "listening" : "established",
                    std::string(scope)};
}

std::optional<RemoteProgram> remote_program(std::string_view key) {
  for (const RemoteProgram& p : kRemotePrograms) {
    if (p.key == key) return p;
  }
  return std::nullopt;
}

// Tells a live session from a program that is merely connected. A SessionProcess needs nothing
// more; for other roles only the ports listed below for two labels count, and any other label
// gives false.
bool session_evidence(const Connection& c, std::string_view label, Role role) {
  if (c.state != "established" || c.scope == "loopback") return false;
  if (role == Role::SessionProcess) return true;
  const auto l = split_endpoint(c.local);
  const auto r = split_endpoint(c.remote);
  // Either end may hold the known port, depending on which side opened the connection.
  const auto on = [&](std::initializer_list<std::uint16_t> ports) {
    for (std::uint16_t p : ports) {
      if ((l && l->port == p) || (r && r->port == p)) return true;
    }
    return false;
  };
  // These labels must stay spelled as in kRemotePrograms, or the port evidence is silently lost.
  if (label == "RustDesk") return on({21118, 21119});
  if (label == "AnyDesk") return on({7070});
  return false;
}

// The status words must match those remote_apps assigns. A word not tested here, "unverified"
// among them, gets the last text, which says the program file could not be confirmed.
std::string remote_detail(std::string_view label, std::string_view status) {
  const std::string l(label);
  if (status == "online") {
    return l + " is open and connected to the internet, so it can accept a remote connection. Corvane can't tell "
               "whether someone is connected right now. If someone on the phone asked you to open it, close it and "
               "don't open Corvane while they are connected.";
  }
  if (status == "background") {
    return l + "'s background service is online so it can accept connections, as it is all the time once installed. "
               "No remote session was detected. This is normal if your IT team uses it.";
  }
  if (status == "session") {
    return "A remote session is in progress: someone may be able to see or control this computer through " + l +
           ". If you didn't start it, disconnect now.";
  }
  if (status == "running") {
    return l + " is running but has no internet connection right now, so nobody can connect through it at the moment.";
  }
  return "A program named like " + l + " has an internet connection, but Corvane couldn't confirm its program file. "
         "It may be " + l + ", or a different program with a similar name.";
}

// ---- the listing --------------------------------------------------------------------------------

Sources system_sources() {
  Sources s;
  s.listing = [] { return lsof_listing(platform::tools().lsof); };
  // The cast to the signed pid_t relies on program_file having refused pids above kMaxQueryPid.
  s.executable = [](std::uint32_t pid) { return platform::process_path(static_cast<pid_t>(pid)); };
  s.full_name = [](std::uint32_t pid) { return platform::running_process_name(static_cast<pid_t>(pid)); };
  s.running = [] { return presentation::running(); };
  // Lets cleaned leave out this process's own connections.
  s.own_pid = static_cast<std::uint32_t>(::getpid());
  return s;
}

std::optional<std::string> lsof_listing(const std::string& tool) {
  // "-n" and "-P" keep hosts and ports numeric, which split_endpoint and scope_of depend on; "+c
  // 0" asks for command names at full length. The state filter matches the two states
  // each_connection understands.
  platform::ToolRun run = platform::run_tool(tool, {"-nP", "-iTCP", "-sTCP:LISTEN,ESTABLISHED", "+c", "0"}, kListingLimit,
                                     {endpoint::kOutputCap, std::nullopt});
  // lsof also exits with 1 when it finds nothing to list, so that is accepted and an empty output
  // means no connections. A run without an exit code, or with another one, gives none, which judge
  // treats differently from an empty listing.
  if (!run.exit_code || (*run.exit_code != 0 && *run.exit_code != 1)) return std::nullopt;
  return text::utf8_lossy(run.output);
}

// Keeps repeats, this program's own connections and any number of lines, unlike cleaned, which
// judge uses.
std::vector<Connection> parse_listing(std::string_view listing, const std::function<std::string(std::uint32_t)>& full_name) {
  std::vector<Connection> out;
  each_connection(listing, full_name, [&out](Connection c) {
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

std::vector<ProgramSummary> summarize(const std::vector<Connection>& connections) {
  std::map<std::string, ProgramSummary> by_name;
  for (const Connection& c : connections) {
    const std::string name = c.program.empty() ? "Unknown program" : c.program;
    // try_emplace returns the existing entry when there is one, so the counts add up. Grouping is
    // by the exact name, not by program_key.
    ProgramSummary& s = by_name.try_emplace(name, ProgramSummary{name}).first->second;
    // A listener is counted whatever its scope, even on loopback. Established connections count
    // only as public or private, so a program with nothing but established loopback traffic ends
    // with zeros and is left out below.
    if (c.state == "listening") {
      ++s.listening;
    } else if (c.scope == "public") {
      ++s.public_count;
    } else if (c.scope == "private") {
      ++s.private_count;
    }
  }
  std::vector<ProgramSummary> out;
  for (auto& [name, s] : by_name) {
    if (s.public_count + s.private_count + s.listening > 0) out.push_back(std::move(s));
  }
  // Most public connections first, then most listeners, then by name. With 3 public and 0
  // listening a program precedes one with 2 and 9. Names are distinct, so the order is fully
  // determined.
  std::stable_sort(out.begin(), out.end(), [](const ProgramSummary& a, const ProgramSummary& b) {
    if (a.public_count != b.public_count) return a.public_count > b.public_count;
    if (a.listening != b.listening) return a.listening > b.listening;
    return a.program < b.program;
  });
  // Cut after sorting, so the entries dropped are the lowest ranked.
  if (out.size() > kMaxProgramSummaries) out.resize(kMaxProgramSummaries);
  return out;
}

Snapshot judge(const std::optional<std::string>& listing, const Sources& sources) {
  Snapshot s;
  // No listing gives the untouched default snapshot, while an empty one goes on and is marked
  // supported.
  if (!listing) return s;
  s.supported = true;
  s.connections = cleaned(*listing, sources);
  std::map<std::string, Finding> findings;
  for (const Connection& c : s.connections) find_risks(c, findings);
  // Must run after all connections have been seen and before the findings are moved out of the
  // map.
  confirm_remote_control(findings, s.connections, sources);
  // The map's order becomes the output order: by kind, then by program key, independent of the
  // listing's order.
  for (auto& [key, f] : findings) s.findings.push_back(std::move(f));
  s.programs = summarize(s.connections);
  s.remoteApps = remote_apps(s.connections, sources);
  return s;
}

Snapshot snapshot(const Sources& sources) {
  // A missing listing callback is treated like a listing that failed.
  return judge(sources.listing ? sources.listing() : std::nullopt, sources);
}

}  // namespace corvane::network
