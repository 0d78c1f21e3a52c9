/*
 * Checks the settings records, the rules that layer them, the store that keeps them on disk and
 * the commands that change them. Text is read into a Settings or OrgBaseline record, and the store
 * holds the personal record and the baseline. The effective settings come from the personal
 * record, raised by the baseline and then overridden by the managed policy. A command saves first,
 * then runs a step for what changed in the effective settings, and a failing step in a patch
 * restores the earlier personal record. Store tests work in a fresh temporary directory, and the
 * order of setup matters there, because a store reads its files when it is built.
 */
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "settings/data_files.h"

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;

// The 25 fields in declaration order with their default values. Several tests compare whole
// strings with this one, so a new field, a changed default or a new order must be carried over
// here.
constexpr std::string_view kDefaultCompact =
    R"({"lockOnBlur":false,"lockOnHide":false,"hotkeyEnabled":true,"clipboardSeconds":30,"autoStart":false,)"
    R"("offlineAccess":true,"browserIntegration":false,"autoType":true,"sshAgent":false,"commandLine":false,)"
    R"("downloadProtection":true,"presentationAuto":true,"clipboardShield":true,"clipboardAutoClear":false,)"
    R"("linkCheck":true,"stickyScan":true,"wifiCheck":true,"blockCopyWhileSharing":false,"panicHotkey":true,)"
    R"("autoTypeBlockBrowsers":false,"browserWatch":true,"blockDangerousSites":true,"networkWatch":true,)"
    R"("systemWatch":true,"signinOffers":true})";

// A file that is missing or can't be opened comes back as an empty string, because the copy from
// the unopened stream inserts nothing. Tests for which that difference matters check for the
// file's existence separately.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, since the "cfg" directory isn't there at the start of a
// test. The temporary stream closes at the end of its statement, so the text is in the file before
// a store is built on it.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable string that is still
    // alive when the path is copied.
    std::string tmpl = (fs::temp_directory_path() / "corvane-settings-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory with whatever the test left in it, including asides, FIFOs and
  // directories put in a file's place.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// --- Records -------------------------------------------------------------------------------------

TEST(SettingsRecord, TextReaderTable) {
  Settings lock_on;
  lock_on.lockOnBlur = true;
  Settings five;
  five.clipboardSeconds = 5;
  Settings huge;
  // The largest 64-bit unsigned value, 2^64 - 1. Reading keeps it as it is, because clamping
  // belongs to the store; one more, 18446744073709551616, no longer fits and is refused.
  huge.clipboardSeconds = 18446744073709551615u;

  struct Case {
    std::string text;
    // An empty optional means that the text is refused as a whole, not that a single field falls
    // back to its default.
    std::optional<Settings> expected;
  };
  // An object is matched by exact key and an array by position, so "[true]" sets the first field,
  // lockOnBlur. Fields not given keep their defaults. Numbers must be written as plain unsigned
  // integers: 30.0 and 3e1 are refused although their values are whole. The form feed row fails
  // because JSON allows just space, tab, line feed and carriage return as white space.
  const std::vector<Case> cases = {
      {"{}", Settings{}},
      {"[]", Settings{}},
      {" \t\r\n{}\r\n\n", Settings{}},
      {"[true]", lock_on},
      {R"({"clipboardSeconds":5})", five},
      {R"({"clipboardSeconds":18446744073709551615})", huge},
      {R"({"LockOnBlur":true,"lock_on_blur":true})", Settings{}},                   // unknown keys
      {R"({"x":{"deep":[{"a":null}]},"lockOnBlur":true})", lock_on},                // unknown nested value
      {R"({"clipboardSeconds":18446744073709551616})", std::nullopt},
      {R"({"clipboardSeconds":-1})", std::nullopt},
      {R"({"clipboardSeconds":30.5})", std::nullopt},
      {R"({"clipboardSeconds":30.0})", std::nullopt},
      {R"({"clipboardSeconds":3e1})", std::nullopt},
      {R"({"clipboardSeconds":null})", std::nullopt},
      {R"({"clipboardSeconds":"30"})", std::nullopt},
      {R"({"lockOnBlur":null})", std::nullopt},
      {R"({"lockOnBlur":1})", std::nullopt},
      {R"({"lockOnBlur":"true"})", std::nullopt},
      {R"({"lockOnBlur":true,"lockOnBlur":false})", std::nullopt},                  // key given twice
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},                                              // byte-order mark
      {"\f{}", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"30", std::nullopt},
      {R"("settings")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares optionals, so a refused text matches nothing but nullopt, and a record of plain
    // defaults doesn't pass for a refusal.
    EXPECT_EQ(read_settings(c.text), c.expected) << c.text;
  }
}

TEST(SettingsRecord, ArrayFormFollowsDeclarationOrder) {
  // 25 values flip every default in order; 26 values fail.
  const Settings defaults;
  json::Value all = json::Value::array();
  const json::Value def = to_value(defaults);
  for (auto key : settings_keys()) {
    const json::Value& d = def[std::string(key)];
    // Turns each boolean round and gives the single number 77, which differs from its default of
    // 30. Pushing in the order of settings_keys() is what ties a position to a key.
    all.push_back(d.is_boolean() ? json::Value(!d.get<bool>()) : json::Value(77));
  }
  auto s = settings_from_value(all);
  ASSERT_TRUE(s);
  const json::Value got = to_value(*s);
  // A value that landed on a key with the opposite default would equal that default and fail here.
  // A true default gives false, for example, which on lockOnBlur would look unchanged.
  for (auto key : settings_keys()) EXPECT_NE(got[std::string(key)], def[std::string(key)]) << key;
  EXPECT_EQ(s->clipboardSeconds, 77u);

  // One value past the last field makes the array too long, and it is refused rather than cut
  // short.
  all.push_back(true);
  EXPECT_FALSE(settings_from_value(all));
}

TEST(SettingsRecord, CompactAndPrettyForms) {
  EXPECT_EQ(compact(Settings{}), kDefaultCompact);
  // The ordered form has to be used for this match, since a plain json::Value sorts its keys by
  // name.
  EXPECT_EQ(json::compact(to_ordered(Settings{})), kDefaultCompact);

  const std::string pretty_text = pretty(Settings{});
  EXPECT_TRUE(pretty_text.starts_with("{\n  \"lockOnBlur\": false,\n  \"lockOnHide\": false,\n"));
  EXPECT_TRUE(pretty_text.ends_with(",\n  \"signinOffers\": true\n}"));
  // One line break follows the opening brace and one follows each of the 25 fields, which makes
  // 26. None follows the closing brace.
  EXPECT_EQ(std::count(pretty_text.begin(), pretty_text.end(), '\n'), 26);
  EXPECT_NE(pretty_text.find("\n  \"clipboardSeconds\": 30,\n"), std::string::npos);

  // Unset baseline fields are written out as null and not left away, so the file shows all eleven
  // keys even for an empty record.
  EXPECT_EQ(pretty(OrgBaseline{}),
            "{\n"
            "  \"organization\": null,\n"
            "  \"clipboard_shield\": null,\n"
            "  \"screen_share\": null,\n"
            "  \"sticky_note_scan\": null,\n"
            "  \"require_endpoint_guard\": null,\n"
            "  \"lock_on_screen_lock\": null,\n"
            "  \"download_protection\": null,\n"
            "  \"block_browser_autotype\": null,\n"
            "  \"wifi_warning\": null,\n"
            "  \"link_check\": null,\n"
            "  \"full_system_scan\": null\n"
            "}");

  OrgBaseline b;
  b.organization = "A \"quoted\" \\ name";
  b.link_check = true;
  b.full_system_scan = "daily";
  EXPECT_EQ(pretty(b),
            "{\n"
            "  \"organization\": \"A \\\"quoted\\\" \\\\ name\",\n"
            "  \"clipboard_shield\": null,\n"
            "  \"screen_share\": null,\n"
            "  \"sticky_note_scan\": null,\n"
            "  \"require_endpoint_guard\": null,\n"
            "  \"lock_on_screen_lock\": null,\n"
            "  \"download_protection\": null,\n"
            "  \"block_browser_autotype\": null,\n"
            "  \"wifi_warning\": null,\n"
            "  \"link_check\": true,\n"
            "  \"full_system_scan\": \"daily\"\n"
            "}");
  // The value form prints its keys sorted.
  EXPECT_TRUE(json::compact(to_value(b)).starts_with(R"({"block_browser_autotype":null,"clipboard_shield":null,)"));
}

TEST(SettingsRecord, RoundTripOfRandomRecords) {
  // The fixed seed gives the same 200 records on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    json::Value v = json::Value::object();
    for (auto key : settings_keys()) {
      // rng() spans the full 64-bit range, far beyond what the store would accept unclamped. The
      // round trip therefore also shows that neither reading nor printing narrows the number.
      v[std::string(key)] = key == "clipboardSeconds" ? json::Value(rng()) : json::Value(rng() % 2 == 0);
    }
    auto s = settings_from_value(v);
    ASSERT_TRUE(s);
    // Both sides are optionals, so a text that can't be read back fails the comparison instead of
    // being dereferenced.
    EXPECT_EQ(read_settings(pretty(*s)), s);
    EXPECT_EQ(read_settings(compact(*s)), s);
  }
}

TEST(BaselineRecord, ReaderAndSanitising) {
  // Reading checks the type alone, so any string passes. It is sanitized() that knows the allowed
  // words, and it compares them with case: "WARN" is read, then dropped.
  auto warn_caps = read_baseline(R"({"clipboard_shield":"WARN"})");
  ASSERT_TRUE(warn_caps);
  EXPECT_EQ(warn_caps->clipboard_shield, "WARN");
  EXPECT_FALSE(warn_caps->sanitized().clipboard_shield);

  auto null_field = read_baseline(R"({"clipboard_shield":null})");
  ASSERT_TRUE(null_field);
  // A null in a baseline counts as "not set" and is accepted, unlike in the settings record, where
  // null is refused.
  EXPECT_TRUE(null_field->empty());

  EXPECT_FALSE(read_baseline(R"({"clipboard_shield":1})"));
  EXPECT_FALSE(read_baseline(R"({"link_check":"yes"})"));
  EXPECT_FALSE(read_baseline(R"({"link_check":true,"link_check":true})"));
  // Twelve values for eleven fields: too long, although each of them is null.
  EXPECT_FALSE(read_baseline(R"([null,null,null,null,null,null,null,null,null,null,null,null])"));
  EXPECT_FALSE(read_baseline("null"));

  // A short array is fine. The null skips organization, "warn" goes to the second field,
  // clipboard_shield, and the rest stay unset.
  auto arr = read_baseline(R"([null,"warn"])");
  ASSERT_TRUE(arr);
  OrgBaseline want;
  want.clipboard_shield = "warn";
  EXPECT_EQ(*arr, want);

  auto unknown = read_baseline(R"({"Organization":"x","other":{"a":[1,2]},"wifi_warning":false})");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->organization);
  // The field is an optional boolean, so this tells an explicit false from an unset field, which a
  // plain truth test of the value couldn't do.
  EXPECT_EQ(unknown->wifi_warning, false);

  struct Case {
    std::string organization;
    std::string expected;
  };
  // Each pair of bytes is one two-byte UTF-8 character. The limit of 120 counts characters: 200 of
  // them (400 bytes) are cut to 120 (240 bytes), and no character is split.
  std::string e_acute_200, e_acute_120;
  for (int i = 0; i < 200; ++i) e_acute_200 += "\xC3\xA9";
  for (int i = 0; i < 120; ++i) e_acute_120 += "\xC3\xA9";
  // Control characters are removed wherever they stand, including U+0085, which takes two bytes in
  // UTF-8. Spaces are kept, so "\tAcme\n  " keeps its two trailing ones. A name made of nothing
  // but controls becomes an empty string and stays set.
  const std::vector<Case> names = {
      {"\tAcme\n  ", "Acme  "},
      {std::string(200, 'a'), std::string(120, 'a')},
      {e_acute_200, e_acute_120},
      {"\x01\x02\n\r\xC2\x85", ""},
  };
  for (const auto& c : names) {
    OrgBaseline b;
    b.organization = c.organization;
    EXPECT_EQ(b.sanitized().organization, c.expected);
  }

  OrgBaseline words;
  words.clipboard_shield = "clear";
  // The leading space makes this an unknown word. Sanitising doesn't trim it, so the field is
  // dropped while its valid neighbours are kept.
  words.screen_share = " hide";
  words.full_system_scan = "weekly";
  words.sticky_note_scan = false;
  const OrgBaseline clean = words.sanitized();
  EXPECT_EQ(clean.clipboard_shield, "clear");
  EXPECT_FALSE(clean.screen_share);
  EXPECT_EQ(clean.full_system_scan, "weekly");
  EXPECT_EQ(clean.sticky_note_scan, false);
}

// --- Effective settings ----------------------------------------------------------------------------

TEST(EffectiveSettings, LayeringTable) {
  // setup changes fresh copies of the three layers and check sees the merged result. A case starts
  // from the defaults, so a switch whose default is true must first be turned off for a raise to
  // show.
  struct Case {
    std::string name;
    std::function<void(Settings&, OrgBaseline&, managed::Policy&)> setup;
    std::function<void(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {"baseline clear raises shield and auto-clear",
       [](Settings& s, OrgBaseline& b, managed::Policy&) {
         s.clipboardShield = false;
         // "clear" raises two switches: the shield itself and clipboardAutoClear, whose default is
         // false.
         b.clipboard_shield = "clear";
       },
       [](const Settings& e) {
         EXPECT_TRUE(e.clipboardShield);
         EXPECT_TRUE(e.clipboardAutoClear);
       }},
      {"policy overrides what the baseline raised",
       [](Settings& s, OrgBaseline& b, managed::Policy& p) {
         s.clipboardShield = false;
         b.clipboard_shield = "clear";
         // The policy comes last. It takes back clipboardAutoClear and leaves the shield, on which
         // it says nothing, as the baseline raised it.
         p.clipboardAutoClear = false;
       },
       [](const Settings& e) {
         EXPECT_TRUE(e.clipboardShield);
         EXPECT_FALSE(e.clipboardAutoClear);
       }},
      {"link_check with the policy's linkCheck off",
       [](Settings& s, OrgBaseline& b, managed::Policy& p) {
         // link_check raises linkCheck and browserWatch together. The policy then lowers linkCheck
         // alone, so browserWatch staying on shows that the baseline was applied first and field
         // by field.
         s.linkCheck = s.browserWatch = false;
         b.link_check = true;
         p.linkCheck = false;
       },
       [](const Settings& e) {
         EXPECT_FALSE(e.linkCheck);
         EXPECT_TRUE(e.browserWatch);
       }},
      {"full scan daily raises systemWatch",
       [](Settings& s, OrgBaseline& b, managed::Policy&) {
         s.systemWatch = false;
         b.full_system_scan = "daily";
       },
       [](const Settings& e) { EXPECT_TRUE(e.systemWatch); }},
      {"full scan off leaves systemWatch",
       [](Settings& s, OrgBaseline& b, managed::Policy&) {
         s.systemWatch = false;
         b.full_system_scan = "off";
       },
       [](const Settings& e) { EXPECT_FALSE(e.systemWatch); }},
      {"false baseline values switch nothing off",
       [](Settings&, OrgBaseline& b, managed::Policy&) {
         // A baseline can raise switches but not lower them: false and "off" act like an unset
         // field, so the result equals the defaults.
         b.wifi_warning = b.download_protection = b.sticky_note_scan = false;
         b.clipboard_shield = "off";
         b.screen_share = "off";
       },
       [](const Settings& e) { EXPECT_EQ(e, Settings{}); }},
      {"screen_share block_copy, wifi, sticky, downloads, autotype",
       [](Settings& s, OrgBaseline& b, managed::Policy&) {
         // Five switches are turned off by hand. The other two in the check, blockCopyWhileSharing
         // and autoTypeBlockBrowsers, are off by default. wifi_warning raises both wifiCheck and
         // networkWatch.
         s.presentationAuto = s.wifiCheck = s.networkWatch = s.stickyScan = s.downloadProtection = false;
         b.screen_share = "block_copy";
         b.wifi_warning = b.sticky_note_scan = b.download_protection = b.block_browser_autotype = true;
       },
       [](const Settings& e) {
         EXPECT_TRUE(e.presentationAuto && e.blockCopyWhileSharing && e.wifiCheck && e.networkWatch);
         EXPECT_TRUE(e.stickyScan && e.downloadProtection && e.autoTypeBlockBrowsers);
       }},
      {"policy cap 15 on 30", [](Settings&, OrgBaseline&, managed::Policy& p) { p.maxClipboardSeconds = 15; },
       [](const Settings& e) { EXPECT_EQ(e.clipboardSeconds, 15u); }},
      {"policy cap 15 on 10",
       [](Settings& s, OrgBaseline&, managed::Policy& p) {
         // The cap is an upper bound and not a fixed value: min(10, 15) leaves 10, where the
         // default of 30 in the case above comes down to 15.
         s.clipboardSeconds = 10;
         p.maxClipboardSeconds = 15;
       },
       [](const Settings& e) { EXPECT_EQ(e.clipboardSeconds, 10u); }},
      {"policy forces switches both ways, never signinOffers or the baseline-only keys",
       [](Settings& s, OrgBaseline& b, managed::Policy& p) {
         s.sshAgent = true;
         s.signinOffers = false;
         // These fields have no counterpart in Settings, so they are set here to show that the
         // merge copes with them. signinOffers keeps the personal value false.
         b.require_endpoint_guard = b.lock_on_screen_lock = true;
         b.organization = "Org";
         p.sshAgent = false;
         p.commandLine = true;
         p.stickyScan = false;
       },
       [](const Settings& e) {
         EXPECT_FALSE(e.sshAgent);
         EXPECT_TRUE(e.commandLine);
         EXPECT_FALSE(e.stickyScan);
         EXPECT_FALSE(e.signinOffers);
       }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures, which would otherwise point at the shared lambda lines
    // alone.
    SCOPED_TRACE(c.name);
    Settings s;
    OrgBaseline b;
    managed::Policy p;
    c.setup(s, b, p);
    c.check(effective(s, b, p));
  }
}

// --- The store -----------------------------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  fs::path settings_path() const { return dir_.path() / "cfg" / "settings.json"; }
  // The store is given the settings path and finds the baseline beside it under this name. The
  // tests rely on both sharing one directory.
  fs::path baseline_path() const { return dir_.path() / "cfg" / "org-baseline.json"; }
  TempDir dir_;
};

TEST_F(StoreTest, LoadClampsAndNeverWritesBack) {
  struct Case {
    std::string text;
    std::uint64_t seconds;
  };
  // Loading clamps to the range 10 to 120: 5 becomes 10 and 500 becomes 120. Text that can't be
  // read gives the whole default record, hence 30.
  for (const auto& c : std::vector<Case>{{R"({"clipboardSeconds": 5})", 10},
                                         {R"({"clipboardSeconds": 500})", 120},
                                         {"not json", 30},
                                         {R"({"lockOnBlur":true,"lockOnBlur":true})", 30}}) {
    write_text(settings_path(), c.text);
    SettingsStore store(settings_path(), {});
    EXPECT_EQ(store.get().clipboardSeconds, c.seconds) << c.text;
    // The clamped value lives in memory alone. The file keeps the user's own number until a change
    // is saved.
    EXPECT_EQ(read_text(settings_path()), c.text);
  }

  fs::remove(settings_path());
  SettingsStore fresh(settings_path(), {});
  // A missing file is the ordinary first start: defaults are served and no file is created by
  // loading.
  EXPECT_EQ(compact(fresh.get()), kDefaultCompact);
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(StoreTest, PatchWritesThePrettyFilePrivately) {
  SettingsStore store(settings_path(), {});
  auto r = store.patch({{"clipboardSeconds", 5}, {"lockOnBlur", true}});
  ASSERT_TRUE(r);
  // A patch clamps as a load does, so 5 is stored as 10 and that is what the file holds too.
  EXPECT_EQ(r->clipboardSeconds, 10u);
  EXPECT_EQ(read_text(settings_path()), pretty(store.personal()));
  // Masking with perms::all leaves just the permission bits, so the check is for exactly 0600 on
  // the file and 0700 on the directory.
  EXPECT_EQ(fs::status(settings_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(settings_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A value of the wrong type changes nothing and writes nothing.
  const std::string before = read_text(settings_path());
  // A patch is checked by type before anything is applied. null isn't a boolean, and 30.0 is a
  // floating-point number although its value is whole.
  EXPECT_EQ(store.patch({{"lockOnBlur", nullptr}}).error(), "invalid_settings");
  EXPECT_EQ(store.patch({{"clipboardSeconds", 30.0}}).error(), "invalid_settings");
  EXPECT_EQ(read_text(settings_path()), before);
  EXPECT_TRUE(store.personal().lockOnBlur);

  // Keys the record lacks change nothing, but the file is written again.
  fs::remove(settings_path());
  ASSERT_TRUE(store.patch({{"LockOnBlur", false}, {"nope", 1}}));
  EXPECT_EQ(read_text(settings_path()), before);

  // A new store reads what was written.
  SettingsStore again(settings_path(), {});
  EXPECT_EQ(again.personal(), store.personal());
}

TEST_F(StoreTest, FailedWriteKeepsMemoryAndFile) {
  SettingsStore store(settings_path(), {});
  fs::create_directories(settings_path() / "occupied");  // a directory in the file's place: rename fails
  Settings s;
  s.lockOnBlur = true;
  EXPECT_EQ(store.set(s).error(), "settings_unavailable");
  // The new record takes effect in memory after the write has succeeded, so memory and file can't
  // drift apart when the write fails.
  EXPECT_FALSE(store.get().lockOnBlur);
  // The one entry is the directory standing in the file's place. A second would be a temporary
  // file left behind by the failed save.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(StoreTest, WithoutPathEverythingStaysInMemory) {
  SettingsStore store(std::nullopt, {});
  Settings s;
  s.autoStart = true;
  ASSERT_TRUE(store.set(s));
  EXPECT_TRUE(store.get().autoStart);
  // The baseline's path is derived from the settings path, so without the one there is no other.
  EXPECT_FALSE(store.baseline_path());
}

TEST_F(StoreTest, BaselineFileComesAndGoes) {
  write_text(baseline_path(), R"({"organization":"\tAcme","screen_share":"HIDE","link_check":true})");
  SettingsStore store(settings_path(), {});
  // A baseline is sanitised on load as well: the tab goes from the name, and "HIDE" in capitals
  // isn't a known word.
  EXPECT_EQ(store.baseline().organization, "Acme");
  EXPECT_FALSE(store.baseline().screen_share);

  OrgBaseline b;
  b.clipboard_shield = "nonsense";  // empty once sanitised: the file goes
  store.set_baseline(b);
  EXPECT_FALSE(fs::exists(baseline_path()));
  EXPECT_TRUE(store.baseline().empty());

  b.wifi_warning = true;
  // set_baseline returns the effective settings after the change, so the raised switches can be
  // read from its result.
  const Settings e = store.set_baseline(b);
  EXPECT_TRUE(e.wifiCheck && e.networkWatch);
  // b still carries "nonsense", but the file must hold the sanitised record, which is why the
  // expected text is built from a record with wifi_warning alone.
  OrgBaseline stored;
  stored.wifi_warning = true;
  EXPECT_EQ(read_text(baseline_path()), pretty(stored));

  store.set_baseline(std::nullopt);
  EXPECT_FALSE(fs::exists(baseline_path()));
}

TEST_F(StoreTest, ChangesCompareWithTheEffectiveSettings) {
  managed::Policy p;
  p.sshAgent = true;
  SettingsStore store(settings_path(), p);
  EXPECT_TRUE(store.changes(store.get()).empty());

  Settings shown = store.get();  // sshAgent true, forced
  // The personal sshAgent is false, so a comparison with the personal record would find no change.
  // Against the effective record, where the policy forces true, exactly this one key differs.
  shown.sshAgent = false;
  const auto diff = store.changes(shown);
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff.at("sshAgent"), false);
}

// One wrong-typed field makes the whole record unreadable and the store starts with the defaults;
// the user's file stays as it is until the first change is saved, and is then moved aside (never
// written over), with a word on standard error each time.
TEST_F(StoreTest, UnreadableSettingsFileIsMovedAsideBeforeTheFirstWrite) {
  const std::string agent_on = R"({"sshAgent":true})";
  // White space after the value is valid JSON, so padding with spaces brings the file to the size
  // limit and leaves it readable. One more space in the table below goes over it.
  const std::string filled = agent_on + std::string(data_files::kMaxFileBytes - agent_on.size(), ' ');
  // Returns a closure that writes the text later, because the directory is wiped before each case
  // is made. The text is captured by value and so outlives the call.
  auto text = [this](std::string t) { return [this, t] { write_text(settings_path(), t); }; };
  struct Case {
    std::string name;
    std::function<void()> make;
    bool unreadable;
    bool agent;  // sshAgent as loaded
  };
  const std::vector<Case> cases = {
      {"a wrong-typed field", text(R"({"commandLine":true,"sshAgent":"yes"})"), true, false},
      {"not JSON", text(R"({"commandLine":tru)"), true, false},
      {"a key given twice", text(R"({"sshAgent":true,"sshAgent":true})"), true, false},
      {"one byte over 1 MiB", text(filled + " "), true, false},
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0); }, true, false},
      {"exactly 1 MiB", text(filled), false, true},
      {"valid", text(agent_on), false, true},
      {"missing", [] {}, false, false},
  };
  // The name an unreadable file is moved to ends in the store's clock reading, which is fixed here
  // so that the path can be predicted.
  const fs::path aside = settings_path().string() + ".unreadable-1700000000";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings_path().parent_path());
    // mkfifo doesn't create parent directories and the "missing" case creates nothing, so the
    // directory has to exist beforehand.
    fs::create_directories(settings_path().parent_path());
    c.make();
    // Reading a FIFO that has no writer would block the test, so contents are compared for regular
    // files alone.
    const bool regular = fs::is_regular_file(settings_path());
    const std::string before = regular ? read_text(settings_path()) : "";

    ::testing::internal::CaptureStderr();
    SettingsStore store(settings_path(), {}, [] { return std::int64_t{1700000000}; });
    const std::string load_said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.get().sshAgent, c.agent);
    if (c.unreadable) EXPECT_EQ(compact(store.get()), kDefaultCompact);
    EXPECT_EQ(load_said.find(settings_path().string() + " could not be read") != std::string::npos, c.unreadable)
        << load_said;
    if (regular) EXPECT_EQ(read_text(settings_path()), before) << "untouched by the load";

    ::testing::internal::CaptureStderr();
    // The first save is the moment at which the old file is moved aside. Loading must have left it
    // in place, as checked above.
    ASSERT_TRUE(store.patch({{"lockOnBlur", true}}));
    const std::string save_said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(settings_path()), pretty(store.personal()));
    // symlink_status looks at the entry itself and opens nothing, so it works for the FIFO as well
    // as for a regular file.
    EXPECT_EQ(fs::exists(fs::symlink_status(aside)), c.unreadable);
    EXPECT_EQ(save_said.find("moved to " + aside.string()) != std::string::npos, c.unreadable) << save_said;
    if (c.unreadable && regular) EXPECT_EQ(read_text(aside), before);

    // Once aside, later writes leave it alone.
    ASSERT_TRUE(store.patch({{"lockOnBlur", false}}));
    // Two entries are the new settings file and the one aside. A second aside or a leftover
    // temporary file would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator{}),
              c.unreadable ? 2 : 1);
  }
}

TEST_F(StoreTest, UnreadableFileThatCannotBeMovedIsNeverWrittenOver) {
  write_text(settings_path(), R"({"sshAgent":1})");
  const fs::path taken = settings_path().string() + ".unreadable-1700000000";
  // Takes the name the store would pick for this second, so the move aside can't happen without
  // destroying an earlier file.
  write_text(taken, "an earlier one");
  std::int64_t now = 1700000000;
  // The clock reads now by reference, which lets the test advance the time of a store that already
  // exists.
  SettingsStore store(settings_path(), {}, [&now] { return now; });
  EXPECT_EQ(store.patch({{"lockOnBlur", true}}).error(), "settings_unavailable");
  // The refused save must leave memory unchanged too, or the store would show a setting that no
  // file holds.
  EXPECT_FALSE(store.personal().lockOnBlur);
  EXPECT_EQ(read_text(settings_path()), R"({"sshAgent":1})");
  EXPECT_EQ(read_text(taken), "an earlier one");

  now += 1;  // the next try finds a free name
  ASSERT_TRUE(store.patch({{"lockOnBlur", true}}));
  EXPECT_EQ(read_text(settings_path().string() + ".unreadable-1700000001"), R"({"sshAgent":1})");
  EXPECT_EQ(read_text(taken), "an earlier one");
  // A fresh store with its own default clock reads the saved value, so the file written after the
  // move is a valid one.
  EXPECT_TRUE(SettingsStore(settings_path(), {}).personal().lockOnBlur);
}

// The baseline file takes the same road, whether the next baseline replaces or removes it.
TEST_F(StoreTest, UnreadableBaselineFileIsMovedAsideBeforeItIsReplacedOrRemoved) {
  const std::string unreadable = R"({"organization":"Acme","link_check":"yes"})";
  const fs::path aside = baseline_path().string() + ".unreadable-1700000000";
  OrgBaseline wifi;
  wifi.wifi_warning = true;
  // Runs the same road twice, once with a baseline that replaces the file and once with an empty
  // optional that removes it. In both, the old text must survive in the file aside.
  for (const std::optional<OrgBaseline>& next : {std::optional<OrgBaseline>(wifi), std::optional<OrgBaseline>()}) {
    SCOPED_TRACE(next ? "replaced" : "removed");
    fs::remove_all(baseline_path().parent_path());
    write_text(baseline_path(), unreadable);
    ::testing::internal::CaptureStderr();
    SettingsStore store(settings_path(), {}, [] { return std::int64_t{1700000000}; });
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(baseline_path().string() + " could not be read"),
              std::string::npos);
    // One wrong-typed field discards the whole baseline, so the valid organization beside it isn't
    // used either.
    EXPECT_TRUE(store.baseline().empty());
    EXPECT_EQ(read_text(baseline_path()), unreadable);

    ::testing::internal::CaptureStderr();
    store.set_baseline(next);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(aside), unreadable);
    if (next) {
      EXPECT_EQ(read_text(baseline_path()), pretty(*next));
    } else {
      EXPECT_FALSE(fs::exists(baseline_path()));
    }
  }
}

// --- Commands and the application of changes -------------------------------------------------------

// Records every step call and fails the steps it is told to.
class StepRecorder {
 public:
  // The steps hold a pointer to this recorder, so it must outlive them. Failures are looked up at
  // the time of the call, so fail() works before or after steps().
  ChangeSteps steps() {
    ChangeSteps s;
    add(s, Step::Hotkeys, "hotkeys", [](const Settings&) { return std::string(); });
    add(s, Step::SshAgent, "ssh", [](const Settings& a) { return a.sshAgent ? "(on)" : "(off)"; });
    add(s, Step::CommandLine, "cli", [](const Settings& a) { return a.commandLine ? "(on)" : "(off)"; });
    add(s, Step::LaunchAgent, "autostart", [](const Settings& a) { return a.autoStart ? "(on)" : "(off)"; });
    add(s, Step::BrowserLink, "link", [](const Settings&) { return std::string(); });
    return s;
  }
  // The key is the recorded text with its suffix. Failing "cli(on)" therefore leaves "cli(off)"
  // working, which the roll-back needs.
  void fail(std::string call, std::string code) { failures_[std::move(call)] = std::move(code); }
  std::vector<std::string> calls;

 private:
  void add(ChangeSteps& s, Step step, std::string name, std::function<std::string(const Settings&)> arg) {
    // name and arg are copied into the closure, because the parameters of add are gone by the time
    // a step runs.
    s.set(step, [this, name, arg](const Settings& after) -> Status {
      const std::string call = name + arg(after);
      // Recorded before the failure is looked up, so a failing call appears in the list as well.
      calls.push_back(call);
      if (auto it = failures_.find(call); it != failures_.end()) return Failure{it->second};
      return success();
    });
  }
  std::map<std::string, std::string> failures_;
};

class CommandTest : public StoreTest {
 protected:
  // Builds the store from policy_ as it stands now. A test that changes policy_ afterwards must
  // load the store again for it to count.
  void SetUp() override { store_ = SettingsStore::load(settings_path(), policy_); }
  managed::Policy policy_;
  std::unique_ptr<SettingsStore> store_;
  StepRecorder rec_;
};

TEST_F(CommandTest, FailingStepPutsThePreviousPersonalSettingsBack) {
  rec_.fail("cli(on)", "endpoint_unavailable");
  const ChangeSteps steps = rec_.steps();
  const std::string before = compact(store_->personal());

  auto r = desktop_settings_patch(*store_, steps, json::Value{{"hotkeyEnabled", false}, {"commandLine", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "endpoint_unavailable");
  // The first two calls apply the change and the second is refused. The last two put things back:
  // the same steps run in the same order, now with the earlier settings, so the command line is
  // switched off.
  EXPECT_THAT(rec_.calls, ::testing::ElementsAre("hotkeys", "cli(on)", "hotkeys", "cli(off)"));
  EXPECT_EQ(compact(store_->personal()), before);
  // No file existed before the patch. The roll-back saves the earlier record, so a file with the
  // defaults is left rather than none.
  EXPECT_EQ(read_text(settings_path()), pretty(Settings{}));
}

TEST_F(CommandTest, StepTriggersAndOrder) {
  const ChangeSteps steps = rec_.steps();
  auto r = desktop_settings_patch(
      *store_, steps,
      json::Value{{"browserIntegration", true}, {"autoStart", true}, {"sshAgent", true}, {"panicHotkey", false},
                  {"lockOnBlur", true}, {"clipboardSeconds", 200}});
  ASSERT_TRUE(r);
  // The answer carries the effective value after clamping: 200 becomes 120.
  EXPECT_EQ((*r)["clipboardSeconds"], 120);
  EXPECT_EQ(json::compact(*r), compact(store_->get()));
  // The steps keep a fixed order whatever the patch contains. panicHotkey triggers "hotkeys",
  // while lockOnBlur and clipboardSeconds trigger no step.
  EXPECT_THAT(rec_.calls, ::testing::ElementsAre("hotkeys", "ssh(on)", "autostart(on)", "link"));

  // The record exactly as shown: no step, but the file is written again.
  rec_.calls.clear();
  fs::remove(settings_path());
  ASSERT_TRUE(desktop_settings_set(*store_, steps, store_->get()));
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_TRUE(fs::exists(settings_path()));

  // Keys left out read as their defaults: sshAgent goes off.
  auto partial = settings_from_value(json::Value{{"autoStart", true}, {"browserIntegration", true},
                                                 {"panicHotkey", false}, {"lockOnBlur", true}});
  ASSERT_TRUE(partial);
  // The settings with steps that were changed earlier are given again with the same values, except
  // sshAgent. It falls back to false, so one step runs. clipboardSeconds returns to 30 too,
  // without a step.
  ASSERT_TRUE(desktop_settings_set(*store_, steps, *partial));
  EXPECT_THAT(rec_.calls, ::testing::ElementsAre("ssh(off)"));
}

TEST_F(CommandTest, PolicyForcedSwitchRunsNoStep) {
  policy_.autoStart = false;
  store_ = SettingsStore::load(settings_path(), policy_);
  const ChangeSteps steps = rec_.steps();
  auto r = desktop_settings_patch(*store_, steps, json::Value{{"autoStart", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["autoStart"], false);
  // The wish is kept in the personal record and would count once the policy is lifted. The
  // effective value is false before and after, so there is nothing for a step to do.
  EXPECT_TRUE(store_->personal().autoStart);
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(CommandTest, PatchMustBeAnObject) {
  const ChangeSteps steps = rec_.steps();
  // An array is refused here although the record reader accepts that form, because a patch has to
  // name the keys it changes.
  for (const auto& v : {json::Value::array(), json::Value("x"), json::Value(1), json::Value(nullptr)}) {
    EXPECT_EQ(desktop_settings_patch(*store_, steps, v).error(), "invalid_settings");
  }
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(CommandTest, SettingsUnavailableAppliesNothing) {
  fs::create_directories(settings_path() / "occupied");
  const ChangeSteps steps = rec_.steps();
  EXPECT_EQ(desktop_settings_patch(*store_, steps, json::Value{{"sshAgent", true}}).error(), "settings_unavailable");
  // Saving comes before the steps, so a failed save leaves no step to undo.
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_FALSE(store_->get().sshAgent);
}

TEST_F(CommandTest, BaselineCommandKeepsTheBaselineWhenAStepFails) {
  const ChangeSteps steps = rec_.steps();
  auto r = desktop_org_baseline_set(*store_, steps, read_baseline(R"({"link_check":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["linkCheck"], true);
  // linkCheck and browserWatch are on by default, so this baseline changes no effective value and
  // triggers nothing.
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_TRUE(fs::exists(baseline_path()));
  ASSERT_TRUE(desktop_org_baseline_set(*store_, steps, std::nullopt));
  EXPECT_FALSE(fs::exists(baseline_path()));

  // No baseline switch has a step; the routine still answers a step's failure without roll-back.
  ChangeSteps failing;
  failing.set(Step::Hotkeys, [](const Settings&) -> Status { return Failure{"x"}; });
  Settings a, b;
  // autoType is one of the settings behind the Hotkeys step, so this single difference is enough
  // to run the failing step.
  b.autoType = false;
  EXPECT_EQ(failing.apply(a, b).error(), "x");
  // Equal records run no step, so even a step that would fail doesn't matter.
  EXPECT_TRUE(failing.apply(a, a));
}

TEST_F(CommandTest, GetAnswersInDeclarationOrder) {
  auto r = desktop_settings_get(*store_);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::compact(*r), kDefaultCompact);
}

}  // namespace
}  // namespace corvane::settings
