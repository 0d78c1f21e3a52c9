#include "watch/sticky.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "base/json.h"

namespace corvane::sticky {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::string kCard = "4111 1111 1111 1111";
const std::string kToken = "ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5");  // 36 after the prefix

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A home folder of its own, with no user-dirs.dirs unless a test writes one.
class Home {
 public:
  Home() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / ".config").c_str(), 1);
  }
  ~Home() {
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  const fs::path& path() const { return tmp_.path(); }
  fs::path desktop() const { return tmp_.path() / "Desktop"; }
  fs::path stickies() const { return tmp_.path() / "Library/Containers/com.apple.Stickies/Data/Library/Stickies"; }
  StickyReport scan(const std::vector<std::string>& processes = {}) const {
    return sticky::scan(tmp_.path().string(), processes);
  }

 private:
  TempDir tmp_;
  std::optional<std::string> old_config_;
};

std::string compact(const NoteFinding& f) { return json::compact(f.to_json()); }

// ---- what a line gives ------------------------------------------------------------------------------

TEST(NoteLines, EachLineGivesTheFirstCheckThatTakesIt) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;  // "<line> <kind> <preview> | <context>"
  };
  const Case cases[] = {
      {"wifi MyNet2024pass", {"1 note_password MyNe\u2026 (13 characters) | wifi MyNe\u2026 (13 characters)"}},
      {"intro\npassword\n  MyNet2024pass  \n",
       // The value stands on the next line; that line is itself nothing.
       {"3 note_password MyNe\u2026 (13 characters) | password \u2192 MyNe\u2026 (13 characters)"}},
      {"password\nMy Net2024pass", {}},  // a next line with a space is no value
      {"password: Hunter2024x",
       {"1 password_assignment Hu\u2026 (11 characters) | password: Hu\u2026 (11 characters)"}},
      // Too short for the settings-file rule, but "=" and ":" cut the line for the written-password check.
      {"pwd=abc123", {"1 note_password ab\u2026 (6 characters) | pwd=ab\u2026 (6 characters)"}},
      {"pin:q1w2e3r", {"1 note_password q1\u2026 (7 characters) | pin:q1\u2026 (7 characters)"}},
      {"card " + kCard, {"1 card_number \u2022\u2022\u2022\u2022 1111 | "}},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", {"1 private_key private key | "}},
      {"token " + kToken, {"1 github_token ghp_\u2026 (40 characters) | token ghp_\u2026 (40 characters)"}},
      {"lumber ochre velvet trophy quiver garnet lobster pigeon fabric mantle sprout walnut",
       {"1 recovery_phrase 12 words | "}},
      // No label word: a password-looking word alone is nothing.
      {"MyNet2024pass", {}},
      // A placeholder is no value.
      {"password: changeme", {}},
      {"wifi xxxx1234", {}},
      // The same line twice in a file: two findings, the line number differs.
      {"wifi MyNet2024pass\nwifi MyNet2024pass",
       {"1 note_password MyNe\u2026 (13 characters) | wifi MyNe\u2026 (13 characters)",
        "2 note_password MyNe\u2026 (13 characters) | wifi MyNe\u2026 (13 characters)"}},
      {"\r\n\r\nwifi MyNet2024pass\r\n", {"3 note_password MyNe\u2026 (13 characters) | wifi MyNe\u2026 (13 characters)"}},
      // A line longer than 2,048 bytes is passed over.
      {"wifi MyNet2024pass " + std::string(2100, 'a'), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const NoteFinding& f : text_findings(c.text, kDesktopNote, "n.txt")) {
      got.push_back(std::to_string(f.line) + " " + f.kind + " " + f.preview + " | " + f.context);
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(NoteLines, LabelsByKind) {
  const auto label = [](const std::string& text) { return text_findings(text, kStickies, "Stickies").at(0).label; };
  EXPECT_EQ(label("card " + kCard), "Payment card number");
  EXPECT_EQ(label("wifi MyNet2024pass"), "Password written in a note");
  EXPECT_EQ(label("lumber ochre velvet trophy quiver garnet lobster pigeon fabric mantle sprout walnut"),
            "Wallet recovery phrase");
  EXPECT_EQ(label("token " + kToken), "GitHub token");
}

TEST(NoteLines, AFileStopsAtThirtyFindings) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "card " + kCard + "\n";
  const auto found = text_findings(text, kDesktopNote, "n.txt");
  ASSERT_EQ(found.size(), kMaxFindings);
  EXPECT_EQ(found.back().line, 30u);
}

// ---- the context shown for a finding ---------------------------------------------------------------

TEST(NoteContext, NeverShowsASecretOfTheLine) {
  struct Case {
    std::string what;
    std::string line;
    std::vector<std::string> hidden;  // texts the context must not show
  };
  const Case cases[] = {
      {"a token beside a written password", "wifi MyNet2024pass token " + kToken, {"MyNet2024pass", kToken.substr(4)}},
      {"a card beside a token", "token " + kToken + " card " + kCard, {kToken.substr(4), "4111 1111"}},
      {"two written passwords", "wifi MyNet2024pass guest Gu3stNet99", {"MyNet2024pass", "Gu3stNet99"}},
      {"a password cut at a dash", "login: Tr0ub4dor-St4ple99", {"Tr0ub4dor", "St4ple99"}},
      {"a database password beside a token",
       "token " + kToken + " db postgres://app:Sup3rS3cret@db.local/x", {kToken.substr(4), "Sup3rS3cret"}},
  };
  for (const Case& c : cases) {
    const auto found = text_findings(c.line, kDesktopNote, "n.txt");
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_FALSE(found[0].context.empty()) << c.what;
    for (const std::string& h : c.hidden) EXPECT_THAT(found[0].context, Not(HasSubstr(h))) << c.what;
  }
}

TEST(NoteContext, ALongLabelLineIsCutBeforeTheNextLinesPreview) {
  const std::string label = "my home router password written down for the holidays in case anyone asks me again";
  const auto found = text_findings(label + "\nMyNet2024pass", kDesktopNote, "n.txt");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 2u);
  EXPECT_EQ(found[0].context,
            "my home router password written down for the holidays i\u2026 \u2192 MyNe\u2026 (13 characters)");
}

TEST(NoteContext, ReplacesFoldsWhiteSpaceAndCuts) {
  struct Case {
    std::string line, value, replacement, expected;
  };
  const Case cases[] = {
      {"  my   key\tis  KEY and KEY  ", "KEY", "[k]", "my key is [k] and [k]"},
      {"nothing to hide here", "", "", "nothing to hide here"},
      {std::string(80, 'a'), "", "", std::string(80, 'a')},
      {std::string(81, 'a'), "", "", std::string(79, 'a') + "\u2026"},
      {std::string(70, 'b') + " " + std::string(20, 'c'), "", "", std::string(70, 'b') + " " + std::string(8, 'c') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(context_of(c.line, c.value, c.replacement), c.expected) << c.line;
  // Characters are counted, not bytes.
  std::string accented;
  for (int i = 0; i < 80; ++i) accented += "\u00e9";
  EXPECT_EQ(context_of(accented, "", ""), accented);
}

TEST(LooksSecret, WantsALetterAndADigitOrSymbol) {
  struct Case {
    std::string value;
    bool expected;
  };
  const Case cases[] = {
      {"abc123", true},          {"abcdef", false},       {"123456", false},  {"abc12", false},
      {"p\u00e4ss!w", true},     {"\u00e9t\u00e9-\u00e9t\u00e9", true},
      {std::string(64, 'a') + "", false},  {std::string(63, 'a') + "1", true}, {std::string(64, 'a') + "1", false},
      {"http://x1", false},      {"me@host1", false},
      // Past the first test, a strong password still counts.
      {"Aa1!" + std::string(60, 'b') + "@", false},  {"Abcdef1!@x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_secret(c.value), c.expected) << c.value;
}

// ---- text from files --------------------------------------------------------------------------------

TEST(NoteText, RtfKeepsTheTextAndSkipsTables) {
  struct Case {
    std::string rtf, expected;
  };
  const Case cases[] = {
      {R"({\rtf1\ansi{\fonttbl\f0\fswiss Helvetica-Secret99;}{\colortbl;\red255\green0\blue0;}\f0 Hello\par World})",
       "Hello\nWorld"},
      {R"({\rtf1{\*\expandedcolortbl;;}{\info{\title Pa55word!}}A\line B})", "A\nB"},
      {R"({\rtf1 caf\'e9 \{x\} back\\slash})", "caf\u00e9 {x} back\\slash"},
      {R"({\rtf1 \pard\fs24 plain\b0  bold})", "plain bold"},
      {R"({\rtf1 minus\li-120 x})", "minusx"},
      {R"({\rtf1{\stylesheet{\s1 inner {\b nested} Secret1!}}after})", "after"},
      // A line ended with "\" before the break, as common writers do.
      {"{\\rtf1 password\\\nHunter2024x\\\r\nend}", "password\nHunter2024x\r\nend"},
      {R"({\rtf1 \u8364? euro})", "? euro"},
      {R"({\rtf1 bad\'zz})", "bad\\'zz"},
      {"{\\rtf1 unclosed {\\fonttbl ", "unclosed "},
      {"}}}text", "text"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rtf_text(c.rtf), c.expected) << c.rtf;
}

TEST(NoteText, PrintableRunsOfABinaryFile) {
  struct Case {
    std::string bytes, expected;
  };
  const Case cases[] = {
      {std::string("\x01\x02" "abcd\x00" "xy\x00" "  efgh  \x7f", 19), "abcd\n  efgh  \n"},
      {"line one\nline two", "line one\nline two"},
      {std::string("ab\xff" "cdef", 7), "cdef"},
      {"\xc2\x85" "tail", "tail"},
      {"abc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_runs(c.bytes), c.expected);
  EXPECT_EQ(note_text("caf\xe9", "TXT"), "caf\uFFFD");
  EXPECT_EQ(note_text(R"({\rtf1 a\par b})", "Rtf"), "a\nb");
  EXPECT_EQ(note_text(std::string("\x01zzzz", 5), ""), "zzzz");
}

// ---- the scan over a home folder -------------------------------------------------------------------

TEST(NotesScan, ReportsADesktopNoteWithItsCapitalExtension) {
  Home home;
  write(home.desktop() / "notes.TXT", "shopping\nwifi MyNet2024pass\n");
  const StickyReport r = home.scan();
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(compact(r.findings[0]),
            R"({"source":"Desktop note","location":"notes.TXT","kind":"note_password",)"
            R"j("label":"Password written in a note","preview":"MyNe… (13 characters)","line":2,)j"
            R"j("context":"wifi MyNe… (13 characters)"})j");
  EXPECT_EQ(json::compact(r.to_json()),
            R"({"findings":[)" + compact(r.findings[0]) +
                R"(],"appRunning":false,"sharing":false,"sharingReasons":[],"exposed":false,"sourcesChecked":1})");
  EXPECT_EQ(json::compact(r.findings[0].to_value()),
            R"j({"context":"wifi MyNe… (13 characters)","kind":"note_password","label":"Password written in a note",)j"
            R"j("line":2,"location":"notes.TXT","preview":"MyNe… (13 characters)","source":"Desktop note"})j");
}

TEST(NotesScan, ListsOnlyNoteFilesItMayRead) {
  Home home;
  write(home.desktop() / "big.txt", "wifi MyNet2024pass\n" + std::string(600 * 1024, 'x'));
  write(home.desktop() / "edge.md", std::string(524'288 - 19, '\n') + "wifi MyNet2024pass\n");
  write(home.desktop() / "photo.png", "wifi MyNet2024pass");
  write(home.desktop() / "noext", "wifi MyNet2024pass");
  write(home.path() / "outside.txt", "wifi MyNet2024pass");
  fs::create_symlink(home.path() / "outside.txt", home.desktop() / "link.txt");
  fs::create_directories(home.desktop() / "folder.txt");
  ASSERT_EQ(::mkfifo((home.desktop() / "pipe.txt").c_str(), 0600), 0);

  const auto start = std::chrono::steady_clock::now();
  const std::vector<Store> s = stores(home.path());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].source, kDesktopNote);
  EXPECT_THAT(s[0].files, ElementsAre(home.desktop() / "edge.md"));
  const StickyReport r = home.scan();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the FIFO was waited on";
  EXPECT_EQ(r.sourcesChecked, 1u);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].location, "edge.md");
}

TEST(NotesScan, CountsALargeDatabaseWithoutReadingIt) {
  Home home;
  write(home.path() / "Library/StickiesDatabase", "card " + kCard + "\n" + std::string(9 << 20, 'x'));
  const StickyReport r = home.scan();
  EXPECT_EQ(r.sourcesChecked, 1u);
  EXPECT_THAT(r.findings, IsEmpty());

  write(home.path() / "Library/StickiesDatabase", std::string("\x00\x01", 2) + "card " + kCard + "\x02rest");
  const StickyReport small = home.scan();
  ASSERT_EQ(small.findings.size(), 1u);
  EXPECT_EQ(small.findings[0].source, kStickies);
  EXPECT_EQ(small.findings[0].location, kStickies);
  EXPECT_EQ(small.findings[0].kind, "card_number");
}

TEST(NotesScan, StopsReadingOnceThirtyAreFound) {
  Home home;
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "wifi MyNet" + std::to_string(1000 + i) + "pass\n";
  write(home.path() / "Library/StickiesDatabase", forty);
  write(home.desktop() / "later.txt", "card " + kCard + "\n");
  const StickyReport r = home.scan();
  EXPECT_EQ(r.findings.size(), 30u);
  EXPECT_EQ(r.sourcesChecked, 1u);  // the Desktop file was never visited
  for (const NoteFinding& f : r.findings) EXPECT_EQ(f.source, kStickies);
}

TEST(NotesScan, KeepsFindingsApartByWhereTheyLie) {
  Home home;
  write(home.desktop() / "a.txt", "wifi MyNet2024pass\n");
  write(home.desktop() / "b.txt", "wifi MyNet2024pass\n");
  // Two sticky notes with the same secret on the same line are one finding.
  write(home.stickies() / "1.rtfd" / "TXT.rtf", R"({\rtf1 card )" + kCard + "}");
  write(home.stickies() / "2.rtfd" / "TXT.rtf", R"({\rtf1 card )" + kCard + "}");
  fs::create_directories(home.stickies() / "3.RTFD");  // the extension is compared exactly
  const StickyReport r = home.scan();
  std::vector<std::string> where;
  for (const NoteFinding& f : r.findings) where.push_back(f.source + "/" + f.location + "/" + f.kind);
  std::sort(where.begin(), where.end());
  EXPECT_THAT(where, ElementsAre("Desktop note/a.txt/note_password", "Desktop note/b.txt/note_password",
                                 "Stickies/Stickies/card_number"));
  EXPECT_EQ(r.sourcesChecked, 4u);
}

TEST(NotesScan, IgnoresWordsInsideAnRtfFontTable) {
  Home home;
  write(home.desktop() / "note.rtf",
        "{\\rtf1\\ansi{\\fonttbl\\f0\\fnil password Hunter2024x;}\n{\\colortbl;\\red0\\green0\\blue0;}\n"
        "\\f0 My card\\par " + kCard + "\\par}");
  const StickyReport r = home.scan();
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].kind, "card_number");
  EXPECT_EQ(r.findings[0].line, 4u);
}

TEST(NotesScan, TakesTheDesktopThatUserDirsNames) {
  Home home;
  write(home.path() / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  write(home.path() / "Bureau/n.txt", "wifi MyNet2024pass\n");
  write(home.desktop() / "old.txt", "wifi MyNet2024pass\n");
  const StickyReport r = home.scan();
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].location, "n.txt");
}

TEST(NotesScan, ExposedOnlyWithSharingAndFindings) {
  struct Case {
    bool note;
    std::vector<std::string> processes;
    bool sharing, app, exposed;
  };
  const Case cases[] = {
      {true, {"bash", "obs"}, true, false, true},
      {false, {"obs"}, true, false, false},
      {true, {"bash"}, false, false, false},
      {true, {"GEDIT.exe"}, false, true, false},
      {true, {"com.vixalien.sticky", "simplescreenrecorder"}, true, true, true},
      {true, {"gedit2", "obs-studio"}, false, false, false},
  };
  for (const Case& c : cases) {
    Home home;
    if (c.note) write(home.desktop() / "n.txt", "card " + kCard + "\n");
    const StickyReport r = home.scan(c.processes);
    EXPECT_EQ(r.sharing, c.sharing);
    EXPECT_EQ(r.appRunning, c.app);
    EXPECT_EQ(r.exposed, c.exposed);
  }
  Home home;
  EXPECT_THAT(home.scan({"obs"}).sharingReasons, ElementsAre("OBS Studio (obs)"));
}

TEST(NotesScan, AMissingOrRelativeHomeEndsAtOnce) {
  Home home;
  write(home.desktop() / "n.txt", "card " + kCard + "\n");
  for (const std::optional<std::string>& h : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>("relative/home")}) {
    const StickyReport r = scan(h, {"obs"});
    EXPECT_THAT(r.findings, IsEmpty());
    EXPECT_EQ(r.sourcesChecked, 0u);
    EXPECT_TRUE(r.sharing);  // the screen state is still filled in
    EXPECT_FALSE(r.exposed);
  }
}

}  // namespace
}  // namespace corvane::sticky
