/*
 * Checks on real folders how stale temporary files are recognised by name and swept, and how a
 * file is set aside under a new name. The name table fixes the form that is_temp_name accepts; an
 * inotify watch then ties that form to the name files::write_private really creates, and the sweep
 * test shows which entries remove_stale_temp_files deletes. The fixture gives each of its tests a
 * fresh folder in dir_ and deletes it afterwards, so they share no state.
 */
#include "settings/data_files.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"

namespace corvane::data_files {
namespace {

namespace fs = std::filesystem;

// Twenty-four lower-case hex digits, the length the name table accepts: substr(1) leaves 23 and an
// added 8 makes 25, and both are expected to fail.
constexpr std::string_view kHex = "0123456789abcdef01234567";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-data-XXXXXX").string();
    // mkdtemp overwrites the six X in the buffer it is given, so tmpl has to be a writable string
    // ending in them; dir_ copies the finished path before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(TempNames, OnlyTheFormOfPrivateWrites) {
  const std::string hex(kHex);
  struct Case {
    std::string name;
    bool temp;
  };
  for (const auto& c : std::vector<Case>{
           {".settings.json." + hex + ".tmp", true},
           {".session.json." + hex + ".tmp", true},
           {".x." + hex + ".tmp", true},
           {"..hidden." + hex + ".tmp", true},  // the temporary file of a target named ".hidden"
           {".." + hex + ".tmp", false},        // no target name
           {"settings.json." + hex + ".tmp", false},
           {".settings.json." + hex.substr(1) + ".tmp", false},
           {".settings.json." + hex + "8.tmp", false},
           {".settings.json.0123456789ABCDEF01234567.tmp", false},
           {".settings.json.0123456789abcdeg01234567.tmp", false},
           {".settings.json-" + hex + ".tmp", false},
           {".settings.json." + hex + ".TMP", false},
           {".settings.json." + hex + ".tmp~", false},
           {".settings.json." + hex + ".tmp.bak", false},
           {".settings.json", false},
           {"settings.json", false},
           {"", false},
       }) {
    EXPECT_EQ(is_temp_name(c.name), c.temp) << c.name;
  }
}

// The name that files::write_private really gives its temporary file, seen as the folder sees it.
TEST_F(DataFolder, PrivateWritesUseTheNameThatIsSwept) {
  // The watch must exist before the write, since inotify reports nothing that happened earlier.
  // IN_NONBLOCK makes the read fail at once, instead of hanging the test, when no event is queued.
  fd::Owned watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_CREATE), 0);
  ASSERT_FALSE(files::write_private(dir_ / "settings.json", "{}"));
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(watch.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  // Just the first event is looked at: it names the first entry created in the folder, which has
  // to be the temporary file. A later rename to settings.json would come as a move, which
  // IN_CREATE does not report.
  const auto* event = reinterpret_cast<const inotify_event*>(buf);
  ASSERT_GT(event->len, 0u);
  const std::string created = event->name;
  EXPECT_TRUE(is_temp_name(created)) << created;
  EXPECT_TRUE(created.starts_with(".settings.json.")) << created;
}

TEST_F(DataFolder, StaleTempFilesGoAndNothingElse) {
  const std::string hex(kHex);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "keep";
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "unlock");

  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  auto file = [](std::string_view text) { return [text](const fs::path& p) { std::ofstream(p) << text; }; };
  const std::vector<Entry> entries = {
      {".settings.json." + hex + ".tmp", file("{\"half"), true},
      {".session.json.ffffffffffffffffffffffff.tmp", file(""), true},
      {"settings.json", file("{}"), false},
      {"session.json.unreadable-1700000000", file("x"), false},
      {".settings.json." + hex + ".tmp.bak", file("x"), false},
      // Only regular files: a link stays (its target untouched), and so do a folder and a FIFO.
      {".link.json." + hex + ".tmp", [&](const fs::path& p) { fs::create_symlink(outside / "precious", p); }, false},
      {".dir.json." + hex + ".tmp", [](const fs::path& p) { fs::create_directory(p); }, false},
      {".fifo.json." + hex + ".tmp", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      // Not in this folder.
      {"unlock/.x." + hex + ".tmp", file("x"), false},
  };
  for (const auto& e : entries) e.make(data / e.name);

  EXPECT_EQ(remove_stale_temp_files(data), 2u);
  for (const auto& e : entries) {
    // symlink_status looks at the link itself; plain exists would follow it and answer for the
    // target.
    EXPECT_EQ(fs::exists(fs::symlink_status(data / e.name)), !e.removed) << e.name;
  }
  EXPECT_TRUE(fs::is_symlink(data / (".link.json." + hex + ".tmp")));
  EXPECT_EQ(read_text(outside / "precious"), "keep");

  // The file in unlock still counts here, so the first call left it because it does not descend,
  // not because of its name.
  EXPECT_EQ(remove_stale_temp_files(data / "unlock"), 1u);
  EXPECT_EQ(remove_stale_temp_files(dir_ / "missing"), 0u);
  EXPECT_EQ(remove_stale_temp_files(data / "settings.json"), 0u);  // not a folder
}

TEST_F(DataFolder, SetAsideNeverReplacesAnything) {
  const fs::path file = dir_ / "settings.json";
  std::ofstream(file) << "mine";
  std::error_code ec;
  auto aside = set_aside(file, 1700000000, ec);
  ASSERT_TRUE(aside) << ec.message();
  EXPECT_EQ(*aside, dir_ / "settings.json.unreadable-1700000000");
  EXPECT_EQ(read_text(*aside), "mine");
  EXPECT_FALSE(fs::exists(file));

  // Gone: nothing to protect.
  EXPECT_FALSE(set_aside(file, 1700000001, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // The name is taken: both files stay as they are.
  std::ofstream(file) << "second";
  // The same time gives the same aside name as the first call, so this one collides with the file
  // already there.
  EXPECT_FALSE(set_aside(file, 1700000000, ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(read_text(file), "second");
  EXPECT_EQ(read_text(*aside), "mine");
}

}  // namespace
}  // namespace corvane::data_files
