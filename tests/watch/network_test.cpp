/*
 * Feeds text in the form of an lsof listing through parsing, cleaning and judging, and checks the
 * connections, findings, program summaries and remote apps that result. listen_line and est_line
 * build the rows, and FakeSystem adds the header, answers questions about processes from maps and
 * returns the Snapshot. The header matters because the parser discards the first line whatever it
 * holds. Other tests call the steps directly: parsing, splitting an endpoint, scoping a host and
 * summarizing. The last test puts a shell script in the place of lsof to see which exits count as
 * a listing.
 */
#include "watch/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/temp_dir.h"

namespace corvane::network {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// U+0085: not a blank for the listing, a control character for the cleaning.
constexpr std::string_view kUnprintable = "\xC2\x85";
constexpr std::string_view kHeader = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

// Builds a row of ten blank-separated fields, the number the parser needs. A program name with a
// blank would add a field, which is why lsof's "\x20" form exists.
std::string listen_line(std::string_view program, std::string_view pid, std::string_view endpoint) {
  return std::string(program) + " " + std::string(pid) + " user 4u IPv4 0x0 0t0 TCP " + std::string(endpoint) +
         " (LISTEN)\n";
}

// Local and remote endpoints share one field, joined by "->". The pid is a number here, so callers
// can count it up.
std::string est_line(std::string_view program, std::uint32_t pid, std::string_view local, std::string_view remote) {
  return std::string(program) + " " + std::to_string(pid) + " user 7u IPv4 123 0t0 TCP " + std::string(local) + "->" +
         std::string(remote) + " (ESTABLISHED)\n";
}

// Sources answering from maps: executable paths and full names by pid, running process names.
struct FakeSystem {
  // A pid missing from this map stands for a process whose path cannot be read, which is not the
  // same as a path with another name.
  std::map<std::uint32_t, std::string> executables;
  std::map<std::uint32_t, std::string> full_names;
  std::vector<std::string> running;
  std::vector<std::uint32_t> asked;
  // Rows with this pid are taken for the program's own connections and dropped, so test rows avoid
  // it unless they mean that.
  std::uint32_t own_pid = 999;

  // The callbacks hold a pointer to this object and read the maps when called, so the object must
  // outlive the Sources. own_pid is copied instead, and a later change to it does not reach
  // Sources already made.
  Sources sources() {
    Sources s;
    s.executable = [this](std::uint32_t pid) -> std::optional<std::string> {
      asked.push_back(pid);
      const auto it = executables.find(pid);
      return it == executables.end() ? std::nullopt : std::optional(it->second);
    };
    s.full_name = [this](std::uint32_t pid) {
      const auto it = full_names.find(pid);
      return it == full_names.end() ? std::string() : it->second;
    };
    s.running = [this] { return running; };
    s.own_pid = own_pid;
    return s;
  }
  // The qualified call is needed: inside this class the plain name judge finds this member and not
  // the function under test.
  Snapshot judge(const std::string& body) { return network::judge(std::string(kHeader) + body, sources()); }
};

std::vector<std::string> keys(const Snapshot& s) {
  std::vector<std::string> out;
  for (const Finding& f : s.findings) out.push_back(f.key);
  return out;
}

TEST(NetworkListing, LinesOfTheListingBecomeConnectionsOrAreSkipped) {
  struct Case {
    std::string line;
    std::optional<Connection> expected;
  };
  // The pid may carry a plus sign, but a lone sign, letters, or 4294967296, one more than 32 bits
  // hold, drop the row. Ports end at 65535. A carriage return at the end of a row is ignored.
  const std::vector<Case> cases = {
      {"rapportd 456 user 4u IPv4 0x0 0t0 TCP *:49152 (LISTEN)",
       Connection{"rapportd", 456, "*:49152", "", "listening", "any"}},
      {"Google\\x20Chrome 77 user 30u IPv4 0x0 0t0 TCP 192.168.1.5:52345->140.82.112.3:443 (ESTABLISHED)",
       Connection{"Google Chrome", 77, "192.168.1.5:52345", "140.82.112.3:443", "established", "public"}},
      {"sshd +12 root 3u IPv6 0x0 0t0 TCP [::1]:22 (LISTEN)", Connection{"sshd", 12, "[::1]:22", "", "listening", "loopback"}},
      {"cupsd 5 root 7u IPv4 0x0 0t0 TCP 127.0.0.1:631 (LISTEN)\r",
       Connection{"cupsd", 5, "127.0.0.1:631", "", "listening", "loopback"}},
      // Only "\x20" is a blank; other escapes stay as lsof wrote them.
      {"a\\x09b 6 u 1u IPv4 0 0t0 TCP 10.0.0.1:80 (LISTEN)", Connection{"a\\x09b", 6, "10.0.0.1:80", "", "listening", "private"}},
      {"x - user 4u IPv4 0x0 0t0 TCP *:1 (LISTEN)", std::nullopt},
      {"x abc user 4u IPv4 0x0 0t0 TCP *:1 (LISTEN)", std::nullopt},
      {"x + user 4u IPv4 0x0 0t0 TCP *:1 (LISTEN)", std::nullopt},
      {"x 4294967296 user 4u IPv4 0x0 0t0 TCP *:1 (LISTEN)", std::nullopt},
      {"x 1 user 4u IPv4 0x0 0t0 UDP *:1 (LISTEN)", std::nullopt},
      {"x 1 user 4u IPv4 0x0 TCP *:1 (LISTEN)", std::nullopt},                          // nine fields
      {"x 1 user 4u IPv4 0x0 0t0 TCP 1.2.3.4:5->5.6.7.8:9 (CLOSE_WAIT)", std::nullopt},  // another state
      {"x 1 user 4u IPv4 0x0 0t0 TCP 1.2.3.4:5 (ESTABLISHED)", std::nullopt},            // no "->"
      {"x 1 user 4u IPv4 0x0 0t0 TCP 1.2.3.4:5->5.6.7.8 (ESTABLISHED)", std::nullopt},   // remote without a port
      {"x 1 user 4u IPv4 0x0 0t0 TCP *:65536 (LISTEN)", std::nullopt},
      {"x 1 user 4u IPv4 0x0 0t0 TCP *: (LISTEN)", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<Connection> got = parse_listing(std::string(kHeader) + c.line + "\n");
    if (c.expected) {
      EXPECT_THAT(got, ElementsAre(*c.expected)) << c.line;
    } else {
      EXPECT_THAT(got, IsEmpty()) << c.line;
    }
  }
  // The first line is the header whatever it holds.
  EXPECT_THAT(parse_listing(listen_line("x", "1", "*:1")), IsEmpty());
}

// An empty result has two meanings that must stay apart: a listing without connections is
// supported, while no listing at all is not. The empty arrays are written out in both cases.
TEST(NetworkListing, HeaderOnlyIsAnEmptySupportedSnapshotAndNoListingIsUnsupported) {
  FakeSystem sys;
  EXPECT_EQ(json::compact(judge(std::string(kHeader), sys.sources()).to_json()),
            R"({"supported":true,"connections":[],"findings":[],"programs":[],"remoteApps":[]})");
  EXPECT_EQ(json::compact(judge(std::nullopt, sys.sources()).to_json()),
            R"({"supported":false,"connections":[],"findings":[],"programs":[],"remoteApps":[]})");
}

TEST(NetworkEndpoints, SplitAndScopeOfEachShape) {
  struct Case {
    std::string_view text;
    std::optional<Endpoint> split;
    std::string_view scope;  // of the host, when it splits
  };
  const std::vector<Case> cases = {
      {"[fe80::1%en0]:22", Endpoint{"fe80::1%en0", 22}, "private"},
      {"[::ffff:10.0.0.5]:443", Endpoint{"::ffff:10.0.0.5", 443}, "public"},
      {"::ffff:10.0.0.5:443", Endpoint{"10.0.0.5", 443}, "private"},
      {"::ffff:::ffff:10.0.0.5:443", Endpoint{"10.0.0.5", 443}, "private"},
      {" *:631 ", Endpoint{"*", 631}, "any"},
      {"[::]:80", Endpoint{"::", 80}, "any"},
      {"0.0.0.0:+80", Endpoint{"0.0.0.0", 80}, "any"},
      {"[::1]:631", Endpoint{"::1", 631}, "loopback"},
      {"127.8.9.1:1", Endpoint{"127.8.9.1", 1}, "loopback"},
      {"localhost:80", Endpoint{"localhost", 80}, "public"},
      {"[fd12::5]:1", Endpoint{"fd12::5", 1}, "private"},
      {"[fec0::5]:1", Endpoint{"fec0::5", 1}, "public"},
      {"[2001:db8::1]:1", Endpoint{"2001:db8::1", 1}, "public"},
      {"[::1]", std::nullopt, ""},
      {"[::1]:", std::nullopt, ""},
      {"host", std::nullopt, ""},
      {"host:-1", std::nullopt, ""},
      {"host:8a", std::nullopt, ""},
      {"host:65536", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto got = split_endpoint(c.text);
    EXPECT_EQ(got, c.split) << c.text;
    // The scope is asked only of a host that was split off; the rows without one leave it empty.
    if (got) {
      EXPECT_EQ(scope_of(got->host), c.scope) << c.text;
    }
  }
}

// Pairs of neighbours mark where a range begins and ends: 100.64 to 100.127, 172.16 to 172.31, and
// fe80 to febf are private, and the next value outside is public. An empty host and zeros in any
// spelling mean any address. Text that is no full address, such as "1.2.3" or "localhost", falls
// through to public.
TEST(NetworkEndpoints, ScopeOfTheAddressRangesAtTheirEdges) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"100.63.255.1", "public"},   {"100.64.0.1", "private"},    {"100.127.255.255", "private"},
      {"100.128.0.1", "public"},    {"172.15.0.1", "public"},     {"172.16.0.1", "private"},
      {"172.31.255.255", "private"}, {"172.32.0.1", "public"},    {"169.254.3.4", "private"},
      {"169.255.0.1", "public"},    {"192.168.0.1", "private"},   {"192.169.0.1", "public"},
      {"10.255.0.1", "private"},    {"11.0.0.1", "public"},       {"", "any"},
      {"0.0.0.0", "any"},           {"fe80::1%eth0", "private"},  {"febf::1", "private"},
      {"fec0::1", "public"},        {"fc00::1", "private"},       {"fe00::1", "public"},
      {"::ffff:10.0.0.5", "public"}, {"0:0::0", "any"},           {"localhost", "public"},
      {"1.2.3", "public"},
  };
  for (const auto& [host, scope] : cases) EXPECT_EQ(scope_of(host), scope) << host;
}

// Two things must agree before a session is reported: evidence in the connection and the name of
// the program file. The pids give the three outcomes: 40 and 41 confirm, 42 contradicts, and 43 is
// missing from the map and cannot be checked.
TEST(NetworkFindings, RemoteControlNeedsSessionEvidenceAndAMatchingProgramFile) {
  FakeSystem sys;
  sys.executables = {{40, "/opt/anydesk/anydesk"}, {41, "/opt/anydesk/anydesk"}, {42, "/usr/bin/other"}};
  // On 7070: a session, confirmed by the program file, whose path the detail names.
  Snapshot s = sys.judge(est_line("anydesk", 40, "192.168.1.5:50000", "10.1.2.3:7070"));
  ASSERT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.findings[0].key, "remote_control:anydesk");
  EXPECT_EQ(s.findings[0].severity, "high");
  EXPECT_EQ(s.findings[0].title, "AnyDesk: a remote session is in progress");
  EXPECT_EQ(s.findings[0].detail,
            "Someone may be able to see or control your screen through AnyDesk. If a caller asked you to install it "
            "(\"support\", your bank, a refund), disconnect now and don't open Corvane while they are connected. "
            "Program file: /opt/anydesk/anydesk.");
  ASSERT_EQ(s.remoteApps.size(), 1u);
  // The expected text comes from remote_detail itself, so this checks which status the text was
  // made for and not its wording.
  EXPECT_EQ(s.remoteApps[0], (RemoteApp{"AnyDesk", "anydesk", "session", "/opt/anydesk/anydesk",
                                        remote_detail("AnyDesk", "session")}));

  // On 443: no session, the app is online.
  s = sys.judge(est_line("anydesk", 41, "192.168.1.5:50000", "10.1.2.3:443"));
  // The program file matches, but port 443 is no evidence of a session, so the app is listed
  // without a finding.
  EXPECT_THAT(s.findings, IsEmpty());
  ASSERT_EQ(s.remoteApps.size(), 1u);
  EXPECT_EQ(s.remoteApps[0].status, "online");

  // A program named "anydesk" whose executable has another name: nothing at all.
  s = sys.judge(est_line("anydesk", 42, "192.168.1.5:50000", "10.1.2.3:7070"));
  EXPECT_THAT(s.findings, IsEmpty());
  EXPECT_THAT(s.remoteApps, IsEmpty());

  // A path that cannot be read confirms the finding (the program may be another user's) but leaves
  // the app unverified, without a path.
  s = sys.judge(est_line("AnyDesk.exe", 43, "192.168.1.5:50000", "10.1.2.3:7070"));
  // The key uses the lower-cased name without ".exe", so "AnyDesk.exe" and "anydesk" count as the
  // same program.
  EXPECT_THAT(keys(s), ElementsAre("remote_control:anydesk"));
  EXPECT_EQ(s.findings[0].detail.find("Program file"), std::string::npos);
  ASSERT_EQ(s.remoteApps.size(), 1u);
  EXPECT_EQ(s.remoteApps[0].status, "unverified");
  EXPECT_EQ(s.remoteApps[0].path, std::nullopt);

  // Over loopback there is no session to see.
  s = sys.judge(est_line("anydesk", 40, "127.0.0.1:50000", "127.0.0.1:7070"));
  EXPECT_THAT(s.findings, IsEmpty());
  EXPECT_THAT(s.remoteApps, IsEmpty());
}

// Connections with the same key are weighed together. Pid 50 alone would give nothing, as its file
// has another name, but pid 51 confirms the finding for both.
TEST(NetworkFindings, OneConfirmingConnectionKeepsTheFindingAndTheFirstPathIsNamed) {
  FakeSystem sys;
  // The first connection runs another executable (its path is still the one named), the second is
  // the real program.
  sys.executables = {{50, "/tmp/x/other"}, {51, "/usr/bin/rustdesk"}};
  const Snapshot s = sys.judge(est_line("rustdesk", 50, "10.0.0.2:21118", "10.0.0.9:5000") +
                               est_line("rustdesk", 51, "10.0.0.2:21119", "10.0.0.9:5001"));
  ASSERT_THAT(keys(s), ElementsAre("remote_control:rustdesk"));
  EXPECT_TRUE(s.findings[0].detail.ends_with(" Program file: /tmp/x/other.")) << s.findings[0].detail;
  // The app comes from the confirmed connection only.
  ASSERT_EQ(s.remoteApps.size(), 1u);
  // The finding names the first path, the app the confirmed one, so the two can differ within one
  // snapshot.
  EXPECT_EQ(s.remoteApps[0].path, "/usr/bin/rustdesk");
}

TEST(NetworkFindings, PortRulesApplyToPublicRemotesAndExposedListenersOnly) {
  FakeSystem sys;
  struct Case {
    std::string body;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {est_line("nc", 1, "10.0.0.2:5000", "203.0.113.7:4444"), {"malware_port:nc"}},
      {est_line("nc", 1, "10.0.0.2:5000", "10.0.0.7:4444"), {}},
      {est_line("ftp", 1, "10.0.0.2:5000", "203.0.113.7:21"), {"plaintext_protocol:ftp"}},
      {est_line("ftp", 1, "10.0.0.2:5000", "192.168.0.7:21"), {}},
      {est_line("tor", 1, "10.0.0.2:5000", "203.0.113.7:9001"), {"tor:tor"}},
      {est_line("tor", 1, "10.0.0.2:5000", "172.16.0.7:9050"), {}},
      {listen_line("x11vnc", "1", "*:5900"), {"remote_service_open:x11vnc"}},
      {listen_line("x11vnc", "1", "[::]:5901"), {"remote_service_open:x11vnc"}},
      {listen_line("x11vnc", "1", "127.0.0.1:5900"), {}},
      {listen_line("x11vnc", "1", "192.168.1.2:5900"), {}},
      // A listener's port is not a remote port, nor the reverse.
      {listen_line("nc", "1", "*:4444"), {}},
      {est_line("srv", 1, "203.0.113.9:5900", "198.51.100.1:40000"), {}},
      // Telnet out is plain text, a Telnet listener is an open service; a name of a control character
      // only, which cleaning empties.
      {est_line(kUnprintable, 1, "10.0.0.2:5000", "203.0.113.7:23") + listen_line("inetd", "2", "0.0.0.0:23"),
       {"plaintext_protocol:", "remote_service_open:inetd"}},
  };
  // No executables are set up, so these rules work from the connection alone. An empty expected
  // list means that the row is parsed but raises nothing.
  for (const Case& c : cases) EXPECT_EQ(keys(sys.judge(c.body)), c.keys) << c.body;
}

// "Bot.exe" and "bot" share the key "bot", so the second connection adds no finding, though it
// goes to another address and port.
TEST(NetworkFindings, TheFirstFindingOfAKeyWinsAndTextsFollowTheConnection) {
  FakeSystem sys;
  const Snapshot s = sys.judge(est_line("Bot.exe", 1, "10.0.0.2:5000", "203.0.113.7:6667") +
                               est_line("bot", 2, "10.0.0.2:5001", "203.0.113.8:31337") +
                               est_line(kUnprintable, 3, "10.0.0.2:5002", "203.0.113.9:143") +
                               listen_line("vncserver", "4", "*:5800"));
  ASSERT_THAT(keys(s), ElementsAre("malware_port:bot", "plaintext_protocol:", "remote_service_open:vncserver"));
  EXPECT_EQ(s.findings[0].title, "Bot.exe talks to a port used by malware");
  EXPECT_EQ(s.findings[0].detail,
            "Bot.exe is connected to 203.0.113.7:6667 on port 6667, which remote-access trojans and botnets often "
            "use. If you don't recognise it, disconnect from the network and run a malware scan.");
  // Cleaning empties the name, so the title says "A program". The stored program below stays
  // empty, and so does the part of the key after the colon.
  EXPECT_EQ(s.findings[1].title, "A program uses IMAP without encryption");
  EXPECT_EQ(s.findings[1].program, "");
  EXPECT_EQ(s.findings[2].title, "VNC is open to the network");
  EXPECT_EQ(s.findings[2].detail,
            "vncserver accepts VNC connections from other computers (port 5800). Turn it off if you don't use it, or "
            "allow it only through a VPN.");
}

// Cleaning runs before judging, so what it removes can raise no finding. That holds for the
// program's own rows, for duplicates, and for rows past the cap.
TEST(NetworkCleaning, OwnProcessAndDuplicatesGoAndOnlyTheFirst2000Count) {
  FakeSystem sys;
  const Snapshot small = sys.judge(listen_line("me", "999", "*:5900") + listen_line("a", "1", "*:80") +
                                   listen_line("a", "1", "*:80") + listen_line("a", "2", "*:80"));
  // The row of pid 999 goes and the repeated row counts once. The same program and port under pid
  // 2 is a different connection and stays, which makes two.
  EXPECT_EQ(small.connections.size(), 2u);
  EXPECT_THAT(small.findings, IsEmpty());  // the program's own VNC listener is not looked at

  std::string body;
  // The pids start at 1000, just above the fake own pid of 999, so no row is dropped as the
  // program's own, and the rising ports keep the rows distinct.
  for (int i = 0; i < 2500; ++i) {
    body += est_line("p" + std::to_string(i), 1000 + i, "10.0.0.2:" + std::to_string(1000 + i), "10.9.9.9:443");
  }
  // Past the cap: a malware connection.
  body += est_line("evil", 7, "10.0.0.2:1", "203.0.113.7:4444");
  const Snapshot big = sys.judge(body);
  ASSERT_EQ(big.connections.size(), kMaxConnections);
  // The first 2000 rows in listing order are kept, p0 to p1999. The row of "evil" was added last
  // and is cut before the findings are made.
  EXPECT_EQ(big.connections.back().program, "p1999");
  EXPECT_THAT(big.findings, IsEmpty());
  EXPECT_EQ(big.programs.size(), kMaxProgramSummaries);
}

// Apps come from two sources: connections first, then the names of running processes for labels
// still without an entry. The result is sorted by label, and "bash" matches none.
TEST(NetworkRemoteApps, RunningProgramsFillLabelsWithoutAConnection) {
  FakeSystem sys;
  sys.executables = {{60, "/opt/teamviewer/teamviewer_service"}};
  sys.running = {"teamviewer", "TeamViewer_Service", "rustdesk", "bash", "quickassist.exe"};
  sys.full_names = {{60, "/opt/teamviewer/teamviewer_service"}};
  // lsof shows the kernel's 15 bytes; the executable completes the name.
  const Snapshot s = sys.judge(est_line("teamviewer_serv", 60, "10.0.0.2:5000", "203.0.113.5:5938"));
  ASSERT_EQ(s.remoteApps.size(), 3u);
  // A process that is merely running has no connection and thus no pid to ask about, so it carries
  // no path.
  EXPECT_EQ(s.remoteApps[0], (RemoteApp{"Quick Assist", "quickassist.exe", "running", std::nullopt,
                                        remote_detail("Quick Assist", "running")}));
  EXPECT_EQ(s.remoteApps[1], (RemoteApp{"RustDesk", "rustdesk", "running", std::nullopt,
                                        remote_detail("RustDesk", "running")}));
  // The background service stays ahead of the running app of the same label.
  EXPECT_EQ(s.remoteApps[2].label, "TeamViewer");
  // "teamviewer_serv" is 15 characters long, so it is treated as cut and completed. The two
  // running names that match this label find its entry taken and do not replace it.
  EXPECT_EQ(s.remoteApps[2].program, "teamviewer_service");
  EXPECT_EQ(s.remoteApps[2].status, "background");
  EXPECT_EQ(s.remoteApps[2].path, "/opt/teamviewer/teamviewer_service");
}

// One entry is kept per label. Here unverified gives way to online and online to session. Pid 1
// has no known path, and the third row is a session by its program, as its remote address and port
// equal those of the online one.
TEST(NetworkRemoteApps, AStrongerStatusReplacesAWeakerOneOfTheLabel) {
  FakeSystem sys;
  sys.executables = {{2, "/usr/bin/teamviewer"}, {3, "/usr/bin/teamviewer_desktop"}};
  // unverified (no path), then online, then session: each replaces the one before.
  Snapshot s = sys.judge(est_line("teamviewer", 1, "10.0.0.2:1", "203.0.113.5:443") +
                         est_line("teamviewer", 2, "10.0.0.2:2", "203.0.113.5:443") +
                         est_line("teamviewer_desktop", 3, "10.0.0.2:3", "203.0.113.5:443"));
  ASSERT_EQ(s.remoteApps.size(), 1u);
  EXPECT_EQ(s.remoteApps[0].status, "session");
  EXPECT_EQ(s.remoteApps[0].program, "teamviewer_desktop");
  // And a weaker one later changes nothing.
  s = sys.judge(est_line("teamviewer", 2, "10.0.0.2:2", "203.0.113.5:443") +
                est_line("teamviewer", 1, "10.0.0.2:1", "203.0.113.5:443"));
  ASSERT_EQ(s.remoteApps.size(), 1u);
  // The same two rows in reverse order: the unverified one arrives second and must not push out
  // the online one, so the result does not depend on listing order.
  EXPECT_EQ(s.remoteApps[0].status, "online");
}

// The full name is used only when the listed one has exactly the cut length of 15 and the last
// part of the path begins with it. The 10 characters of "teamviewer" are too few, so the longer
// path is ignored although it starts the same way.
TEST(NetworkNames, OnlyANameCutByTheKernelIsCompletedAndOnlyByItsOwnStart) {
  struct Case {
    std::string listed;
    std::string full;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"teamviewer_serv", "/opt/tv/teamviewer_service", "teamviewer_service"},
      {"teamviewer_serv", "/usr/bin/bash", "teamviewer_serv"},          // the kernel name was changed
      {"teamviewer", "/opt/tv/teamviewer_service", "teamviewer"},      // not cut
      {"teamviewer_serv", "", "teamviewer_serv"},                       // the process is gone
      {"abcdefghijklmno", "abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},  // argv[0] without a folder
  };
  for (const Case& c : cases) {
    // Answering "wrong" for any other pid shows that the callback is asked about the pid of the
    // row itself.
    const auto got = parse_listing(std::string(kHeader) + listen_line(c.listed, "5", "*:1"),
                                   [&c](std::uint32_t pid) { return pid == 5 ? c.full : std::string("wrong"); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].program, c.expected) << c.listed << " / " << c.full;
  }
}

// The three numbers count public connections, private connections and listeners. An established
// connection of scope loopback or any counts nowhere, so "lo" and "any" vanish, while a loopback
// listener does count and keeps "c".
TEST(NetworkSummaries, CountsOrderAndDroppedLoopbackPrograms) {
  const std::vector<Connection> list = {
      {"b", 1, "", "", "established", "public"},  {"b", 1, "", "", "listening", "any"},
      {"a", 2, "", "", "established", "public"},  {"a", 2, "", "", "established", "private"},
      {"c", 3, "", "", "listening", "loopback"},  {"", 4, "", "", "established", "public"},
      {"lo", 5, "", "", "established", "loopback"}, {"any", 6, "", "", "established", "any"},
      {"d", 7, "", "", "established", "private"},
  };
  // Programs with a public connection come first. Among them "b" leads through its listener, but
  // the private connection of "a" does not lift it above the unnamed program.
  EXPECT_THAT(summarize(list), ElementsAre(ProgramSummary{"b", 1, 0, 1}, ProgramSummary{"Unknown program", 1, 0, 0},
                                           ProgramSummary{"a", 1, 1, 0}, ProgramSummary{"c", 0, 0, 1},
                                           ProgramSummary{"d", 0, 1, 0}));
}

// A fake lsof: prints what it is told, exits with what it is told, and keeps its arguments.
class FakeLsof : public ::testing::Test {
 protected:
  // The script saves its arguments before it runs the body, so they are kept even when the body
  // kills the shell. The stream is closed by the end of its statement, as running a file still
  // open for writing can fail. A new stream file is not executable, hence the chmod.
  std::string tool(std::string_view body) {
    const std::string path = (dir.path() / "lsof").string();
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" > " << (dir.path() / "args").string() << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Each run overwrites the file, so this returns the arguments of the latest run.
  std::string args() {
    std::ifstream in(dir.path() / "args");
    std::string line;
    std::getline(in, line);
    return line;
  }
  // The fixture is built anew for each test, so every test gets its own folder and starts without
  // a script in it.
  test_support::TempDir dir{"cv-lsof"};
};

// Status 1 must count as success even with no output, since it also means that nothing matched.
// Status 2 and death by signal discard the rows already printed: a listing that may be partial is
// reported as unsupported.
TEST_F(FakeLsof, ExitStatusZeroOrOneIsAListingAndAnythingElseIsNot) {
  // The doubled backslashes leave "\n" in the script for printf to expand. The header comes along
  // because the parser drops the first line.
  const std::string rows = "printf 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\\nnc 5 u 3u IPv4 1 0t0 TCP *:5900 (LISTEN)\\n'";
  struct Case {
    std::string body;
    bool supported;
    std::size_t connections;
  };
  const std::vector<Case> cases = {
      {rows + "; exit 0", true, 1},
      {rows + "; exit 1", true, 1},  // one of the two states had no socket
      {"exit 1", true, 0},
      {rows + "; exit 2", false, 0},
      {rows + "; kill -9 $$", false, 0},
  };
  FakeSystem sys;
  for (const Case& c : cases) {
    const Snapshot s = judge(lsof_listing(tool(c.body)), sys.sources());
    EXPECT_EQ(s.supported, c.supported) << c.body;
    EXPECT_EQ(s.connections.size(), c.connections) << c.body;
  }
  // Checked once after the loop, for the last run. Hosts and ports have to come out as numbers,
  // because the parser rejects a port that is not one.
  EXPECT_EQ(args(), "-nP -iTCP -sTCP:LISTEN,ESTABLISHED +c 0");
  // A tool that cannot be started gives no listing, just like a failed run, and does not throw.
  EXPECT_EQ(lsof_listing((dir.path() / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace corvane::network
