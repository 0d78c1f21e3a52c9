/*
 * Checks the Wi-Fi status in three steps that build on each other: the verdict on one security
 * text, the reading of a whole nmcli listing, and the run of the client itself. The client is
 * replaced by small shell scripts that note their arguments and print a chosen listing. Failures
 * of the client must all end in the same default status, which means not connected.
 */
#include "watch/wifi.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "../support/temp_dir.h"
#include "base/json.h"

namespace corvane::wifi {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(WifiVerdict, TellsOpenAndWepNetworksFromSafeOnes) {
  struct Case {
    std::string security;
    std::string shown;
    bool insecure;
    std::optional<std::string_view> reason;
  };
  // Spaces around the text are dropped and case is ignored, but the shown text keeps its case. The
  // words for an open network must match as a whole, while WEP also counts beside another method,
  // as in "WPA WEP". Only a blank text is replaced by "Open"; "--" is shown as it came.
  const Case cases[] = {
      {"WPA2", "WPA2", false, std::nullopt},
      {"WPA1 WPA2", "WPA1 WPA2", false, std::nullopt},
      {"  WPA3  ", "WPA3", false, std::nullopt},
      {"", "Open", true, kOpenReason},
      {"  ", "Open", true, kOpenReason},
      {"--", "--", true, kOpenReason},
      {"none", "none", true, kOpenReason},
      {"OPEN", "OPEN", true, kOpenReason},
      {"spairport_security_mode_none", "spairport_security_mode_none", true, kOpenReason},
      {"WEP", "WEP", true, kWepReason},
      {"wep", "wep", true, kWepReason},
      {"WPA WEP", "WPA WEP", true, kWepReason},
      // Neither word exactly: "opened" is not "open".
      {"opened", "opened", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const WifiStatus s = verdict("Net", c.security);
    EXPECT_TRUE(s.connected) << c.security;
    EXPECT_EQ(s.ssid, "Net");
    EXPECT_EQ(s.security, c.shown) << c.security;
    EXPECT_EQ(s.insecure, c.insecure) << c.security;
    // The expected reason is turned into an optional string of its own, so a missing reason
    // matches only a missing one and not an empty text.
    EXPECT_EQ(s.reason, c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt) << c.security;
  }
}

TEST(WifiListing, TakesTheFirstActiveLine) {
  struct Case {
    std::string what;
    std::string listing;
    std::string expected;  // the compact reply
  };
  // This form writes its members in a fixed order of its own, not sorted by name.
  const std::string not_connected = R"({"connected":false,"ssid":null,"security":"","insecure":false,"reason":null})";
  // A line counts when its first field is exactly "yes" and it has three fields. A backslash
  // protects a colon or another backslash, so the name a\:b\\c is read as a:b\c, and a carriage
  // return at the end is dropped. The malformed lines have two fields, four fields and a backslash
  // with nothing after it; the search goes on behind them.
  const Case cases[] = {
      {"secure", "no:Other:WPA2\nyes:Home:WPA2\n",
       R"({"connected":true,"ssid":"Home","security":"WPA2","insecure":false,"reason":null})"},
      {"open as --", "yes:Cafe:--\n",
       R"({"connected":true,"ssid":"Cafe","security":"--","insecure":true,"reason":")" + std::string(kOpenReason) +
           R"("})"},
      {"open as empty", "yes:Cafe:\n",
       R"({"connected":true,"ssid":"Cafe","security":"Open","insecure":true,"reason":")" + std::string(kOpenReason) +
           R"("})"},
      {"escaped name", "yes:a\\:b\\\\c:WEP\r\n",
       R"({"connected":true,"ssid":"a:b\\c","security":"WEP","insecure":true,"reason":")" + std::string(kWepReason) +
           R"("})"},
      {"nameless network", "yes::WPA2",
       R"({"connected":true,"ssid":null,"security":"WPA2","insecure":false,"reason":null})"},
      {"the first of two active lines", "yes:One:WPA2\nyes:Two:\n",
       R"({"connected":true,"ssid":"One","security":"WPA2","insecure":false,"reason":null})"},
      {"malformed active lines passed over", "yes:Bad\nyes:a:b:c\nyes:x:y\\\nyes:Good:WPA2\n",
       R"({"connected":true,"ssid":"Good","security":"WPA2","insecure":false,"reason":null})"},
      {"no active line", "no:Home:WPA2\nno:Cafe:\n", not_connected},
      {"ACTIVE is compared exactly", "YES:Home:WPA2\n yes:Home:WPA2\n", not_connected},
      {"empty listing", "", not_connected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(parse_nmcli(c.listing).to_json()), c.expected) << c.what;
  }
}

TEST(WifiStatusValue, HasTheSameMembersSorted) {
  // A network without a name keeps its member, with the value null.
  EXPECT_EQ(json::compact(verdict(std::nullopt, "WEP").to_value()),
            R"({"connected":true,"insecure":true,"reason":")" + std::string(kWepReason) +
                R"(","security":"WEP","ssid":null})");
}

// A fake client in a folder of its own, noting its arguments.
class FakeClient {
 public:
  // The arguments are written before the case's own commands, so they are noted even when the
  // script fails or is killed. The stream is a temporary that closes at the end of the statement,
  // which leaves the file complete before it is run.
  explicit FakeClient(const std::string& script) {
    std::ofstream(path()) << "#!/bin/sh\necho \"$*\" > '" << (tmp_.path() / "args").string() << "'\n" << script << "\n";
    ::chmod(path().c_str(), 0755);
  }
  std::string path() const { return (tmp_.path() / "nmcli").string(); }
  // Returns an empty text if the client never ran, so comparing the arguments also proves that it
  // was started.
  std::string args() const {
    std::ifstream in(tmp_.path() / "args");
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  TempDir tmp_;
};

TEST(WifiCheck, RunsTheClientAndCountsEveryFailureAsNotConnected) {
  struct Case {
    std::string what;
    std::string script;
    bool connected;
    bool insecure;
    std::string security;
  };
  // The doubled backslash reaches the shell as \n, which its printf turns into a line break. In
  // the last case the listing is good but the exit status is not, and the listing is then ignored.
  const Case cases[] = {
      {"WPA2", "printf 'no:Cafe:\\nyes:Home:WPA2\\n'", true, false, "WPA2"},
      {"open", "printf 'yes:Cafe:\\n'", true, true, "Open"},
      {"--", "printf 'yes:Cafe:--\\n'", true, true, "--"},
      {"WEP in capitals", "printf 'yes:Old:WEP\\n'", true, true, "WEP"},
      {"no active line", "printf 'no:Home:WPA2\\n'", false, false, ""},
      {"exit 8 with an active line", "printf 'yes:Cafe:\\n'; exit 8", false, false, ""},
  };
  for (const Case& c : cases) {
    const FakeClient fake(c.script);
    const WifiStatus s = check(fake.path());
    EXPECT_EQ(s.connected, c.connected) << c.what;
    EXPECT_EQ(s.insecure, c.insecure) << c.what;
    EXPECT_EQ(s.security, c.security) << c.what;
    // The parser depends on these arguments: the field list sets the order of its three fields,
    // and "-e yes" asks for the backslashes that it removes again. "--rescan no" takes the
    // networks already known and does not wait for a new scan.
    EXPECT_EQ(fake.args(), "-t -e yes -f ACTIVE,SSID,SECURITY device wifi list --rescan no") << c.what;
  }
  TempDir empty;
  // A client that cannot be started gives the default status and no exception.
  EXPECT_EQ(check((empty.path() / "nmcli").string()), WifiStatus{}) << "a missing client";
}

TEST(WifiCheck, KillsAClientThatRunsPastTwelveSeconds) {
  // The active line is printed before the wait, so the test also shows that output from a killed
  // client is not used. With exec the sleep takes the place of the shell, so killing the client
  // ends the sleep as well.
  const FakeClient fake("printf 'yes:Cafe:\\n'; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(fake.path()), WifiStatus{});
  const auto took = std::chrono::steady_clock::now() - start;
  // Real time is measured here, so the bounds leave room around the twelve seconds. The upper one
  // stays well below 30 s, which proves that the client did not end by itself.
  EXPECT_GE(took, std::chrono::seconds(11));
  EXPECT_LT(took, std::chrono::seconds(20));
  // A killed child stays in the process table until its parent waits for it, so the check must do
  // that as well.
  EXPECT_FALSE(test_support::has_unreaped_child());
}

}  // namespace
}  // namespace corvane::wifi
