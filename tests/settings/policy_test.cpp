/*
 * Checks how managed preferences become a Policy and how that policy overrides a user's settings.
 * The fixture writes JSON to a forced and a system file, and load reads them again on each call,
 * so a test can change a file and see the effect at once. One large table covers the conversion of
 * single values, and other tests call Policy::from_values and the value readers directly. The last
 * two cover precedence between the files, and the ownership, mode and form a file needs to count.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "settings/managed.h"
#include "platform/managed_preferences.h"
#include "settings/settings.h"

namespace corvane::managed {
namespace {

namespace fs = std::filesystem;

// The exact compact text for an empty policy, so key order counts too. Unset values are null, but
// the two disable switches are plain false and the two lists are [].
constexpr std::string_view kUnmanaged =
    R"({"managed":false,"source":null,"organizationName":null,"supportUrl":null,"allowedEmailDomains":[],)"
    R"("lockOnBlur":null,"lockOnHide":null,"hotkeyEnabled":null,"maxClipboardSeconds":null,"idleLockMinutes":null,)"
    R"("disableBiometric":false,"disableUpdates":false,"autoStart":null,"offlineAccess":null,"browserIntegration":null,)"
    R"("extensionIds":[],"autoType":null,"sshAgent":null,"commandLine":null,"downloadProtection":null,)"
    R"("presentationAuto":null,"clipboardShield":null,"clipboardAutoClear":null,"linkCheck":null,"stickyScan":null,)"
    R"("wifiCheck":null,"blockCopyWhileSharing":null,"panicHotkey":null,"autoTypeBlockBrowsers":null,)"
    R"("browserWatch":null,"blockDangerousSites":null,"networkWatch":null,"systemWatch":null,)"
    R"("controllerDevice":null,"controllerKey":null,"remoteUnattended":null})";

// Two preference files in a temporary folder, owned by root and writable by root only (the tests run
// as root, as the files are in production).
class PolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-policy-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path forced() const { return dir_ / "managed" / "com.tarnwick.corvane.json"; }
  fs::path system() const { return dir_ / "com.tarnwick.corvane.json"; }
  // Makes the parent folder first, since managed does not exist at the start. The explicit chmod
  // gives 0644 whatever the umask, because a file writable by the group or by others would be
  // ignored.
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), 0644);
  }
  Policy load() const { return platform::load(corvane::platform::ManagedPreferenceFiles(forced(), system())); }
  // The policy read from a system file holding exactly `json`.
  Policy from_system(std::string_view json) {
    write(system(), json);
    return load();
  }

  fs::path dir_;
};

TEST_F(PolicyFiles, NothingManaged) {
  const Policy p = load();
  EXPECT_EQ(p, Policy{});
  EXPECT_EQ(json::compact(desktop_policy(p)), kUnmanaged);
}

TEST_F(PolicyFiles, ReadersAndChecksTable) {
  struct Case {
    std::string json;
    std::function<void(const Policy&)> check;
  };
  // A 201-byte name, a 121-byte device and an 87-byte key are expected to be refused, while the
  // same key with a closing = makes 88 bytes and is taken.
  std::string name201(201, 'n');
  std::string device121(121, 'd');
  std::string key87(87, 'k');
  std::string key88(87, 'k');
  key88 += '=';
  std::string sixty;
  // Gives d100.example to d159.example. With three digits throughout, text order is number order,
  // so the sorted list cut at 50 ends at d149.example.
  for (int i = 0; i < 60; ++i) sixty += "d" + std::to_string(100 + i) + ".example,";
  // Numbers out of range are moved to the nearest bound rather than dropped: 5 seconds become 10
  // and 500 become 120, 0 minutes become 1 and 1000 become 480. Negative numbers, text that is no
  // whole number and 2^64, which does not fit 64 bits, leave the value unset.
  const std::vector<Case> cases = {
      {R"({"supportUrl":"http://help.example"})",
       [](const Policy& p) {
         EXPECT_TRUE(p.managed);
         EXPECT_EQ(p.source, "managed-preferences");
         EXPECT_FALSE(p.supportUrl);
       }},
      {R"({"supportUrl":" https://help.example "})", [](const Policy& p) { EXPECT_EQ(p.supportUrl, "https://help.example"); }},
      {R"({"maxClipboardSeconds":" 5 "})", [](const Policy& p) { EXPECT_EQ(p.maxClipboardSeconds, 10u); }},
      {R"({"maxClipboardSeconds":500})", [](const Policy& p) { EXPECT_EQ(p.maxClipboardSeconds, 120u); }},
      {R"({"maxClipboardSeconds":"+60"})", [](const Policy& p) { EXPECT_EQ(p.maxClipboardSeconds, 60u); }},
      {R"({"maxClipboardSeconds":-5})", [](const Policy& p) { EXPECT_FALSE(p.maxClipboardSeconds); }},
      {R"({"maxClipboardSeconds":"ten"})", [](const Policy& p) { EXPECT_FALSE(p.maxClipboardSeconds); }},
      {R"({"maxClipboardSeconds":"-5"})", [](const Policy& p) { EXPECT_FALSE(p.maxClipboardSeconds); }},
      {R"({"maxClipboardSeconds":"+"})", [](const Policy& p) { EXPECT_FALSE(p.maxClipboardSeconds); }},
      {R"({"maxClipboardSeconds":true})",
       [](const Policy& p) {
         // true is a usable preference value, so the policy counts as managed, but it is not read
         // as the number 1, which would have been raised to 10.
         EXPECT_TRUE(p.managed);
         EXPECT_FALSE(p.maxClipboardSeconds);
       }},
      {R"({"maxClipboardSeconds":"18446744073709551616"})", [](const Policy& p) { EXPECT_FALSE(p.maxClipboardSeconds); }},
      {R"({"maxClipboardSeconds":30.0})", [](const Policy& p) { EXPECT_EQ(p.maxClipboardSeconds, 30u); }},
      {R"({"maxClipboardSeconds":30.5})", [](const Policy& p) { EXPECT_FALSE(p.managed); }},
      {R"({"idleLockMinutes":0})", [](const Policy& p) { EXPECT_EQ(p.idleLockMinutes, 1u); }},
      {R"({"idleLockMinutes":1000})", [](const Policy& p) { EXPECT_EQ(p.idleLockMinutes, 480u); }},
      {R"({"lockOnBlur":" Yes ","lockOnHide":"OFF","hotkeyEnabled":"maybe","autoType":2,"sshAgent":0})",
       [](const Policy& p) {
         // Texts are trimmed and matched without regard to case, 2 counts as true and 0 as false,
         // and an unknown word such as maybe leaves the value unset.
         EXPECT_EQ(p.lockOnBlur, true);
         EXPECT_EQ(p.lockOnHide, false);
         EXPECT_FALSE(p.hotkeyEnabled);
         EXPECT_EQ(p.autoType, true);
         EXPECT_EQ(p.sshAgent, false);
       }},
      {R"({"disableBiometric":"enabled","disableUpdates":"nonsense"})",
       [](const Policy& p) {
         EXPECT_TRUE(p.disableBiometric);
         EXPECT_FALSE(p.disableUpdates);
       }},
      {R"({"stickyNoteScan":false,"blockBrowserAutoType":true,"stickyScan":true})",
       [](const Policy& p) {
         // stickyNoteScan and blockBrowserAutoType are second names for these values. Where both
         // names are given, as for stickyScan, the second name wins: its false beats the true.
         EXPECT_EQ(p.stickyScan, false);
         EXPECT_EQ(p.autoTypeBlockBrowsers, true);
       }},
      {R"({"organizationName":")" + name201 + R"("})", [](const Policy& p) { EXPECT_FALSE(p.organizationName); }},
      {R"({"organizationName":"Acme\tCorp"})", [](const Policy& p) { EXPECT_FALSE(p.organizationName); }},
      {R"({"organizationName":"\u3000 Acme Corp \n"})", [](const Policy& p) { EXPECT_EQ(p.organizationName, "Acme Corp"); }},
      {R"({"allowedEmailDomains":"Example.COM;@corp.example, bad_name.example"})",
       [](const Policy& p) { EXPECT_THAT(p.allowedEmailDomains, ::testing::ElementsAre("corp.example", "example.com")); }},
      {R"({"allowedEmailDomains":"a..b,-a.com,a-.com,single,x.y"})",
       [](const Policy& p) { EXPECT_THAT(p.allowedEmailDomains, ::testing::ElementsAre("x.y")); }},
      {R"({"allowedEmailDomains":")" + sixty + R"("})",
       [](const Policy& p) {
         ASSERT_EQ(p.allowedEmailDomains.size(), 50u);
         EXPECT_EQ(p.allowedEmailDomains.front(), "d100.example");
         EXPECT_EQ(p.allowedEmailDomains.back(), "d149.example");
       }},
      {R"({"extensionIds":["abcdefghijklmnopabcdefghijklmnop"]})",
       [](const Policy& p) {
         EXPECT_FALSE(p.managed);  // an array is no preference value here
         EXPECT_TRUE(p.extensionIds.empty());
       }},
      {R"({"extensionIds":"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP abcdefghijklmnopabcdefghijklmno abcdefghijklmnopabcdefghijklmnopa qbcdefghijklmnopabcdefghijklmnop"})",
       [](const Policy& p) { EXPECT_THAT(p.extensionIds, ::testing::ElementsAre("abcdefghijklmnopabcdefghijklmnop")); }},
      {R"({"controllerDevice":")" + device121 + R"("})", [](const Policy& p) { EXPECT_FALSE(p.controllerDevice); }},
      {R"({"controllerDevice":"dev ice"})", [](const Policy& p) { EXPECT_FALSE(p.controllerDevice); }},
      {R"({"controllerDevice":"dev/ice"})", [](const Policy& p) { EXPECT_FALSE(p.controllerDevice); }},
      {R"({"controllerDevice":"Mac-01.corp_x"})", [](const Policy& p) { EXPECT_EQ(p.controllerDevice, "Mac-01.corp_x"); }},
      {R"({"controllerKey":")" + key87 + R"("})", [](const Policy& p) { EXPECT_FALSE(p.controllerKey); }},
      {R"({"controllerKey":")" + key88 + R"("})", [key88](const Policy& p) { EXPECT_EQ(p.controllerKey, key88); }},
      {R"({"controllerKey":")" + key87 + R"(-"})", [](const Policy& p) { EXPECT_FALSE(p.controllerKey); }},
      {R"({"remoteUnattended":"no","unrelated":true})", [](const Policy& p) { EXPECT_EQ(p.remoteUnattended, false); }},
      // Names are exact in the preference files, as preference names are.
      {R"({"LOCKONBLUR":true})", [](const Policy& p) { EXPECT_FALSE(p.managed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    c.check(from_system(c.json));
  }
}

TEST(PolicyValues, FromValuesMatchesNamesIgnoringCase) {
  // The keys differ only in case. L sorts before l in byte order, so LOCKONBLUR is met first and
  // its true is kept.
  const Policy p = Policy::from_values({{"LOCKONBLUR", true}, {"lockonblur", false}}, "src");
  EXPECT_EQ(p.lockOnBlur, true);  // the first in key order
  EXPECT_EQ(p.source, "src");
}

// Values built in memory can hold bytes that are not UTF-8 (the preference files cannot). A lone
// 0x85 or 0xA0 byte is not NEL or NO-BREAK SPACE, a lone 0x9B byte not a C1 control, and an
// overlong form of U+0000 not U+0000: each is an ill-formed byte, kept as it is.
TEST(PolicyValues, IllFormedBytesAreNeitherWhiteSpaceNorControls) {
  const auto value = [](std::string_view bytes) { return json::Value(std::string(bytes)); };
  // The literals are split after a byte escape because \x takes every hex digit that follows: in
  // \x85Acme the A would be read as part of the escape.
  const std::pair<std::string_view, std::optional<std::string>> texts[] = {
      {" \x85" "Acme ", "\x85" "Acme"},
      {"Acme\xA0", "Acme\xA0"},
      {"Acme\x9B" "Corp", "Acme\x9B" "Corp"},
      {"\xC0\x80" "Acme", "\xC0\x80" "Acme"},
      // The well-formed NEL, NO-BREAK SPACE and CSI still are white space and a control.
      {"\xC2\x85" "Acme\xC2\xA0", "Acme"},
      {"Acme\xC2\x9B" "Corp", std::nullopt},
  };
  for (const auto& [in, out] : texts) EXPECT_EQ(text(value(in)), out) << testing::PrintToString(std::string(in));
  // A lone A0 byte stays in front of yes, so no known word is left; as C2 A0 it is trimmed and yes
  // is read. The two number lines show the same for 5 followed by a lone 85 byte and by a
  // well-formed NEL.
  EXPECT_EQ(flag(value("\xA0yes")), std::nullopt);
  EXPECT_EQ(flag(value("\xC2\xA0yes")), true);
  EXPECT_EQ(number(value("5\x85")), std::nullopt);
  EXPECT_EQ(number(value("5\xC2\x85")), 5u);
}

TEST(PolicyValues, Validators) {
  EXPECT_TRUE(valid_domain("example.com"));
  EXPECT_TRUE(valid_domain("a-b.c0"));
  EXPECT_FALSE(valid_domain("Example.com"));
  EXPECT_FALSE(valid_domain("com"));
  EXPECT_FALSE(valid_domain(".example.com"));
  EXPECT_FALSE(valid_domain("example.com."));
  EXPECT_FALSE(valid_domain(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(valid_domain(std::string(63, 'a') + ".com"));
  std::string long_domain;
  for (int i = 0; i < 4; ++i) long_domain += std::string(63, 'a') + ".";
  long_domain += "co";  // 254 bytes
  EXPECT_FALSE(valid_domain(long_domain));
  EXPECT_TRUE(valid_extension_id("abcdefghijklmnopabcdefghijklmnop"));
  // An id here is 32 letters from a to p: the first text ends in q, and the second has 31 letters.
  EXPECT_FALSE(valid_extension_id("abcdefghijklmnopabcdefghijklmnoq"));
  EXPECT_FALSE(valid_extension_id("abcdefghijklmnopabcdefghijklmno"));
}

TEST_F(PolicyFiles, ForcedFileWinsAndTheEffectiveSettingsFollow) {
  // Precedence is settled key by key: sshAgent is in both files and the forced false wins, while
  // wifiCheck is only in the system file and still counts.
  write(forced(), R"({"sshAgent":false,"maxClipboardSeconds":[1]})");
  write(system(), R"({"sshAgent":true,"wifiCheck":false,"maxClipboardSeconds":" 5 ","lockOnBlur":"Yes"})");
  const Policy p = load();
  EXPECT_EQ(p.sshAgent, false);
  EXPECT_EQ(p.wifiCheck, false);
  // A forced key is read from the forced file only, even when its value there is unusable.
  EXPECT_FALSE(p.maxClipboardSeconds);

  // Without maxClipboardSeconds in the forced file, the system file's text 5 is used again and
  // raised to 10, which the last check expects.
  write(forced(), R"({"sshAgent":false})");
  settings::SettingsStore store(std::nullopt, load());
  settings::Settings personal;
  // The user's own choice is the opposite of the forced value: set accepts it, but get answers
  // with the policy applied, so sshAgent comes back false.
  personal.sshAgent = true;
  ASSERT_TRUE(store.set(personal));
  const settings::Settings e = store.get();
  EXPECT_FALSE(e.sshAgent);
  EXPECT_FALSE(e.wifiCheck);
  EXPECT_TRUE(e.lockOnBlur);
  EXPECT_EQ(e.clipboardSeconds, 10u);
}

TEST_F(PolicyFiles, FilesOthersCouldWriteAreIgnored) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"owned by a user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0); }},
      {"writable by others", [](const fs::path& p) { ::chmod(p.c_str(), 0666); }},
      {"writable by the group", [](const fs::path& p) { ::chmod(p.c_str(), 0664); }},
      {"a symbolic link",
       [](const fs::path& p) {
         // The file moved to .real keeps its owner and mode, so being reached through a link is
         // the only thing left to refuse.
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       }},
      {"a key given twice", [](const fs::path& p) { std::ofstream(p) << R"({"sshAgent":true,"sshAgent":false})"; }},
      {"not an object", [](const fs::path& p) { std::ofstream(p) << R"([{"sshAgent":true}])"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link case leaves a link and its .real target behind; writing through that link would
    // make the next case start from a refused file.
    fs::remove_all(dir_ / "managed");
    write(forced(), R"({"sshAgent":true})");
    // Shows that the untouched file is accepted, so the refusal below comes from what spoil
    // changed. No system file exists, so an ignored forced file leaves nothing managed.
    ASSERT_EQ(load().sshAgent, true);
    c.spoil(forced());
    EXPECT_FALSE(load().managed);
  }
}

}  // namespace
}  // namespace corvane::managed
