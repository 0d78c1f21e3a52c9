#include "host/capabilities.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane::capabilities {
namespace {

using Windows = std::vector<std::string>;

const Windows kMainOnly = {"main"};
const Windows kAlertAndToast = {"alert", "toast"};
const Windows kRemoteBarOnly = {"remote-bar"};

// Written out from the grants by window: four commands for the alert and toast page, one for the
// remote bar, the shell's protection switch and the other seventy commands for the main window.
const std::map<std::string, Windows>& expected_map() {
  static const std::map<std::string, Windows> m = {
      {"alert_dismiss", kAlertAndToast},
      {"alert_open_main", kAlertAndToast},
      {"auto_type_info", kMainOnly},
      {"auto_type_perform", kMainOnly},
      {"auto_type_present", kMainOnly},
      {"biometric_enroll", kMainOnly},
      {"biometric_enrolled", kMainOnly},
      {"biometric_remove", kMainOnly},
      {"biometric_unlock", kMainOnly},
      {"browser_close_site", kMainOnly},
      {"browser_link_send", kMainOnly},
      {"browser_site_blocks", kMainOnly},
      {"cli_info", kMainOnly},
      {"cli_install_path", kMainOnly},
      {"cli_reply", kMainOnly},
      {"clipboard_clear", kMainOnly},
      {"clipboard_copy", kMainOnly},
      {"desktop_info", kMainOnly},
      {"desktop_org_baseline_set", kMainOnly},
      {"desktop_policy", kMainOnly},
      {"desktop_settings_get", kMainOnly},
      {"desktop_settings_patch", kMainOnly},
      {"desktop_settings_set", kMainOnly},
      {"download_quarantine", kMainOnly},
      {"downloads_recent", kMainOnly},
      {"endpoint_browsers", kMainOnly},
      {"endpoint_extensions", kMainOnly},
      {"endpoint_inventory", kMainOnly},
      {"endpoint_posture", kMainOnly},
      {"guard_alert", kMainOnly},
      {"lock_screen", kMainOnly},
      {"network_snapshot", kMainOnly},
      {"presentation_check", kMainOnly},
      {"quick_end", kMainOnly},
      {"quick_hide", kMainOnly},
      {"remote_attention", kMainOnly},
      {"remote_bar_action", kRemoteBarOnly},
      {"remote_begin", kMainOnly},
      {"remote_clipboard_poll", kMainOnly},
      {"remote_end", kMainOnly},
      {"remote_input", kMainOnly},
      {"remote_readiness", kMainOnly},
      {"remote_screens", kMainOnly},
      {"remote_set_unattended", kMainOnly},
      {"remote_update", kMainOnly},
      {"reveal_path", kMainOnly},
      {"scan_cancel", kMainOnly},
      {"scan_report", kMainOnly},
      {"scan_start", kMainOnly},
      {"scan_status", kMainOnly},
      {"secure_get", kMainOnly},
      {"secure_remove", kMainOnly},
      {"secure_set", kMainOnly},
      {"shield_check_link", kMainOnly},
      {"shield_classify", kMainOnly},
      {"shield_clear_clipboard", kMainOnly},
      {"shield_panic", kMainOnly},
      {"shield_status", kMainOnly},
      {"shield_take_clipboard", kMainOnly},
      {"sign_in_listen", kMainOnly},
      {"signin_fill", kAlertAndToast},
      {"signin_save", kAlertAndToast},
      {"sprawl_extract", kMainOnly},
      {"sprawl_read_export", kMainOnly},
      {"sprawl_scan", kMainOnly},
      {"sprawl_trash", kMainOnly},
      {"ssh_agent_forget", kMainOnly},
      {"ssh_agent_load", kMainOnly},
      {"ssh_agent_reply", kMainOnly},
      {"ssh_agent_status", kMainOnly},
      {"ssh_key_generate", kMainOnly},
      {"ssh_key_inspect", kMainOnly},
      {"sticky_scan", kMainOnly},
      {"update_check", kMainOnly},
      {"wifi_status", kMainOnly},
      {"plugin:window|set_content_protected", kMainOnly},
  };
  return m;
}

const char* const kLabels[] = {"main", "alert", "toast", "remote-bar"};

shell::Invocation call(std::string command, std::string window, std::string url = "corvane://localhost/index.html") {
  return {std::move(window), std::move(url), std::move(command), nullptr};
}

TEST(CapabilityMap, HoldsExactlyTheSeventySixKeysWithTheirWindows) {
  const Authority& a = authority();
  ASSERT_EQ(expected_map().size(), 76u);
  ASSERT_EQ(a.commands.size(), 76u);
  for (const auto& [key, windows] : expected_map()) {
    auto it = a.commands.find(key);
    ASSERT_NE(it, a.commands.end()) << key;
    ASSERT_EQ(it->second.size(), 1u) << key << " has one grant";
    EXPECT_TRUE(it->second[0].local) << key;
    EXPECT_EQ(it->second[0].windows, windows) << key;
  }
  EXPECT_TRUE(a.has_app_manifest);

  int main = 0;
  for (const auto& [key, windows] : expected_map()) main += windows == kMainOnly && key.rfind("plugin:", 0) != 0;
  EXPECT_EQ(main, 70);
}

TEST(CapabilityMap, AppManifestHasAnAllowAndADenyPermissionPerCommand) {
  const Manifest m = app_manifest();
  EXPECT_EQ(m.size(), 150u);
  std::set<std::string> commands;
  for (std::string_view c : app_commands()) commands.emplace(c);
  EXPECT_EQ(commands.size(), 75u);
  for (const auto& [key, windows] : expected_map()) {
    if (key.rfind("plugin:", 0) != 0) {
      EXPECT_EQ(commands.count(key), 1u) << key;
    }
  }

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
  for (const auto& c : cases) {
    auto it = m.find(c.id);
    ASSERT_NE(it, m.end()) << c.id;
    EXPECT_EQ(it->second.identifier, c.id);
    EXPECT_EQ(it->second.allow, c.allow) << c.id;
    EXPECT_EQ(it->second.deny, c.deny) << c.id;
  }
}

TEST(CapabilityMap, ResolveRefusesDataThatDoesNotBuild) {
  auto manifests = [] {
    std::map<std::string, Manifest, std::less<>> m;
    m.emplace(std::string(kAppManifest), app_manifest());
    return m;
  };
  EXPECT_THROW(resolve(manifests(), {{"c", {"main"}, {"allow-no-such-command"}}}), BuildError);
  EXPECT_THROW(resolve(manifests(), {{"c", {"main"}, {"core:window:allow-set-content-protected"}}}), BuildError);
  EXPECT_THROW(resolve(manifests(), {{"c", {"main"}, {"deny-quick-end"}}}), BuildError);
  EXPECT_THROW(resolve(manifests(), {{"a", {"main"}, {"allow-quick-end"}}, {"b", {"alert"}, {"allow-quick-end"}}}),
               BuildError);
  const Authority ok = resolve(manifests(), {{"c", {"main"}, {"allow-quick-end"}}});
  EXPECT_EQ(ok.commands.size(), 1u);
}

TEST(Admission, FollowsTheMapForEveryKeyAndWindow) {
  for (const auto& [key, windows] : expected_map()) {
    for (const char* label : kLabels) {
      const bool granted = std::find(windows.begin(), windows.end(), label) != windows.end();
      auto refusal = admit(call(key, label));
      EXPECT_EQ(!refusal.has_value(), granted) << key << " from " << label;
      if (refusal) {
        EXPECT_NE(refusal->find(key), std::string::npos) << "the refusal names the command: " << *refusal;
      }
    }
  }
  // The cases the rules single out.
  EXPECT_TRUE(admit(call("desktop_settings_get", "alert")));
  EXPECT_TRUE(admit(call("alert_dismiss", "main")));
  EXPECT_TRUE(admit(call("remote_bar_action", "main")));
  EXPECT_FALSE(admit(call("signin_fill", "alert")));  // admitted; the command itself answers "invalid"
  EXPECT_FALSE(admit(call("plugin:window|set_content_protected", "main")));
  EXPECT_TRUE(admit(call("plugin:window|set_content_protected", "toast")));
  // A window under a label the map does not name can call nothing.
  EXPECT_TRUE(admit(call("quick_end", "other")));
  EXPECT_TRUE(admit(call("quick_end", "")));
}

TEST(Admission, RefusesUnknownCommandsAndOtherShellCommands) {
  for (const char* name : {"CLI_INFO", "cli_info ", " cli_info", "cli_inf", "", "no_such_cmd", "plugin:event|listen",
                           "plugin:window|close", "plugin:window|set_content_protected ", "set_content_protected",
                           "allow-cli-info"}) {
    auto refusal = admit(call(name, "main"));
    ASSERT_TRUE(refusal) << '"' << name << '"';
    EXPECT_FALSE(refusal->empty());
  }
}

TEST(Admission, OnlyPagesOfTheApplicationsOwnOriginMayCall) {
  for (const char* url : {"corvane://localhost/index.html", "corvane://localhost/", "corvane://localhost",
                          "corvane://localhost/desktop-alert.html?mode=toast#x", "corvane://localhost?q",
                          "corvane://localhost#top", "corvane://localhost:/index.html",
                          "corvane://:@localhost/x"}) {
    EXPECT_FALSE(admit(call("quick_end", "main", url))) << url;
  }
  for (const char* url : {"http://localhost/index.html", "https://localhost/index.html", "corvane://evil/index.html",
                          "about:blank", "data:text/html,<script>1</script>", "corvane://localhost.evil/index.html",
                          "corvane://localhost:8080/index.html", "corvane://user@localhost/index.html",
                          "corvane://evil@localhost/", "corvane:/localhost/index.html", "corvane:localhost",
                          "CORVANE://LOCALHOST/index.html", "file:///etc/hostname", "", "corvane://localhost\\x",
                          "blob:corvane://localhost/abc", "corvane://localhost:0/",
                          "corvane://local%68ost/", "corvane://[::1]/"}) {
    EXPECT_FALSE(from_own_origin(url)) << url;
    auto refusal = admit(call("quick_end", "main", url));
    ASSERT_TRUE(refusal) << url;
    // Every grant of the map requires the bundle's own pages, the alert commands included.
    EXPECT_TRUE(admit(call("alert_dismiss", "alert", url))) << url;
    EXPECT_TRUE(admit(call("plugin:window|set_content_protected", "main", url))) << url;
  }
}

}  // namespace
}  // namespace corvane::capabilities
