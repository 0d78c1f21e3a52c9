/*
 * Checks how a suggested download name becomes a path in the target folder: first it is cleaned,
 * then numbered if the name is taken, and refused when no number is left. Each test works in a
 * fresh temporary folder, since the result depends on which files exist there.
 */
#include "main_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::main_window {
namespace {

namespace fs = std::filesystem;

class DownloadTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cv-downloads-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
  std::string target(std::string_view name) {
    auto p = download_target(dir, name);
    return p ? p->lexically_relative(dir).string() : "<refused>";
  }

  fs::path dir;
};

TEST_F(DownloadTarget, CleansNames) {
  const std::string u_umlaut = "\xc3\xbc";
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"report: final.pdf", "report_ final.pdf"},
      {"  ..report..  ", "report"},
      {u_umlaut + "ber.txt", "_ber.txt"},
      {std::string(200, 'a'), std::string(150, 'a')},
      {". . ..  .", "corvane-export"},
      {"", "corvane-export"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"a\tb\nc", "a_b_c"},
      {".bashrc", "bashrc"},
      {std::string("bad\xff") + "byte", "bad_byte"},
      {"\xf0\x9f\x94\x91key", "_key"},  // one character, one underscore
  };
  // For "../../etc/passwd" the slashes become underscores, giving ".._.._etc_passwd", and then the
  // leading dots are trimmed.
  for (const auto& c : cases) EXPECT_EQ(target(c.name), c.expected) << c.name;
  // The 150-character cut counts characters: 149 letters and a 4-byte emoji give 150 characters.
  EXPECT_EQ(target(std::string(149, 'b') + "\xf0\x9f\x94\x91" + "tail"), std::string(149, 'b') + "_");
}

TEST_F(DownloadTarget, NumbersTakenNamesAndNeverReplacesAFile) {
  touch("export.json");
  EXPECT_EQ(target("export.json"), "export (2).json");
  touch("archive.tar.gz");
  // The number goes before the last extension only.
  EXPECT_EQ(target("archive.tar.gz"), "archive.tar (2).gz");
  touch("notes");
  EXPECT_EQ(target("notes"), "notes (2)");
  touch("x (2).txt");
  touch("x.txt");
  touch("x (4).txt");
  EXPECT_EQ(target("x.txt"), "x (3).txt");
  // A dangling symbolic link is a taken name too.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");
  EXPECT_EQ(target("link.txt"), "link (2).txt");

  touch("full.bin");
  // With the plain name and the numbers 2 to 999 taken, the search gives up instead of trying
  // 1000.
  for (int n = 2; n <= 999; ++n) touch("full (" + std::to_string(n) + ").bin");
  EXPECT_EQ(target("full.bin"), "<refused>");
}

}  // namespace
}  // namespace corvane::main_window
