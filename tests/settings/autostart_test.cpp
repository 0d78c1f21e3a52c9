/*
 * Switches start-at-login on and off through platform::set and checks the files it leaves on disk.
 * Switching on writes a launch agent and a desktop entry for the same executable, and switching
 * off removes both. The fixture gives each of its tests a new temporary home, passed in as an
 * argument, so the real home folder stays out of it. Exact text comparisons are backed by
 * independent readers, python3's plistlib and GLib, which must recover the original path. The
 * refusals checked here all carry the error "autostart_unavailable".
 */
#include "settings/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <glib.h>

#include "platform/launch_agent.h"

namespace corvane::autostart {
namespace {

namespace fs = std::filesystem;
namespace la = corvane::platform::launch_agent;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command and gives its standard output.
std::string run(const std::string& command) {
  // The exit status is dropped and a failed popen gives an empty string, so a broken command shows
  // up only when the caller compares the text.
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string rather than a temporary or a constant.
    std::string tmpl = (fs::temp_directory_path() / "corvane-home-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path plist() const { return la::plist_path(home_); }
  fs::path entry() const { return la::desktop_entry_path(home_); }
  fs::path home_;
};

TEST_F(AutostartTest, LaunchAgentTextExactlyAndAcceptedByPlistlib) {
  // The path already contains a literal "&amp;". Escaping must treat it as plain characters and
  // give "&amp;amp;"; leaving it alone would make a reader return "&" instead.
  const std::string exe = "/opt/a&b<c>/&amp;/corvane";
  ASSERT_TRUE(platform::set(true, home_.string(), exe));
  EXPECT_EQ(plist(), home_ / "Library/LaunchAgents/com.tarnwick.corvane.plist");
  EXPECT_EQ(read_text(plist()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.tarnwick.corvane</string>\n"
            "  <key>ProgramArguments</key><array><string>/opt/a&amp;b&lt;c&gt;/&amp;amp;/corvane</string>"
            "<string>--hidden</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
  // A real property-list reader gives back the original path.
  const std::string parsed = run(
      "python3 -c 'import plistlib,sys,json; d=plistlib.load(open(sys.argv[1],\"rb\")); print(json.dumps(d, "
      "sort_keys=True))' '" + plist().string() + "'");
  EXPECT_EQ(parsed,
            "{\"Label\": \"com.tarnwick.corvane\", \"ProcessType\": \"Interactive\", \"ProgramArguments\": "
            "[\"/opt/a&b<c>/&amp;/corvane\", \"--hidden\"], \"RunAtLoad\": true}\n");
}

TEST_F(AutostartTest, DesktopEntryComesAndGoesWithTheLaunchAgent) {
  // As a path this holds a space, $, a backquote, one backslash and %, each of which has a special
  // meaning in an Exec line.
  const std::string exe = "/opt/my apps/$x`y\\z%/corvane";
  EXPECT_TRUE(platform::set(false, home_.string(), exe));  // nothing there: still success
  ASSERT_TRUE(platform::set(true, home_.string(), exe));
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_EQ(entry(), home_ / ".config/autostart/com.tarnwick.corvane.desktop");
  const std::string text = read_text(entry());
  // Two layers of escaping add up here. Quoting puts a backslash before $, the backquote and the
  // backslash, then the key-file format doubles every backslash. So $ is stored with two
  // backslashes before it, the single backslash is stored as four, and % becomes %%. The C++
  // literal doubles them once more.
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Corvane\n"
            "Exec=\"/opt/my apps/\\\\$x\\\\`y\\\\\\\\z%%/corvane\" --hidden\nTerminal=false\n");
  // GLib's key-file and shell-word rules give back the program and its argument.
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, entry().c_str(), G_KEY_FILE_NONE, nullptr));
  // Reading the value as a string removes the key-file layer, so four backslashes become two; the
  // quoting layer is still in place.
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  ASSERT_NE(exec, nullptr);
  std::string line(exec);
  g_free(exec);
  g_key_file_free(kf);
  // Neither GLib call undoes %%, so it is folded here. After one % is erased, ++at steps over the
  // one that stays, which keeps "%%%%" from shrinking to a single %.
  for (std::size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr));
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::string(argv[0]), exe);
  EXPECT_EQ(std::string(argv[1]), "--hidden");
  g_strfreev(argv);

  ASSERT_TRUE(platform::set(false, home_.string(), exe));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(entry()));
}

// The autostart entry follows XDG_CONFIG_HOME when it names a folder, as desktop sessions read it.
TEST_F(AutostartTest, DesktopEntryGoesWhereXdgConfigHomeSays) {
  const fs::path custom = home_ / "elsewhere" / "cfg";
  struct Case {
    std::optional<std::string> xdg_config_home;
    fs::path entry;
  };
  // Only the absolute path moves the entry. Unset, empty and relative values all fall back to
  // .config under the home folder.
  for (const auto& c : std::vector<Case>{
           {custom.string(), custom / "autostart/com.tarnwick.corvane.desktop"},
           {std::nullopt, home_ / ".config/autostart/com.tarnwick.corvane.desktop"},
           {std::string(), home_ / ".config/autostart/com.tarnwick.corvane.desktop"},
           {std::string("relative/cfg"), home_ / ".config/autostart/com.tarnwick.corvane.desktop"},
       }) {
    SCOPED_TRACE(c.xdg_config_home.value_or("(not set)"));
    // A null pointer stands for a variable that is not set, which keeps that case apart from an
    // empty one.
    EXPECT_EQ(la::desktop_entry_path(home_, c.xdg_config_home ? c.xdg_config_home->c_str() : nullptr), c.entry);
    ASSERT_TRUE(platform::set(true, home_.string(), "/usr/bin/corvane", c.xdg_config_home));
    EXPECT_TRUE(fs::is_regular_file(c.entry));
    EXPECT_TRUE(fs::is_regular_file(plist()));
    ASSERT_TRUE(platform::set(false, home_.string(), "/usr/bin/corvane", c.xdg_config_home));
    EXPECT_FALSE(fs::exists(c.entry));
    EXPECT_FALSE(fs::exists(plist()));
  }
  // A relative value resolved against the working directory would have left this folder behind.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST_F(AutostartTest, CreatesMissingFoldersWithDefaultPermissions) {
  // The umask belongs to the whole process and varies between environments, so it is fixed for the
  // call. With 022, folders come out as 0755 and files as 0644.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(platform::set(true, home_.string(), "/usr/bin/corvane"));
  ::umask(old);
  EXPECT_EQ(fs::status(plist().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(fs::status(plist()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(AutostartTest, UnusablePathsAndMissingHomeAreRefused) {
  // The literal after \x01 is split because "b" is a hex digit and would otherwise join the escape
  // as \x1b. The byte \xff is never valid UTF-8, while \xEF\xBF\xBE is well-formed but encodes
  // U+FFFE, which XML does not allow.
  for (const std::string& exe : {std::string("/opt/a\"b/corvane"), std::string("/opt/a\nb/corvane"),
                                 std::string("/opt/a\rb/corvane"), std::string("/opt/a\x01" "b/corvane"),
                                 std::string("/opt/a\x1b[0m/corvane"), std::string("/opt/\xff/corvane"),
                                 std::string("/opt/\xEF\xBF\xBE/corvane"), std::string()}) {
    EXPECT_EQ(platform::set(true, home_.string(), exe).error(), "autostart_unavailable");
    EXPECT_FALSE(usable_path(exe));
  }
  // A tab and a non-ASCII letter in valid UTF-8 are accepted, so the rule is narrower than
  // "printable ASCII only".
  EXPECT_TRUE(usable_path("/opt/a\tb/c\xC3\xA9/corvane"));
  // Refusal comes before any folder is made. This has to be checked before the lines below create
  // "Library" as a file.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  EXPECT_EQ(platform::set(true, home_.string(), std::nullopt).error(), "autostart_unavailable");
  EXPECT_EQ(platform::set(true, std::nullopt, "/usr/bin/corvane").error(), "autostart_unavailable");
  // Switching off needs a home folder too.
  EXPECT_EQ(platform::set(false, std::nullopt, std::nullopt).error(), "autostart_unavailable");

  // A file where the folder belongs.
  std::ofstream(home_ / "Library") << "x";
  // The file blocks creation of Library/LaunchAgents, and that failure comes back as an error
  // result.
  EXPECT_EQ(platform::set(true, home_.string(), "/usr/bin/corvane").error(), "autostart_unavailable");
}

// This depends on the name of the test binary, so renaming the build target means changing the
// expected name.
TEST(Autostart, ExecutableIsThisProgram) {
  auto exe = executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(fs::path(*exe).filename(), "corvane_tests");
}

}  // namespace
}  // namespace corvane::autostart
