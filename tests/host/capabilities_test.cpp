/*
 * Checks the permission map that is built from the command rows, and how calls are admitted
 * against it. The map tests compare the built data with an expectation worked out from the same
 * rows, while the admission tests pass invocations with a chosen command, window label and page
 * URL to admit, which gives an empty optional for an admitted call and the refusal text otherwise.
 * Those tests share one authority, built from the program's rows on first use. Tests of data that
 * must not build use small tables or manifests of their own and expect BuildError.
 */
#include "host/capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"

namespace corvane::capabilities {
namespace {

using dispatcher::Command;
using dispatcher::Mode;
using dispatcher::command;
using Windows = std::vector<std::string>;

std::span<const Command> program() { return commands::rows(); }

// The static local is built by the first call and lives to the end of the process, so the returned
// reference stays valid. If building throws, the next call tries again.
const Authority& program_authority() {
  static const Authority built = authority(program());
  return built;
}

const std::string kProtect = "plugin:window|set_content_protected";

// What the map must hold: every row's command for the row's windows, and the shell's protection
// switch for the main window.
std::map<std::string, Windows> expected_map() {
  std::map<std::string, Windows> m;
  for (const Command& row : program()) {
    // emplace keeps the first entry and returns false for a repeated name, so two rows with one
    // name fail here instead of silently merging.
    EXPECT_TRUE(m.emplace(std::string(row.name), Windows(row.windows.begin(), row.windows.end())).second) << row.name;
  }
  // The result is not checked here: a row already using this key would leave the map one entry
  // short, which the size check in the first map test reports.
  m.emplace(kProtect, Windows{"main"});
  return m;
}

// Every label a window of this program has, one that none has, and none.
const char* const kLabels[] = {"main", "alert", "toast", "remote-bar", "other", ""};

// The default URL is a page of the application's own origin, so tests that vary just the command
// and window are not refused because of the page. Note that the invocation takes window, URL,
// command, not the order of the parameters.
shell::Invocation call(std::string command, std::string window, std::string url = "corvane://localhost/index.html") {
  return {std::move(window), std::move(url), std::move(command), nullptr};
}

TEST(CapabilityMap, GrantsEveryRowToItsWindowsAndTheProtectionSwitchToMain) {
  const Authority& a = program_authority();
  const auto expected = expected_map();
  ASSERT_EQ(expected.size(), program().size() + 1);
  // Equal sizes plus finding each expected key below prove that the map holds no extra command.
  ASSERT_EQ(a.commands.size(), expected.size());
  for (const auto& [key, windows] : expected) {
    auto it = a.commands.find(key);
    ASSERT_NE(it, a.commands.end()) << key;
    // Must be an ASSERT, since the next lines index the first grant.
    ASSERT_EQ(it->second.size(), 1u) << key << " has one grant";
    EXPECT_TRUE(it->second[0].local) << key;
    EXPECT_EQ(it->second[0].windows, windows) << key;
  }
  EXPECT_TRUE(a.has_app_manifest);
}

TEST(CapabilityMap, TheThreeCapabilitiesSplitTheRowsByWindows) {
  const std::vector<Capability> caps = program_capabilities(program());
  ASSERT_EQ(caps.size(), 3u);
  // Paired with the capabilities by index, so their order is checked too; the size assertion above
  // keeps the index within these three.
  const std::pair<const char*, Windows> shapes[] = {
      {"main-window", {"main"}}, {"alert-windows", {"alert", "toast"}}, {"remote-bar-window", {"remote-bar"}}};
  for (std::size_t i = 0; i < caps.size(); ++i) {
    EXPECT_EQ(caps[i].identifier, shapes[i].first);
    EXPECT_EQ(caps[i].windows, shapes[i].second) << caps[i].identifier;
  }
  // Needed because a row whose windows match no capability passes the inner check as false ==
  // false. With windows {"main", "remote-bar"}, say, it would be listed nowhere, and just this
  // total, one short, would show it.
  std::size_t granted = 0;
  for (const Command& row : program()) {
    for (const Capability& cap : caps) {
      // Comparing with exactly 1 makes a permission listed twice in one capability count as not
      // listed, which fails the next check.
      const bool listed = std::count(cap.permissions.begin(), cap.permissions.end(), allow_permission(row.name)) == 1;
      EXPECT_EQ(listed, std::ranges::equal(cap.windows, row.windows)) << row.name << " in " << cap.identifier;
      granted += listed;
    }
  }
  EXPECT_EQ(granted, program().size());
  EXPECT_EQ(caps[0].permissions.back(), "core:window:allow-set-content-protected");
  for (const Capability& cap : caps) {
    // rfind from position 0 can match at the very start only, so this tests for the prefix and not
    // for "deny-" elsewhere in the name.
    for (const std::string& permission : cap.permissions) EXPECT_EQ(permission.rfind("deny-", 0), std::string::npos);
  }
}

TEST(CapabilityMap, AppManifestHasAnAllowAndADenyPermissionPerRow) {
  const Manifest m = app_manifest(program());
  EXPECT_EQ(m.size(), 2 * program().size());
  for (const Command& row : program()) {
    const std::string name(row.name);
    auto allow = m.find(allow_permission(name));
    auto deny = m.find(deny_permission(name));
    ASSERT_NE(allow, m.end()) << name;
    ASSERT_NE(deny, m.end()) << name;
    EXPECT_EQ(allow->second.allow, std::vector<std::string>{name});
    EXPECT_TRUE(allow->second.deny.empty()) << name;
    EXPECT_EQ(deny->second.deny, std::vector<std::string>{name});
    EXPECT_TRUE(deny->second.allow.empty()) << name;
  }

  // Permission names: the command with every "_" made "-".
  const Command rows[] = {command("alert_dismiss", Mode::Sync), command("sign_in_listen", Mode::Sync),
                          command("signin_fill", Mode::Sync), command("desktop_org_baseline_set", Mode::Sync)};
  // Names with several underscores show that each one is replaced, not just the first:
  // desktop_org_baseline_set becomes desktop-org-baseline-set.
  const Manifest named = app_manifest(rows);
  struct Case {
    const char* id;
    std::vector<std::string> allow, deny;
  } cases[] = {
      {"allow-alert-dismiss", {"alert_dismiss"}, {}},
      {"deny-sign-in-listen", {}, {"sign_in_listen"}},
      {"allow-sign-in-listen", {"sign_in_listen"}, {}},
      {"allow-signin-fill", {"signin_fill"}, {}},
      {"deny-desktop-org-baseline-set", {}, {"desktop_org_baseline_set"}},
  };
  // Four rows with an allow and a deny permission each: 4 * 2 = 8.
  EXPECT_EQ(named.size(), 8u);
  for (const auto& c : cases) {
    auto it = named.find(c.id);
    ASSERT_NE(it, named.end()) << c.id;
    EXPECT_EQ(it->second.identifier, c.id);
    EXPECT_EQ(it->second.allow, c.allow) << c.id;
    EXPECT_EQ(it->second.deny, c.deny) << c.id;
  }
}

TEST(CapabilityMap, RowsThatDoNotBuildAreRefused) {
  // Windows that no capability grants to.
  static constexpr std::string_view kStray[] = {"alert"};
  static constexpr std::string_view kMainAndBar[] = {"main", "remote-bar"};
  // The first set is part of the alert capability's windows and the second spans two capabilities.
  // Neither equals a capability's window list, and an overlap is not enough.
  for (dispatcher::Windows windows : {dispatcher::Windows(kStray), dispatcher::Windows(kMainAndBar)}) {
    const Command rows[] = {command("quick_end", Mode::Sync).called_from(windows)};
    EXPECT_THROW(authority(rows), BuildError);
  }
  // One name in two rows.
  const Command twice[] = {command("quick_end", Mode::Sync), command("quick_end", Mode::Task)};
  EXPECT_THROW(authority(twice), BuildError);
  const Command apart[] = {command("quick_end", Mode::Sync),
                           command("quick_end", Mode::Sync).called_from(dispatcher::kAlertWindows)};
  EXPECT_THROW(authority(apart), BuildError);
  const Command ok[] = {command("quick_end", Mode::Sync)};
  // One row plus the protection switch, which is granted in addition to the rows.
  EXPECT_EQ(authority(ok).commands.size(), 2u);
}

TEST(CapabilityMap, ResolveRefusesDataThatDoesNotBuild) {
  // Returns a fresh map for each call, holding the application's manifest and no other.
  auto manifests = [] {
    std::map<std::string, Manifest, std::less<>> m;
    m.emplace(std::string(kAppManifest), app_manifest(program()));
    return m;
  };
  EXPECT_THROW(resolve(manifests(), {{"c", {"main"}, {"allow-no-such-command"}}}), BuildError);
  // This permission is a real one, but no manifest for it is in the map given here.
  EXPECT_THROW(resolve(manifests(), {{"c", {"main"}, {"core:window:allow-set-content-protected"}}}), BuildError);
  // The manifest does hold a deny permission for the row; a capability listing it is still
  // refused.
  EXPECT_THROW(resolve(manifests(), {{"c", {"main"}, {"deny-quick-end"}}}), BuildError);
  // Two capabilities granting one command are refused, not merged into a grant for both windows.
  EXPECT_THROW(resolve(manifests(), {{"a", {"main"}, {"allow-quick-end"}}, {"b", {"alert"}, {"allow-quick-end"}}}),
               BuildError);
  const Authority ok = resolve(manifests(), {{"c", {"main"}, {"allow-quick-end"}}});
  // The manifest describes every row, yet just the granted command becomes a key.
  EXPECT_EQ(ok.commands.size(), 1u);
}

TEST(Admission, FollowsTheMapForEveryKeyAndWindow) {
  for (const auto& [key, windows] : expected_map()) {
    for (const char* label : kLabels) {
      // The expectation comes from the row's own window list, so each key is tried with all six
      // labels, including the empty one.
      const bool granted = std::find(windows.begin(), windows.end(), label) != windows.end();
      auto refusal = admit(program_authority(), call(key, label));
      EXPECT_EQ(!refusal.has_value(), granted) << key << " from " << label;
      if (refusal) {
        // The label is quoted as given, so an empty one reads: command quick_end not allowed on
        // window "".
        EXPECT_EQ(*refusal, "command " + key + " not allowed on window \"" + label + "\"");
      }
    }
  }
  // The cases the rules single out.
  auto refusal_of = [](shell::Invocation c) { return admit(program_authority(), c); };
  EXPECT_TRUE(refusal_of(call("desktop_settings_get", "alert")));
  EXPECT_TRUE(refusal_of(call("alert_dismiss", "main")));
  EXPECT_TRUE(refusal_of(call("remote_bar_action", "main")));
  EXPECT_FALSE(refusal_of(call("signin_fill", "alert")));  // admitted; the command itself answers "invalid"
  EXPECT_FALSE(refusal_of(call(kProtect, "main")));
  EXPECT_TRUE(refusal_of(call(kProtect, "toast")));
  // A window under a label the map does not name can call nothing.
  EXPECT_TRUE(refusal_of(call("quick_end", "other")));
  EXPECT_TRUE(refusal_of(call("quick_end", "")));
}

TEST(Admission, RefusesUnknownCommandsAndOtherShellCommands) {
  // Near misses in case, spacing and length, plus a permission name in place of a command: keys
  // must match exactly. The window is "main" throughout, and the message differs from the
  // wrong-window one because no key is found at all.
  for (const char* name : {"CLI_INFO", "cli_info ", " cli_info", "cli_inf", "", "no_such_cmd", "plugin:event|listen",
                           "plugin:window|close", "plugin:window|set_content_protected ", "set_content_protected",
                           "allow-cli-info"}) {
    auto refusal = admit(program_authority(), call(name, "main"));
    ASSERT_TRUE(refusal) << '"' << name << '"';
    EXPECT_EQ(*refusal, "command " + std::string(name) + " not allowed: no capability grants it");
  }
}

TEST(Admission, OnlyPagesOfTheApplicationsOwnOriginMayCall) {
  // The path, query and fragment play no part, and an empty port or empty user information still
  // counts as the same origin.
  for (const char* url : {"corvane://localhost/index.html", "corvane://localhost/", "corvane://localhost",
                          "corvane://localhost/desktop-alert.html?mode=toast#x", "corvane://localhost?q",
                          "corvane://localhost#top", "corvane://localhost:/index.html",
                          "corvane://:@localhost/x"}) {
    EXPECT_FALSE(admit(program_authority(), call("quick_end", "main", url))) << url;
  }
  // Among these, any port number, even 0, a non-empty user name, upper case, a percent-encoded
  // host letter and a host that merely begins with localhost all make the origin foreign. A blob
  // URL is not judged by the origin inside it.
  for (const char* url : {"http://localhost/index.html", "https://localhost/index.html", "corvane://evil/index.html",
                          "about:blank", "data:text/html,<script>1</script>", "corvane://localhost.evil/index.html",
                          "corvane://localhost:8080/index.html", "corvane://user@localhost/index.html",
                          "corvane://evil@localhost/", "corvane:/localhost/index.html", "corvane:localhost",
                          "CORVANE://LOCALHOST/index.html", "file:///etc/hostname", "", "corvane://localhost\\x",
                          "blob:corvane://localhost/abc", "corvane://localhost:0/",
                          "corvane://local%68ost/", "corvane://[::1]/"}) {
    EXPECT_FALSE(from_own_origin(url)) << url;
    // Every grant of the map requires the bundle's own pages, whatever the window.
    for (const auto& [key, windows] : expected_map()) {
      // Just windows that hold the grant are tried, so the page is the one remaining reason to
      // refuse and the message must name it.
      for (const std::string& window : windows) {
        auto refusal = admit(program_authority(), call(key, window, url));
        ASSERT_TRUE(refusal) << key << " " << url;
        EXPECT_EQ(*refusal, "command " + key + " not allowed from this page");
      }
    }
  }
}

}  // namespace
}  // namespace corvane::capabilities
