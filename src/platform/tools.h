// The system tools and system files that the program reads facts about this computer from, at their
// Debian paths. Tests pass tables of their own to the readers; the test build of the desktop program
// may point the table in force at fake tools (tests/e2e/fixture_commands.cpp). The product never
// changes it: nothing it reads from its environment or its pages leads here.
#pragma once

#include <string>

namespace corvane::platform {

struct ToolTable {
  // Lists a block device and the devices under it ("-n -s -o TYPE"): disk encryption.
  std::string lsblk = "/usr/bin/lsblk";
  // Prints the package manager's configuration ("dump <key>"): automatic updates.
  std::string apt_config = "/usr/bin/apt-config";
  // The operating system's name and version.
  std::string os_release = "/etc/os-release";
  // This process's mount table: the device that holds "/".
  std::string mountinfo = "/proc/self/mountinfo";
  // The network manager's command-line client: the Wi-Fi network in use and its security.
  std::string nmcli = "/usr/bin/nmcli";
  // Lists the processes' TCP sockets: the network snapshot.
  std::string lsof = "/usr/bin/lsof";
  // Runs a browser-tab script given on standard input ("-"): reads, redirects or closes the front
  // tab. This desktop has none, so it is empty (no script is ever run); the test build may name one.
  std::string osascript;
};

// A copy of the table in force.
ToolTable tools();

// Replaces the table in force; for tests and the test build only.
void set_tools(ToolTable table);

}  // namespace corvane::platform
