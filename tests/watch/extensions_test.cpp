/*
 * Runs the browser extension inventory on profile trees written into a temporary home folder. The
 * profile tests share one path: build a settings object, write it as Preferences, Secure
 * Preferences or extensions.json, read the profile back as a list of BrowserExtension, and compare
 * names, ids or fields. Later tests go one level up, where the Places derived from the home folder
 * feed the full listing and a stamp of the watched files. Profile lists come back sorted by name,
 * so tests that compare by position give their entries names that sort in table order.
 */
#include "watch/extensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace corvane::extensions {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::ElementsAre;
using testing::IsEmpty;

// The parent folders are created first because a stream does not make them. The stream is a
// temporary, closed and flushed at the end of the statement, so the reader called next sees the
// full text; a file already there is truncated and replaced.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void write_json(const fs::path& p, const Value& v) { write_file(p, json::compact(v)); }

// Preferences whose extensions.settings is `settings`.
Value prefs(Value settings) { return {{"extensions", {{"settings", std::move(settings)}}}}; }

// A temporary folder acting as the user's home. places() passes no config folder, so browsers are
// looked up under .config of this home, and config() must name that same folder for the written
// files to be found.
class Home : public test_support::TempDir {
 public:
  Home() : test_support::TempDir("cv-extensions") {}
  fs::path config() const { return path() / ".config"; }
  Places places() const { return extensions::places(nullptr, path().c_str()); }
};

// Keeps the order of the list, so comparing the result with ElementsAre checks the sorting as well
// as the content.
std::vector<std::string> names(const std::vector<BrowserExtension>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

std::vector<std::string> ids(const std::vector<BrowserExtension>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// A settings entry of an extension whose manifest lives in the settings.
Value with_manifest(int location, Value manifest) { return {{"location", location}, {"manifest", std::move(manifest)}}; }

// ---- places -------------------------------------------------------------------------------------

TEST(ExtensionPlaces, AddVivaldiAndSingleProfileOperaAndFirefox) {
  // Key, folder and the single-profile mark are folded into one string per browser, so one
  // comparison pins the fields and the order together. The full listing walks the browsers in this
  // same order.
  const Places p = places("/xdg", "/home/u");
  std::vector<std::string> rows;
  for (const auto& b : p.chromium) rows.push_back(b.key + " " + b.folder.string() + (b.single_profile ? " single" : ""));
  EXPECT_THAT(rows, ElementsAre("chrome /xdg/google-chrome", "edge /xdg/microsoft-edge",
                                "brave /xdg/BraveSoftware/Brave-Browser", "chromium /xdg/chromium", "vivaldi /xdg/vivaldi",
                                "opera /xdg/opera single"));
  EXPECT_THAT(p.firefox, ElementsAre(fs::path("/home/u/.mozilla/firefox")));
  // Without a home folder nothing is listed, not even the browsers whose folders could be built
  // from the config folder alone.
  const Places none = places("/xdg", nullptr);
  EXPECT_THAT(none.chromium, IsEmpty());
  EXPECT_THAT(none.firefox, IsEmpty());
}

// ---- one Chromium profile -----------------------------------------------------------------------

TEST(ChromiumProfile, MergesBothPreferenceFilesKeyByKey) {
  // An id found in both files becomes one entry, with the values of Secure Preferences winning
  // where both have a key. An id found in just one of them is listed too.
  Home h;
  const fs::path p = h.path() / "Default";
  write_json(p / "Preferences",
             prefs({{"aaaa", {{"location", 1}, {"state", 0}, {"manifest", {{"name", "From Preferences"}}}}},
                    {"bbbb", with_manifest(1, {{"name", "Only in Preferences"}})}}));
  // This half of "aaaa" has no location, and an entry without one is not listed. If it replaced
  // the whole entry instead of merging into it, "aaaa" would vanish from the result.
  write_json(p / "Secure Preferences",
             prefs({{"aaaa", {{"manifest", {{"name", "From Secure"}, {"version", "2.0"}}}}},
                    {"cccc", with_manifest(1, {{"name", "Only in Secure"}})}}));
  const auto list = chromium_profile("chrome", p, "Default", "Person 1");
  // An assertion rather than an expectation, because the lines below index into the list and would
  // read past its end if it were empty.
  ASSERT_THAT(names(list), ElementsAre("From Secure", "Only in Preferences", "Only in Secure"));
  EXPECT_FALSE(list[0].enabled);  // the state of Preferences stays beside the manifest of Secure Preferences
  EXPECT_EQ(list[0].version, "2.0");
  EXPECT_EQ(list[0].profile, "Default");
  EXPECT_EQ(list[0].profileName, "Person 1");
}

// Each entry breaks one rule, except the three that must survive. Dropped are an id with a dash,
// an id over 64 characters, the locations 0, 5 and 10, a missing or fractional location, a value
// that is not an object, and a manifest that has a theme key, even a null one.
TEST(ChromiumProfile, ListsOnlyPlainIdsAtRealLocationsWithoutThemes) {
  Home h;
  const fs::path p = h.path() / "Default";
  // The two lengths sit on either side of the limit: 64 characters pass and 65 do not.
  const std::string id64(64, 'a');
  const std::string id65(65, 'b');
  write_json(p / "Preferences",
             prefs({{"abc-def", with_manifest(1, {{"name", "dash"}})},
                    {id65, with_manifest(1, {{"name", "too long"}})},
                    {id64, with_manifest(1, {{"name", "sixty-four"}})},
                    {"MixedCase", {{"location", 1}, {"manifest", Value::object()}}},
                    {"loc0", with_manifest(0, {{"name", "invalid"}})},
                    {"loc5", with_manifest(5, {{"name", "component"}})},
                    {"loc10", with_manifest(10, {{"name", "external component"}})},
                    {"nolocation", {{"manifest", {{"name", "no location"}}}}},
                    {"fraction", {{"location", 1.5}, {"manifest", {{"name", "fraction"}}}}},
                    {"theme", with_manifest(1, {{"name", "a theme"}, {"theme", nullptr}})},
                    {"notobject", "just text"},
                    {"loc9", with_manifest(9, {{"name", "policy"}})}}));
  const auto list = chromium_profile("chrome", p, "Default", "Default profile");
  // An unnamed extension is named by its id, spelled as the settings key.
  EXPECT_THAT(names(list), ElementsAre("MixedCase", "policy", "sixty-four"));
  // The reported id is lower-cased although the fallback name keeps its capitals. The order
  // follows the names, so the entry called "policy" puts "loc9" in the middle.
  EXPECT_THAT(ids(list), ElementsAre("mixedcase", "loc9", id64));
}

// With no manifest in the settings, it is read from disk. The candidates carry different names, so
// the listed name tells which folder was chosen.
TEST(ChromiumProfile, ReadsTheManifestFromTheRightFolder) {
  Home h;
  const fs::path p = h.path() / "Default";
  const fs::path ext = p / "Extensions";
  // Version choice: byte order, and only folders that hold a manifest.
  write_json(ext / "vers/1.9.0_0/manifest.json", {{"name", "one nine"}});
  // In byte order "1.9.0_0" comes after "1.10.0_0", because '9' is greater than '1' at the third
  // character. The folder 1.9.0_0 therefore counts as the newest, though 10 is the larger number.
  write_json(ext / "vers/1.10.0_0/manifest.json", {{"name", "one ten"}});
  // This folder would win by its name, but it holds no manifest and is passed over.
  fs::create_directories(ext / "vers/9.9.9_0");
  // A settings path under Extensions.
  write_json(ext / "other/place/manifest.json", {{"name", "by path"}});
  // A usable path in the settings goes before the version folders of the extension's own id, so
  // this manifest must not be read.
  write_json(ext / "byp/1_0/manifest.json", {{"name", "ignored newest"}});
  // An unpacked extension lives where its path says.
  write_json(h.path() / "src/unpacked/manifest.json", {{"name", "unpacked here"}});
  // Paths that would leave the profile are not followed: the newest version is read instead.
  write_json(h.path() / "outside/manifest.json", {{"name", "outside"}});
  // "../../outside" counted from Extensions is the folder written just above, which exists and
  // holds a manifest. A reader that followed the path would report "outside", so the fallback name
  // proves a refusal and not a failed lookup.
  write_json(ext / "dots/1_0/manifest.json", {{"name", "dots stayed home"}});
  // An absolute path is followed for the unpacked extension at location 4 but not here at location
  // 1.
  write_json(ext / "abs/1_0/manifest.json", {{"name", "absolute stayed home"}});
  write_json(p / "Preferences",
             prefs({{"vers", {{"location", 1}}},
                    {"byp", {{"location", 1}, {"path", "other/place"}}},
                    {"unp", {{"location", 4}, {"path", (h.path() / "src/unpacked").string()}}},
                    {"dots", {{"location", 1}, {"path", "../../outside"}}},
                    {"abs", {{"location", 1}, {"path", (h.path() / "outside").string()}}},
                    {"gone", {{"location", 1}}}}));
  const auto list = chromium_profile("chrome", p, "Default", "Default profile");
  // "gone" has neither a manifest in the settings nor a folder on disk. It is still listed, under
  // its id.
  EXPECT_THAT(names(list), ElementsAre("absolute stayed home", "by path", "dots stayed home", "gone", "one nine",
                                       "unpacked here"));
  // The result is the full path of the version folder, not its bare name. An extension folder that
  // does not exist gives no value instead of an error.
  EXPECT_EQ(newest_version(ext / "vers"), ext / "vers/1.9.0_0");
  EXPECT_EQ(newest_version(ext / "nothing"), std::nullopt);
}

// A name of the form __MSG_key__ is a reference into the messages.json files under _locales. The
// ids here double as the expected names wherever nothing can be resolved.
TEST(ChromiumProfile, ResolvesMessageNamesThroughLocales) {
  Home h;
  const fs::path p = h.path() / "Default";
  const fs::path ext = p / "Extensions";
  // Installs one extension on disk as version 1_0 with its locale files. It does not touch the
  // settings, so an id added here is listed only once Preferences names it too.
  const auto add = [&](const std::string& id, Value manifest, const std::vector<std::pair<std::string, Value>>& locales) {
    write_json(ext / id / "1_0/manifest.json", manifest);
    for (const auto& [locale, messages] : locales) write_json(ext / id / "1_0/_locales" / locale / "messages.json", messages);
  };
  // APPNAME finds appName, so keys are matched without regard to case. No default_locale is given,
  // and en is tried anyway.
  add("case", {{"name", "__MSG_APPNAME__"}}, {{"en", {{"appName", {{"message", "Case Differs"}}}}}});
  // Both locales have the key; the declared default goes before en.
  add("deflt", {{"name", "__MSG_n__"}, {"default_locale", "fr"}},
      {{"fr", {{"n", {{"message", "Nom"}}}}}, {"en", {{"n", {{"message", "Name"}}}}}});
  // A default_locale that contains a path yields no message, so the lookup moves on to en, even
  // though a plain fr folder has the key.
  add("dots", {{"name", "__MSG_n__"}, {"default_locale", "../fr"}},
      {{"fr", {{"n", {{"message", "Nom"}}}}}, {"en", {{"n", {{"message", "English via en"}}}}}});
  // Finding the key is not enough: the fr entry has no message text, so the search continues and
  // ends at en_US.
  add("nomsg", {{"name", "__MSG_n__"}, {"default_locale", "fr"}},
      {{"fr", {{"n", {{"description", "no message"}}}}}, {"en_US", {{"n", {{"message", "From en_US"}}}}}});
  // The locale file is there but lacks the key, so the id becomes the name.
  add("nomatch", {{"name", "__MSG_missing__"}}, {{"en", {{"n", {{"message", "x"}}}}}});
  // The prefix "__MSG_" takes 6 characters and the suffix "__" takes 2, so a reference needs at
  // least 8. In this text the two would have to share an underscore.
  add("short", {{"name", "__MSG__"}}, {});  // 7 characters: a plain name
  // Control characters are dropped and the blanks around the name are trimmed, which leaves
  // "Spaced".
  add("ctrl", {{"name", "\x01  Spaced\x02  "}}, {});
  write_json(p / "Preferences", prefs({{"case", {{"location", 1}}},
                                       {"deflt", {{"location", 1}}},
                                       {"dots", {{"location", 1}}},
                                       {"nomsg", {{"location", 1}}},
                                       {"nomatch", {{"location", 1}}},
                                       {"short", {{"location", 1}}},
                                       {"ctrl", {{"location", 1}}},
                                       {"inline", with_manifest(1, {{"name", "__MSG_n__"}})}}));
  // In the expected order "__MSG__" comes first because an underscore sorts before lower-case
  // letters. Compared in its original spelling it would follow the names that start with a
  // capital.
  const auto list = chromium_profile("chrome", p, "Default", "Default profile");
  // "inline" has no extension folder: its message name resolves to nothing and the id stands in.
  EXPECT_THAT(names(list),
              ElementsAre("__MSG__", "Case Differs", "English via en", "From en_US", "inline", "Nom", "nomatch", "Spaced"));
}

// Plain byte order would put SAME and Zebra ahead of same. Lower-cased, "same" and "SAME" are
// equal and stay in the order of their ids, a4 before a5. The accented name comes last because its
// first UTF-8 byte is above every ASCII letter.
TEST(ChromiumProfile, SortsByLowerCasedNameKeepingTies) {
  Home h;
  const fs::path p = h.path() / "Default";
  write_json(p / "Preferences", prefs({{"a1", with_manifest(1, {{"name", "zoom"}})},
                                       {"a2", with_manifest(1, {{"name", "Zebra"}})},
                                       {"a3", with_manifest(1, {{"name", "\u00c9clair"}})},
                                       {"a4", with_manifest(1, {{"name", "same"}})},
                                       {"a5", with_manifest(1, {{"name", "SAME"}})}}));
  const auto list = chromium_profile("chrome", p, "Default", "Default profile");
  EXPECT_THAT(names(list), ElementsAre("same", "SAME", "Zebra", "zoom", "\u00c9clair"));
}

// Permissions come back sorted and without duplicates, while host patterns are taken out of them.
// A pattern covering every host sets all_sites, wherever it stands: permissions, host_permissions
// or the matches of any content script. A pattern for one host is dropped without setting the
// flag. Values of the wrong type, such as the number 5 or a string in place of an array, count for
// nothing.
TEST(ChromiumAccess, SplitsPermissionsFromAllSites) {
  struct Case {
    Value manifest;
    std::vector<std::string> permissions;
    bool all_sites;
  } cases[] = {
      {{{"permissions", {"tabs", "storage"}}, {"host_permissions", {"http://*/*"}}}, {"storage", "tabs"}, true},
      {{{"permissions", {"<all_urls>", "tabs", "tabs"}}}, {"tabs"}, true},
      {{{"permissions", {"https://example.com/*", "*://*/", 5}}}, {}, true},
      {{{"permissions", {"https://example.com/*"}}}, {}, false},
      {{{"content_scripts", {{{"matches", {"https://a.example/*"}}}, {{"matches", {"*://*/*"}}}}}}, {}, true},
      {{{"content_scripts", {{{"matches", "*://*/*"}}}}}, {}, false},  // not an array: nothing
      {{{"permissions", "tabs"}}, {}, false},
      {Value(), {}, false},
  };
  for (const auto& c : cases) {
    const Access a = access(c.manifest);
    EXPECT_EQ(a.permissions, c.permissions) << c.manifest.dump();
    EXPECT_EQ(a.all_sites, c.all_sites) << c.manifest.dump();
  }
  // The cap is applied to the sorted list: of perm100 to perm134 the first 30 remain, ending at
  // perm129. Starting at 100 keeps the digit count equal, so byte order and number order agree.
  Value many = Value::array();
  for (int i = 0; i < 35; ++i) many.push_back("perm" + std::to_string(100 + i));
  EXPECT_EQ(access({{"permissions", many}}).permissions.size(), 30u);
  EXPECT_EQ(access({{"permissions", many}}).permissions.back(), "perm129");
}

// Some locations decide alone: 4 and 8 are unpacked, 7 and 9 policy, 11 and 12 other, whatever the
// store flag or update address says. At 1 and 6 a boolean true in from_webstore means store.
// Otherwise a known store address does, as the cases at 1, 2 and 3 show, and without one location
// 6 is external and location 1 is other. The text "true" is not a boolean and does not count.
TEST(ChromiumProfile, TellsTheSourceByLocationStoreAndUpdateAddress) {
  const std::string chrome_store = "https://clients2.google.com/service/update2/crx";
  const std::string edge_store = "https://edge.microsoft.com/extensionwebstorebase/v1/crx";
  const std::string opera_store = "https://extension-updates.opera.com/api/omaha/update/";
  struct Case {
    Value from_webstore;
    int location;
    std::string update_url;
    std::string source;
  } cases[] = {
      {true, 1, "", "store"},          {true, 6, "", "store"},          {true, 4, "", "unpacked"},
      {true, 7, "", "policy"},         {true, 11, "", "other"},         {false, 1, "", "other"},
      {false, 1, chrome_store, "store"}, {false, 2, edge_store, "store"}, {false, 3, opera_store, "store"},
      {false, 6, "", "external"},      {false, 6, "https://example.com/update", "external"},
      {false, 8, chrome_store, "unpacked"}, {false, 9, "", "policy"},   {"true", 1, "", "other"},
      {nullptr, 12, chrome_store, "other"},
  };
  Home h;
  const fs::path p = h.path() / "Default";
  Value settings = Value::object();
  // One counter builds both the id and the name, and it advances only at the last use in the loop
  // body. The sorted list then has the order of the table, and list[i] belongs to cases[i].
  int n = 0;
  for (const auto& c : cases) {
    Value manifest = {{"name", "case" + std::to_string(100 + n)}};
    // An empty address in the table means the manifest has no update_url key at all.
    if (!c.update_url.empty()) manifest["update_url"] = c.update_url;
    Value entry = {{"location", c.location}, {"manifest", manifest}};
    // Null in the table means the key is left out, so the last case covers a settings entry that
    // does not mention the store.
    if (!c.from_webstore.is_null()) entry["from_webstore"] = c.from_webstore;
    settings["id" + std::to_string(100 + n++)] = entry;
  }
  write_json(p / "Preferences", prefs(settings));
  const auto list = chromium_profile("chrome", p, "Default", "Default profile");
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].source, cases[i].source) << "case " << i;
  }
}

// Two separate signals can disable an extension: a state of 0, or disable_reasons that are a
// non-empty array or a non-zero number. Either one is enough, so state 1 with reasons 8192 is
// disabled. With neither present the extension counts as enabled.
TEST(ChromiumProfile, TellsEnabledAndDefaultInstall) {
  struct Case {
    Value extra;
    bool enabled;
  } cases[] = {
      {Value::object(), true},
      {{{"state", 0}}, false},
      {{{"state", 1}}, true},
      {{{"state", -1}}, true},  // a negative state says nothing
      {{{"disable_reasons", Value::array()}}, true},
      {{{"disable_reasons", {1}}}, false},
      {{{"disable_reasons", 1}}, false},
      {{{"disable_reasons", 0}}, true},
      {{{"state", 1}, {"disable_reasons", 8192}}, false},
  };
  Home h;
  const fs::path p = h.path() / "Default";
  Value settings = Value::object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Value entry = with_manifest(1, {{"name", "case" + std::to_string(10 + i)}});
    // The keys of the case are laid over a valid entry, so the case differs from the enabled
    // baseline in those keys alone.
    entry.update(cases[i].extra);
    settings["id" + std::to_string(10 + i)] = entry;
  }
  // The "zz" names sort after "case10" and its followers, which puts these two entries at the
  // positions right behind the table. Only a boolean true marks a default install; the number 1
  // does not.
  settings["zdefault"] = {{"location", 1}, {"was_installed_by_default", true}, {"manifest", {{"name", "zz default"}}}};
  settings["znotbool"] = {{"location", 1}, {"was_installed_by_default", 1}, {"manifest", {{"name", "zz not bool"}}}};
  write_json(p / "Preferences", prefs(settings));
  const auto list = chromium_profile("chrome", p, "Default", "Default profile");
  ASSERT_EQ(list.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(list[i].enabled, cases[i].enabled) << cases[i].extra.dump();
  EXPECT_TRUE(list[std::size(cases)].defaultInstall);
  EXPECT_FALSE(list[std::size(cases) + 1].defaultInstall);
  EXPECT_EQ(list[0].signed_, std::nullopt);
}

// A preference file that cannot be used counts as absent: it neither fails the profile nor hides
// the other file.
TEST(ChromiumProfile, SkipsUnreadablePreferenceFiles) {
  Home h;
  const fs::path p = h.path() / "Default";
  write_file(p / "Preferences", "{\"extensions\":");  // cut short
  write_json(p / "Secure Preferences", prefs({{"good", with_manifest(1, {{"name", "Good"}})}}));
  EXPECT_THAT(names(chromium_profile("chrome", p, "Default", "")), ElementsAre("Good"));

  // Over 16 MiB is not read, however valid.
  std::string big = json::compact(prefs({{"big", with_manifest(1, {{"name", "Big"}})}}));
  // Blanks after the opening brace keep the text valid JSON. They are exactly 16 MiB by
  // themselves, so the object around them pushes the file over the limit. Preferences is still cut
  // short, so nothing is left to list.
  big.insert(1, std::string(16u << 20, ' '));
  write_file(p / "Secure Preferences", big);
  EXPECT_THAT(chromium_profile("chrome", p, "Default", ""), IsEmpty());

  // A FIFO in a file's place is never waited on; a link is not followed.
  fs::remove(p / "Secure Preferences");
  // Both names must be free, because neither mkfifo nor create_symlink replaces an existing file.
  fs::remove(p / "Preferences");
  // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((p / "Preferences").c_str(), 0600), 0);
  // The target is a valid settings file, so the empty list below comes from refusing the link and
  // not from bad content.
  write_json(h.path() / "real", prefs({{"linked", with_manifest(1, {{"name", "Linked"}})}}));
  fs::create_symlink(h.path() / "real", p / "Secure Preferences");
  EXPECT_THAT(chromium_profile("chrome", p, "Default", ""), IsEmpty());
}

// ---- Firefox ------------------------------------------------------------------------------------

TEST(FirefoxProfile, ListsExtensionsByTheAddonRules) {
  Home h;
  const fs::path p = h.path() / "abcd.default-release";
  // Starts from an add-on that would be listed and overlays the case's keys. An extra that is not
  // an object leaves that base as it is.
  const auto addon = [](std::string id, Value extra) {
    Value a = {{"id", std::move(id)}, {"type", "extension"}, {"location", "app-profile"}};
    if (extra.is_object()) a.update(extra);
    return a;
  };
  // The first eight entries are dropped for their type, their built-in or system location, or an
  // id that is empty, only a control character, or not a string. The others show precedence:
  // foreignInstall beats a store sourceURI, and "addons.mozilla.org.evil" is not the store host.
  // Signed is true for states 2 and 3, false for 1 and -1, and null when the state is missing or
  // fractional.
  write_json(p / "extensions.json",
             {{"addons",
               {addon("theme@x", {{"type", "theme"}}),
                addon("dict@x", {{"type", "dictionary"}}),
                addon("lang@x", {{"type", "locale"}}),
                addon("builtin@x", {{"location", "app-builtin"}}),
                addon("system@x", {{"location", "app-system-defaults"}}),
                addon("", {}),
                addon("\x01", {}),
                {{"type", "extension"}, {"id", 7}},
                addon("Store@X", {{"defaultLocale", {{"name", "Store One"}}},
                                  {"sourceURI", "https://addons.mozilla.org/firefox/downloads/file/1/x.xpi"},
                                  {"signedState", 2},
                                  {"version", "1.2"},
                                  {"userPermissions",
                                   {{"permissions", {"tabs", "storage", "tabs"}}, {"origins", {"https://*/*"}}}}}),
                addon("temp@x", {{"location", "app-temporary"}, {"defaultLocale", {{"name", "Temp"}}}, {"signedState", 3}}),
                addon("foreign@x", {{"foreignInstall", true},
                                    {"sourceURI", "https://addons.mozilla.org/x"},
                                    {"defaultLocale", {{"name", "Foreign"}}},
                                    {"signedState", 1}}),
                addon("global@x", {{"location", "app-global"}, {"defaultLocale", {{"name", "Global"}}}, {"signedState", -1}}),
                addon("near@x", {{"sourceURI", "https://addons.mozilla.org.evil/x"},
                                 {"defaultLocale", {{"name", "Near Store"}}},
                                 {"signedState", 2.5},
                                 {"active", false},
                                 {"userDisabled", false}}),
                addon("off@x", {{"defaultLocale", {{"name", ""}}}, {"userDisabled", true}})}}});
  const auto list = firefox_profile(p, "abcd.default-release", "default-release");
  // Comparing the whole JSON text also pins the key order and the difference between a null and a
  // false "signed". In "near@x" active is false and in "off@x" userDisabled is true; either alone
  // disables. "off@x" has an empty name and shows its id instead.
  EXPECT_EQ(json::compact(to_json(list)),
            R"([{"browser":"firefox","profile":"abcd.default-release","profileName":"default-release","id":"foreign@x","name":"Foreign","version":"","enabled":true,"source":"external","permissions":[],"allSites":false,"signed":false,"defaultInstall":false},)"
            R"({"browser":"firefox","profile":"abcd.default-release","profileName":"default-release","id":"global@x","name":"Global","version":"","enabled":true,"source":"external","permissions":[],"allSites":false,"signed":false,"defaultInstall":false},)"
            R"({"browser":"firefox","profile":"abcd.default-release","profileName":"default-release","id":"near@x","name":"Near Store","version":"","enabled":false,"source":"other","permissions":[],"allSites":false,"signed":null,"defaultInstall":false},)"
            R"({"browser":"firefox","profile":"abcd.default-release","profileName":"default-release","id":"off@x","name":"off@x","version":"","enabled":false,"source":"other","permissions":[],"allSites":false,"signed":null,"defaultInstall":false},)"
            R"({"browser":"firefox","profile":"abcd.default-release","profileName":"default-release","id":"store@x","name":"Store One","version":"1.2","enabled":true,"source":"store","permissions":["storage","tabs"],"allSites":true,"signed":true,"defaultInstall":false},)"
            R"({"browser":"firefox","profile":"abcd.default-release","profileName":"default-release","id":"temp@x","name":"Temp","version":"","enabled":true,"source":"unpacked","permissions":[],"allSites":false,"signed":true,"defaultInstall":false}])");
}

// ---- the whole inventory ------------------------------------------------------------------------

TEST(AllExtensions, WalksBrowsersProfilesAndFirefoxInOrder) {
  Home h;
  const fs::path chrome = h.config() / "google-chrome";
  // Only "Profile 2" has a name here. The others show the fallbacks: "Default profile" for
  // Default, and the folder name for Profile 10.
  write_json(chrome / "Local State", {{"profile", {{"info_cache", {{"Profile 2", {{"name", "Work"}}}}}}}});
  write_json(chrome / "Default/Preferences", prefs({{"cc", with_manifest(1, {{"name", "C"}})}}));
  write_json(chrome / "Profile 2/Preferences", prefs({{"dd", with_manifest(1, {{"name", "D"}})}}));
  write_json(chrome / "Profile 10/Preferences", prefs({{"ee", with_manifest(1, {{"name", "E"}})}}));
  // Its settings are as valid as the others, so its absence from the result shows that the folder
  // itself is left out.
  write_json(chrome / "System Profile/Preferences", prefs({{"ff", with_manifest(1, {{"name", "F"}})}}));
  // This browser keeps its Preferences directly in its own folder, without a profile level, and is
  // reported as the profile "Default".
  write_json(h.config() / "opera/Preferences", prefs({{"oo", with_manifest(1, {{"name", "O"}})}}));
  write_json(h.config() / "vivaldi/Default/Preferences", prefs({{"vv", with_manifest(1, {{"name", "V"}})}}));
  write_json(h.path() / ".mozilla/firefox/abcd.default-release/extensions.json",
             {{"addons", {{{"id", "fx@x"}, {"type", "extension"}}}}});
  // The profile name is what follows the dot in the folder name, which is empty for "efgh.".
  write_json(h.path() / ".mozilla/firefox/efgh./extensions.json", {{"addons", {{{"id", "fy@x"}, {"type", "extension"}}}}});
  fs::create_directories(h.path() / ".mozilla/firefox/noext");

  std::vector<std::string> rows;
  for (const auto& e : all(h.places())) rows.push_back(e.browser + "|" + e.profile + "|" + e.profileName + "|" + e.name);
  // Sorts just the two Firefox rows at the end. The rows before them stay untouched, so their
  // order is really checked, including Profile 10 ahead of Profile 2.
  std::sort(rows.end() - 2, rows.end());  // Firefox profiles come in listing order
  EXPECT_THAT(rows, ElementsAre("chrome|Default|Default profile|C", "chrome|Profile 10|Profile 10|E",
                                "chrome|Profile 2|Work|D", "vivaldi|Default|Default profile|V",
                                "opera|Default|Default profile|O", "firefox|abcd.default-release|default-release|fx@x",
                                "firefox|efgh.||fy@x"));
  EXPECT_THAT(all(places(nullptr, nullptr)), IsEmpty());
}

TEST(AllExtensions, KeepsAtMostTwoThousand) {
  Home h;
  // Fills one profile with numbered extensions. The first letter of the folder keeps the ids of
  // the two profiles apart, and starting at 10000 keeps ids and names in number order.
  const auto profile = [&](const std::string& dir, int count) {
    Value settings = Value::object();
    for (int i = 0; i < count; ++i) {
      settings[dir.substr(0, 1) + std::to_string(10000 + i)] = with_manifest(1, {{"name", "n" + std::to_string(10000 + i)}});
    }
    write_json(h.config() / "chromium" / dir / "Preferences", prefs(settings));
  };
  profile("Default", 1500);
  profile("Profile 1", 1000);
  const auto list = all(h.places());
  // The cap covers the whole walk: 1500 from Default leave room for 500 of the 1000 in Profile 1,
  // so the last name is n10499.
  ASSERT_EQ(list.size(), kMaxExtensions);
  EXPECT_EQ(list[1499].profile, "Default");
  EXPECT_EQ(list[1500].profile, "Profile 1");
  EXPECT_EQ(list.back().name, "n10499");

  // One profile alone gives its first 2,000 ids.
  profile("Default", 2500);
  const auto one = chromium_profile("chromium", h.config() / "chromium/Default", "Default", "");
  ASSERT_EQ(one.size(), kMaxExtensions);
  // The cap applies within a single profile too: ids from d10000 on, 2000 of them, end at d11999.
  EXPECT_EQ(one.back().id, "d11999");
}

// ---- the stamp ----------------------------------------------------------------------------------

void set_mtime(const fs::path& p, long sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The stamp answers whether the listing may have changed without reading the files. Each step
// changes one property and compares with the stamp taken before it.
TEST(SettingsStamp, ChangesWithSizeOrTimeOfTheWatchedFilesOnly) {
  Home h;
  const fs::path prefs_file = h.config() / "google-chrome/Default/Preferences";
  const fs::path firefox_file = h.path() / ".mozilla/firefox/a.b/extensions.json";
  write_file(prefs_file, "{}");
  write_file(firefox_file, "{}");
  // Fixed times let a later step rewrite a file and put the time back, so that one property can be
  // varied alone.
  set_mtime(prefs_file, 1000, 1);
  set_mtime(firefox_file, 1000, 1);
  // Computed once and reused, so the later steps show that a stamp looks for the files anew each
  // time.
  const Places places = h.places();
  const auto first = settings_stamp(places);
  EXPECT_EQ(settings_stamp(places), first);

  // Not watched: other files, other profiles' names, the browser's own state.
  write_file(h.config() / "google-chrome/Default/History", "x");
  write_file(h.config() / "google-chrome/Local State", "{}");
  write_file(h.config() / "google-chrome/System Profile/Preferences", "{}");
  EXPECT_EQ(settings_stamp(places), first);

  // Same size, same time, other content: the stamp reads metadata only.
  write_file(prefs_file, "[]");
  // "[]" has the two bytes of "{}", and writing it moved the modification time. Without this reset
  // the comparison would fail for the time, not the content.
  set_mtime(prefs_file, 1000, 1);
  EXPECT_EQ(settings_stamp(places), first);

  set_mtime(prefs_file, 1000, 2);  // nanoseconds count
  const auto by_time = settings_stamp(places);
  EXPECT_NE(by_time, first);
  write_file(prefs_file, "{ }");
  // The new text has three bytes instead of two. Restoring the time leaves the size as the one
  // difference.
  set_mtime(prefs_file, 1000, 2);  // size only
  const auto by_size = settings_stamp(places);
  EXPECT_NE(by_size, by_time);
  set_mtime(firefox_file, 2000, 1);
  EXPECT_NE(settings_stamp(places), by_size);

  // A new Secure Preferences counts; so does one that goes away.
  const auto before = settings_stamp(places);
  write_file(h.config() / "google-chrome/Default/Secure Preferences", "{}");
  EXPECT_NE(settings_stamp(places), before);
  fs::remove(h.config() / "google-chrome/Default/Secure Preferences");
  // Removing the file brings back the earlier value exactly, so a stamp depends on the present
  // files alone and not on how often they changed.
  EXPECT_EQ(settings_stamp(places), before);
}

}  // namespace
}  // namespace corvane::extensions
