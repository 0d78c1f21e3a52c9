/*
 * Builds small drives from real files in temporary folders, runs the drive check on them and
 * compares its findings and file count. The check judges entries by name and place, looks into
 * first-level folders only, and stops at fixed limits. The last tests cover the listing of volumes
 * under the mount roots and the text helper that makes direction marks visible.
 */
#include "watch/usb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "base/text.h"

namespace corvane::usb {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// The right-to-left override: text after it is displayed backwards, so "photo", this mark and
// "gpj.exe" look like "photoexe.jpg".
constexpr std::string_view kRlo = "\u202E";

class Drive : public ::testing::Test {
 protected:
  // The content is always the same single letter, so a finding can only come from the name or the
  // place. Missing parent folders are created on the way.
  void file(const std::string& name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void folder(const std::string& name) { fs::create_directories(dir.path() / name); }
  UsbReport check() { return usb::check(dir.path(), "LABEL"); }
  test_support::TempDir dir{"cv-usb"};
};

TEST_F(Drive, EachRuleGivesItsReasonWhereItApplies) {
  struct Case {
    std::string path;
    std::string why;  // empty: no finding
  };
  const std::string autorun = "An autorun file: it tries to start a program as soon as the drive is opened.";
  const std::string marks = "The name contains hidden characters that disguise its real type.";
  const std::string shortcut = "A shortcut on the drive: USB worms hide the real files and leave shortcuts that run malware.";
  const std::string hidden = "A hidden program: normal drives don't hide programs.";
  // Names are compared without regard to case. Autorun files and shortcuts count only at the top
  // of the drive, while disguised names and hidden programs count in a first-level folder too.
  // With a mark at its end, "autorun.inf" is no longer that name and gets the reason for marks
  // instead.
  const std::vector<Case> cases = {
      {"AUTORUN.INF", autorun},
      {"Sub/autorun.inf", ""},
      {"photo" + std::string(kRlo) + "gpj.exe", marks},
      {"Sub/a" + std::string(kRlo) + "fdp.scr", marks},
      {"autorun.inf" + std::string("\u200E"), marks},
      {"notes\u061Ctxt", ""},  // the Arabic letter mark is not among the marks a drive is checked for
      {"invoice.pdf.exe", "Named like a .pdf file but it is a program (.exe)."},
      {"invoice.PDF.EXE", "Named like a .pdf file but it is a program (.exe)."},
      {"Docs/report.docx.js", "Named like a .docx file but it is a program (.js)."},
      {"pdf.exe", ""},
      {"a.exe.pdf", ""},
      {"notes.txt.lnk", shortcut},
      {"Sub/notes.lnk", ""},
      {".hidden.exe", hidden},
      {"Sub/.hidden.BAT", hidden},
      {".hidden.txt", ""},
      {"trailing.", ""},
      {"plain", ""},
  };
  for (const Case& c : cases) {
    // A drive of its own for each case, so the file count must be exactly 1 and no finding can
    // come from another case.
    test_support::TempDir one("cv-usb-one");
    const fs::path p = one.path() / c.path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    const UsbReport r = usb::check(one.path(), "L");
    EXPECT_EQ(r.filesChecked, 1u) << c.path;
    if (c.why.empty()) {
      EXPECT_THAT(r.findings, IsEmpty()) << c.path;
    } else {
      // The finding holds the path relative to the drive in its original case, even where the
      // reason quotes the ending in small letters.
      EXPECT_THAT(r.findings, ElementsAre(UsbFinding{c.path, c.why})) << c.path;
    }
  }
}

TEST_F(Drive, OnlyFirstLevelFoldersThatAreNotHiddenOrSystemAreEntered) {
  file("Docs/report.pdf.exe");
  // Two levels down, so it is neither reported nor counted.
  file("Docs/Deeper/second.pdf.exe");
  file(".Trashes/x.pdf.exe");
  // Written in two cases to show that the system folder is recognised in either.
  file("SYSTEM VOLUME INFORMATION/x.pdf.exe");
  file("System Volume Information/y.pdf.exe");
  const UsbReport r = check();
  EXPECT_THAT(r.findings, ElementsAre(UsbFinding{"Docs/report.pdf.exe", "Named like a .pdf file but it is a program (.exe)."}));
  // Files in skipped folders are left out of the count as well: one of five remains.
  EXPECT_EQ(r.filesChecked, 1u);
  EXPECT_EQ(r.label, "LABEL");
  EXPECT_EQ(r.drive, dir.path().string());
}

TEST_F(Drive, LinksAndOtherEntriesCountAsFilesAndAreNeverFollowed) {
  // Following this link would lead the check through the whole file system.
  fs::create_directory_symlink("/", dir.path() / "root-link");
  fs::create_symlink("/nonexistent", dir.path() / "autorun.inf");
  // Opening a pipe for reading waits for a writer, so a check that opened its entries would hang
  // here.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.pdf.exe").c_str(), 0600), 0);
  const UsbReport r = check();
  EXPECT_EQ(r.filesChecked, 3u);
  // A folder lists its entries in no fixed order, so the findings are compared without order.
  EXPECT_THAT(r.findings, UnorderedElementsAre(
                              UsbFinding{"autorun.inf", "An autorun file: it tries to start a program as soon as the drive is opened."},
                              UsbFinding{"pipe.pdf.exe", "Named like a .pdf file but it is a program (.exe)."}));
}

TEST_F(Drive, FindingsAndFilesAreCapped) {
  for (int i = 0; i < 25; ++i) file("bad" + std::to_string(i) + ".pdf.exe");
  for (int i = 0; i < 5; ++i) file("fine" + std::to_string(i) + ".txt");
  UsbReport r = check();
  EXPECT_EQ(r.findings.size(), kMaxFindings);
  // Reaching the limit on findings does not end the count: all 25 bad and 5 fine files are in it.
  EXPECT_EQ(r.filesChecked, 30u);

  // Together with the 30 files above this makes 2130, more than the limit on files.
  for (int i = 0; i < 2100; ++i) file("Many/f" + std::to_string(i));
  r = check();
  EXPECT_EQ(r.filesChecked, kMaxFiles);
}

TEST_F(Drive, AnEmptyOrMissingDriveHasNoFiles) {
  EXPECT_EQ(check().to_json().dump(),
            R"({"drive":")" + dir.path().string() + R"(","filesChecked":0,"findings":[],"label":"LABEL"})");
  // A drive can be unplugged before its check; that gives an empty report and no exception.
  const UsbReport gone = usb::check(dir.path() / "gone", "");
  EXPECT_EQ(gone.filesChecked, 0u);
  EXPECT_THAT(gone.findings, IsEmpty());
}

TEST_F(Drive, VolumesAreTheFoldersOfEachRootInRootOrder) {
  folder("media/USB1");
  folder("run/STICK");
  file("media/notes.txt");
  fs::create_directory_symlink("/", dir.path() / "media/Startup");
  // The plain file and the link to a folder are not volumes, and a root that does not exist is
  // passed over. The folder name becomes the label.
  const std::vector<Volume> got = platform::drives({dir.path() / "media", dir.path() / "missing", dir.path() / "run"});
  EXPECT_THAT(got, ElementsAre(Volume{dir.path() / "media/USB1", "USB1"}, Volume{dir.path() / "run/STICK", "STICK"}));
}

TEST(DirectionMarks, AreShownInsteadOfObeyed) {
  EXPECT_EQ(text::visible_direction_marks("a\u202Efdp.exe \u2066b\u200E"), "a[U+202E]fdp.exe [U+2066]b[U+200E]");
  // Other characters beyond ASCII are left as they are.
  EXPECT_EQ(text::visible_direction_marks("plain \u00e9"), "plain \u00e9");
}

}  // namespace
}  // namespace corvane::usb
