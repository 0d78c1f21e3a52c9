/*
 * Exercises the endpoint code from the bottom up: the runner that starts a tool under a time and
 * size limit, the text cleaner, the parsers, and then the program list and the posture that are
 * built on them. Parsers get literal text, while the program list reads desktop files from
 * temporary folders and the posture runs shell scripts named by a tool table. An empty optional
 * means "not known" or "not listed" and is kept apart from false and from empty text. Two tests
 * change state of the whole process, the data folder variables and the tool table in force, and
 * put it back before they check the result.
 */
#include "watch/endpoint.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace corvane::endpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ElementsAre;

using corvane::test_support::has_unreaped_child;

// Hides the support class of the same name inside this namespace and fixes its prefix, so a test
// can declare one without an argument.
class TempDir : public corvane::test_support::TempDir {
 public:
  TempDir() : corvane::test_support::TempDir("cv-endpoint") {}
};

void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement. A script written here can then be run at once; Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(p, std::ios::binary) << text;
  // Set afterwards because the mode of a newly created file is narrowed by the umask, and a fake
  // tool needs its execute bits.
  chmod(p.c_str(), mode);
}

std::string read_file(const fs::path& p) {
  // A file that can't be opened reads as empty text, so a caller that must tell missing from empty
  // has to test for existence first.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- the runner ---------------------------------------------------------------------------------

TEST(EndpointRun, GivesTextOnlyForExitCodeZero) {
  // The first element of `command` is the program and the rest are its arguments. The byte 0xFF
  // (octal 377) isn't valid UTF-8 and is expected back as U+FFFD, the three bytes EF BF BD. The
  // `cat` case ends at once only because standard input is empty; if it inherited an open terminal
  // it would wait until the limit and give nothing.
  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> expected;
  } cases[] = {
      {{"/bin/sh", "-c", "echo text; exit 1"}, std::nullopt},  // printed, then failed
      {{"/bin/sh", "-c", "echo text"}, "text\n"},
      {{"/bin/true"}, ""},  // exit 0 without output is the empty text
      {{"/bin/sh", "-c", "printf 'a\\377'"}, "a\xEF\xBF\xBD"},
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, "out\n"},
      {{"/bin/sh", "-c", "cat; echo done"}, "done\n"},  // standard input is empty
      {{"/nonexistent/tool"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    EXPECT_EQ(run(c.command[0], args, 10s), c.expected) << testing::PrintToString(c.command);
  }
}

TEST(EndpointRun, KillsAToolThatSleepsPastItsLimitWithinASmallMargin) {
  // A child left over from earlier would make the last check of this test blame the wrong run.
  ASSERT_FALSE(has_unreaped_child());
  const auto start = Clock::now();
  EXPECT_EQ(run("/bin/sleep", {"30"}, 1s), std::nullopt);
  const auto elapsed = Clock::now() - start;
  // The lower bound shows that the tool really started and was ended by the limit; a failed start
  // would also give no text, but at once. The upper bound allows 500 ms for the kill and the
  // clean-up.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 1500ms);
  // Killing alone isn't enough: until the parent waits for it, a dead child stays in the process
  // table.
  EXPECT_FALSE(has_unreaped_child());
}

TEST(EndpointRun, KeepsAtMostEightMebibytesOfNine) {
  // A writer that ignores SIGPIPE goes on failing its writes and still exits with 0.
  const std::string nine = "head -c 9437184 /dev/zero | tr '\\0' a";
  // An ignored signal stays ignored in the programs the shell starts, so `head` and `tr` get write
  // errors instead of being killed. The final `exit 0` then hides their failure, and the cut text
  // counts as a success.
  const auto out = run("/bin/sh", {"-c", "trap '' PIPE; " + nine + "; exit 0"}, 30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 8388608u);
  // Holds only if each kept byte is the letter a, so the cut neither damaged nor replaced
  // anything.
  EXPECT_EQ(out->find_first_not_of('a'), std::string::npos);

  // One that does not is ended by SIGPIPE once the pipe closes: nothing is given, and the runner
  // kept no more than the cap meanwhile.
  EXPECT_EQ(run("/bin/sh", {"-c", nine}, 30s), std::nullopt);
  // `run` gives no text for a failed tool and so can't show how much was held. The lower-level
  // call returns the output together with the exit code, which makes the cap visible in the
  // failing case too.
  const corvane::platform::ToolRun raw = corvane::platform::run_tool("/bin/sh", {"-c", nine}, 30s, {kOutputCap, std::nullopt});
  EXPECT_EQ(raw.output.size(), 8388608u);
  EXPECT_NE(raw.exit_code, 0);
}

TEST(EndpointClean, KeepsPrintableCharactersUpToTheCountThenTrims) {
  // Control characters are dropped without a replacement, so "Tab\tle" becomes "Table". The bytes
  // C2 85 are one such character, U+0085, which shows that the filter works on decoded characters
  // rather than on single bytes. With 39 letters, a space and 20 more letters, the first 40
  // characters end in the space; trimming after the cut removes it and leaves 39.
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"14.5\n", 40, "14.5"},
      {std::string(39, 'v') + " " + std::string(20, 'w'), 40, std::string(39, 'v')},  // cut at 40, then trimmed
      {std::string(60, '1'), 40, std::string(40, '1')},
      {"\x01\x02\x7f\xc2\x85", 60, ""},  // control characters only
      {"  Tab\tle\xc3\xa9  ", 60, "Table\xc3\xa9"},
      {"\xff", 60, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.text, c.max), c.expected) << c.text;
}

// ---- the program list ---------------------------------------------------------------------------

std::vector<std::string> names(const std::vector<Program>& programs) {
  // Flattens each program to name|version|publisher, so one comparison covers content, order and
  // count. "A||" is a program whose version and publisher are both empty.
  std::vector<std::string> out;
  for (const auto& p : programs) out.push_back(p.name + "|" + p.version + "|" + p.publisher);
  return out;
}

TEST(ParsePrograms, OrdersCleansAndDropsAsTheListRuleSays) {
  const std::string long_name(250, 'n');
  // Entries are ordered by lower-case name, then by the bytes of the version: "1.10" comes before
  // "1.9" because the character 1 is smaller than 9. The publisher takes no part in the order, so
  // abc, ABC and Abc stay as given, but it does count for duplicates: T 1 x and T 1 y both remain.
  struct Case {
    std::string what;
    // The Unicode case tells two ways of lowering apart. Fully lowered, the names are "äb" and
    // "äa", so "äa" comes first. With only ASCII lowered, Ä (C3 84) would sort before ä (C3 A4)
    // and the two would swap.
    std::string text;
    // An empty list stands for unreadable text as well as for text without a usable name; neither
    // is an error to the caller. A wrong type is fatal only for the name: a numeric version just
    // becomes empty.
    std::vector<std::string> expected;
  } cases[] = {
      {"case is ignored in the name order", R"([{"n":"zoom"},{"n":"Zebra"}])", {"Zebra||", "zoom||"}},
      {"versions in byte order", R"([{"n":"App","v":"1.9"},{"n":"App","v":"1.10"},{"n":"App","v":"5.9"},
                                     {"n":"App","v":"5.10"}])",
       {"App|1.10|", "App|1.9|", "App|5.10|", "App|5.9|"}},
      {"duplicates appear once", R"([{"n":"T","v":"1","p":"x"},{"n":"T","v":"1","p":"x"},{"n":"T","v":"1","p":"y"}])",
       {"T|1|x", "T|1|y"}},
      {"names equal in lower case keep their order", R"([{"n":"abc","p":"2"},{"n":"ABC","p":"1"},{"n":"Abc","p":"3"}])",
       {"abc||2", "ABC||1", "Abc||3"}},
      {"full Unicode lower case, not ASCII only", R"([{"n":"ÄB"},{"n":"äa"},{"n":"zulu"}])", {"zulu||", "äa||", "ÄB||"}},
      {"a name cut to 200", R"([{"n":")" + long_name + R"("}])", {std::string(200, 'n') + "||"}},
      {"version and publisher cut", R"([{"n":"A","v":")" + std::string(70, 'v') + R"(","p":")" + std::string(130, 'p') +
                                        R"("}])",
       {"A|" + std::string(60, 'v') + "|" + std::string(120, 'p')}},
      {"a version of control characters only", R"([{"n":"A","v":"\u0001\u0002"}])", {"A||"}},
      {"a single object", R"({"n":"Tool","v":"2","p":"x.y"})", {"Tool|2|x.y"}},
      {"white space around the text", " \n[{\"n\":\"A\"}]\n", {"A||"}},
      {"a name that is a number", R"({"n":5})", {}},
      {"members that are not texts count as empty", R"([{"n":"A","v":7,"p":null}])", {"A||"}},
      {"elements that are not objects, blank names", R"([1,"x",null,{"n":" \u0007 "},{"v":"1"},{"n":"B"}])", {"B||"}},
      {"not JSON", "not json", {}},
      {"JSON of another shape", R"("text")", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(parse_programs(c.text)), c.expected) << c.what;
}

TEST(ParsePrograms, KeepsTheFirstTenThousand) {
  json::Value list = json::Value::array();
  // Adds 10050 names in falling order, p110049 down to p100000. The offset gives each number six
  // digits, so byte order and numeric order agree.
  for (int i = 10049; i >= 0; --i) list.push_back({{"n", "p" + std::to_string(100000 + i)}});
  const auto programs = parse_programs(json::compact(list));
  ASSERT_EQ(programs.size(), kMaxPrograms);
  // Shows that sorting comes before the cut. Keeping the first 10000 as they were given would
  // leave p100050 as the smallest name.
  EXPECT_EQ(programs.front().name, "p100000");
  EXPECT_EQ(programs.back().name, "p109999");
}

TEST(ProgramRecords, WriteTheirKeysInOrder) {
  const std::vector<Program> list{{"Tool", "", "org.example.Tool"}};
  // Compared as exact text because the order of the keys is part of the result: name, version,
  // publisher isn't alphabetical. An empty version is written as "" and not as null.
  EXPECT_EQ(json::compact(to_json(list)), R"([{"name":"Tool","version":"","publisher":"org.example.Tool"}])");
  EXPECT_EQ(json::compact(to_json(std::vector<Program>{})), "[]");
}

// ---- desktop entries ----------------------------------------------------------------------------

TEST(ApplicationName, ListsOnlyApplicationsThatAreShown) {
  // No value means the entry is not listed, while "" is a listed application without a name. For
  // repeated keys the first one counts, and a key with a language in brackets is a different key
  // from the plain one. Known escapes are decoded, so \s gives a space, but an unknown one such as
  // \q keeps its backslash.
  struct Case {
    std::string what;
    // The text of the file, not its path. The last case passes an explicit length because its
    // first byte is zero, and a plain literal would end there.
    std::string file;
    std::optional<std::string> expected;
  } cases[] = {
      {"an application", "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=edit\n", "Text Editor"},
      {"the unlocalised name", "[Desktop Entry]\nName[de]=Editor\nName = Tool \nName[fr]=Outil\nType=Application\n",
       "Tool"},
      {"escapes", "[Desktop Entry]\nType=Application\nName=A\\sB\\\\C\\tD\\q\n", "A B\\C\tD\\q"},
      {"comments, blank lines and CRLF", "# c\r\n\r\n[Desktop Entry]\r\n# Name=No\r\nType=Application\r\nName=Yes\r\n",
       "Yes"},
      {"no name", "[Desktop Entry]\nType=Application\n", ""},
      {"NoDisplay", "[Desktop Entry]\nType=Application\nName=X\nNoDisplay=true\n", std::nullopt},
      {"NoDisplay false", "[Desktop Entry]\nType=Application\nName=X\nNoDisplay=false\n", "X"},
      {"Hidden", "[Desktop Entry]\nType=Application\nName=X\nHidden=true\n", std::nullopt},
      {"a link entry", "[Desktop Entry]\nType=Link\nName=X\nURL=https://example.org/\n", std::nullopt},
      {"no type", "[Desktop Entry]\nName=X\n", std::nullopt},
      {"keys of another group", "[Desktop Entry]\nName=X\n[Desktop Action New]\nType=Application\nName=Y\n",
       std::nullopt},
      {"the first of a key given twice", "[Desktop Entry]\nType=Application\nName=First\nName=Second\n", "First"},
      {"a later entry group is not read", "[Desktop Entry]\nType=Application\nName=X\n[Desktop Entry]\nHidden=true\n",
       "X"},
      {"no entry group", "Type=Application\nName=X\n", std::nullopt},
      {"not text", std::string("\0\x01\xff[", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(application_name(c.file), c.expected) << c.what;
}

TEST(ApplicationFolders, FollowTheDataFolderRules) {
  using V = std::vector<fs::path>;
  // The arguments are the values of XDG_DATA_HOME, HOME and XDG_DATA_DIRS. The user's own folder
  // comes first, which matters because earlier folders win. The expected lists are in parentheses
  // since the macro would otherwise split them at their commas.
  EXPECT_EQ(platform::application_folders("/d", "/h", "/a:/b"), (V{"/d/applications", "/a/applications", "/b/applications"}));
  EXPECT_EQ(platform::application_folders(nullptr, "/h", nullptr),
            (V{"/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}));
  // A relative data home is ignored and the home folder takes its place; an empty variable counts
  // as unset and brings the defaults back.
  EXPECT_EQ(platform::application_folders("relative", "/h", ""),
            (V{"/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}));
  // Without a home there is no user folder. Of the three parts "rel", "" and "/x", only the
  // absolute one is kept.
  EXPECT_EQ(platform::application_folders(nullptr, nullptr, "rel::/x"), (V{"/x/applications"}));
  // "rel" is set and not empty, so the defaults don't step in even though nothing usable is left.
  EXPECT_EQ(platform::application_folders("", "", "rel"), V{});
}

// Builds the smallest entry that is listed. `extra` lands in the same group, so it must consist of
// whole lines that end in a newline.
std::string entry(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + extra;
}

TEST(Programs, ReadDesktopEntriesWithShadowingAndLeaveOutHiddenOnes) {
  TempDir tmp;
  // The three folders are passed in this order of precedence. The file name without ".desktop" is
  // the id: it decides what shadows what, and it appears as the publisher.
  const fs::path home = tmp.path() / "home";
  const fs::path local = tmp.path() / "local";
  const fs::path system = tmp.path() / "system";
  write_file(home / "org.example.Tool.desktop", entry("Tool (mine)"));
  write_file(system / "org.example.Tool.desktop", entry("Tool"));  // shadowed by the user's own
  write_file(home / "gone.desktop", entry("Gone", "Hidden=true\n"));
  write_file(system / "gone.desktop", entry("Gone"));  // the user's Hidden entry removes it
  write_file(local / "quiet.desktop", entry("Quiet", "NoDisplay=true\n"));
  write_file(local / "viewer.desktop", entry("Viewer"));
  write_file(system / "viewer.desktop", entry("Other viewer"));
  write_file(system / "zed.desktop", entry("zed"));
  write_file(system / "Alpha.desktop", entry("alpha"));
  write_file(system / "notes.txt", entry("Not an entry"));
  // Nothing is left of this name once the suffix is removed, so there is no id to list it under.
  write_file(system / ".desktop", entry("No id"));
  fs::create_directories(system / "folder.desktop");
  // The target lies outside the scanned folders, so "Linked" could only appear if the link were
  // followed.
  write_file(tmp.path() / "elsewhere.desktop", entry("Linked"));
  fs::create_symlink(tmp.path() / "elsewhere.desktop", system / "linked.desktop");  // not followed
  ASSERT_EQ(mkfifo((system / "fifo.desktop").c_str(), 0644), 0);                    // never waited on

  // The missing folder stands in the middle on purpose: it has to be skipped without ending the
  // search, or the entries of the last two folders would be lost.
  const auto programs = platform::programs({home, tmp.path() / "missing", local, system});
  // The order follows the lower-case names and not the ids or the folders: alpha, tool (mine),
  // viewer, zed.
  EXPECT_THAT(names(programs), ElementsAre("alpha||Alpha", "Tool (mine)||org.example.Tool", "Viewer||viewer", "zed||zed"));
}

TEST(Programs, ReadAtMostSixHundredEntries) {
  TempDir tmp;
  for (int i = 0; i < 700; ++i) write_file(tmp.path() / ("app" + std::to_string(i) + ".desktop"), entry("App " + std::to_string(i)));
  EXPECT_EQ(platform::programs({tmp.path()}).size(), 600u);

  // Shadowed ids are not read and do not count.
  TempDir first;
  for (int i = 0; i < 300; ++i) write_file(first.path() / ("app" + std::to_string(i) + ".desktop"), entry("Mine"));
  // The first folder gives 300 entries and shadows 300 of the 700 in the second, which leaves 400
  // for the 300 places still free. The total is therefore 600; shadowed files that used up places
  // would push it lower.
  const auto programs = platform::programs({first.path(), tmp.path()});
  EXPECT_EQ(programs.size(), 600u);
  EXPECT_EQ(std::count_if(programs.begin(), programs.end(), [](const Program& p) { return p.name == "Mine"; }), 300);
}

TEST(Programs, ComeFromTheEnvironmentsDataFolders) {
  TempDir tmp;
  const char* saved[] = {std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS")};
  // Copied because the pointers from getenv may become invalid once the variables are set.
  // Afterwards the old pointers serve only to tell whether each variable was set at all.
  const std::string kept[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
  ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (tmp.path() / "system").c_str(), 1);
  write_file(tmp.path() / "data/applications/org.example.Tool.desktop", entry("Tool"));
  write_file(tmp.path() / "system/applications/quiet.desktop", entry("Quiet", "NoDisplay=true\n"));
  write_file(tmp.path() / "system/applications/term.desktop", entry("Terminal"));
  const auto list = programs();
  // A variable that was unset is removed again rather than set to empty text.
  saved[0] ? ::setenv("XDG_DATA_HOME", kept[0].c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  saved[1] ? ::setenv("XDG_DATA_DIRS", kept[1].c_str(), 1) : ::unsetenv("XDG_DATA_DIRS");
  EXPECT_THAT(names(list), ElementsAre("Terminal||term", "Tool||org.example.Tool"));
}

// ---- the posture's readers ----------------------------------------------------------------------

TEST(OsRelease, ReadsNameAndVersionAsAShellWould) {
  // Quoting follows the shell. Single quotes keep a backslash as it is; in double quotes it
  // escapes a quote, a dollar sign or another backslash, but \n stays two characters. Without
  // quotes an escaped space belongs to the value and a plain one ends it. Adjacent pieces join, so
  // "a"'b'c is abc. An unclosed quote spoils only its own line, and the last assignment wins,
  // unlike in desktop entries.
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::optional<std::string> version_id;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", "12"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora", "40"},
      {"NAME='Single quoted \\ kept'\n", "Single quoted \\ kept", std::nullopt},
      {"NAME=\"Esc \\\"q\\\" \\$x \\\\ \\n\"\n", "Esc \"q\" $x \\ \\n", std::nullopt},
      {"NAME=Bare\\ word trailing\n", "Bare word", std::nullopt},
      {"NAME=\"a\"'b'c\n", "abc", std::nullopt},
      {"ID=debian\nVERSION_ID=12\n", std::nullopt, "12"},  // without NAME
      {"# NAME=Comment\n  NAME=Indented\r\n", "Indented", std::nullopt},
      {"NAME=\"Open quote\nVERSION_ID=1\n", std::nullopt, "1"},
      {"NAME=First\nNAME=Second\n", "Second", std::nullopt},
      {"NAME=\n", "", std::nullopt},
      {"XNAME=no\nNAME_X=no\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const OsRelease r = parse_os_release(c.text);
    EXPECT_EQ(r.name, c.name) << c.text;
    EXPECT_EQ(r.version_id, c.version_id) << c.text;
  }
}

TEST(RootSource, TakesTheLastMountAtTheRoot) {
  // The fourth field here is also "/", the root within the mounted file system. Only the fifth
  // field is the mount point, so a reader that looked at the wrong one would return "proc".
  const std::string proc = "21 27 0:20 / /proc rw,relatime - proc proc rw\n";
  struct Case {
    std::string what;
    // The number of optional fields before the lone "-" varies, so the source is found as the
    // second field after that separator and not at a fixed position. Escapes are octal: \040 is a
    // space and \134 a backslash. The mount point "/\040" is a folder named by a space and must
    // not pass for the root.
    std::string table;
    std::optional<std::string> expected;
  } cases[] = {
      {"a plain root", proc + "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n", "/dev/vda"},
      {"optional fields", "27 1 254:0 / / rw shared:1 master:2 - ext4 /dev/mapper/root rw\n", "/dev/mapper/root"},
      {"a later root hides an earlier one", "1 0 0:1 / / rw - rootfs rootfs rw\n30 1 0:40 / / rw - overlay overlay rw\n",
       "overlay"},
      {"escapes", "27 1 8:1 / / rw - ext4 /dev/disk/by-label/my\\040disk\\134x rw\n", "/dev/disk/by-label/my disk\\x"},
      {"an escaped mount point is not the root", "27 1 8:1 / /\\040 rw - ext4 /dev/sda1 rw\n", std::nullopt},
      {"no root", proc, std::nullopt},
      {"no separator", "27 1 254:0 / / rw,relatime ext4 /dev/vda rw\n", std::nullopt},
      {"cut short", "27 1 254:0 / / rw - ext4\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(root_source(c.table), c.expected) << c.what;
}

TEST(PostureReaders, ReadTheDeviceTypesAndTheUpdateSetting) {
  // One crypt layer anywhere among the listed devices is enough for true.
  EXPECT_EQ(encrypted_by_types("crypt\npart\ndisk\n"), true);
  EXPECT_EQ(encrypted_by_types("  crypt  \r\n"), true);
  EXPECT_EQ(encrypted_by_types("part\ndisk\n"), false);
  EXPECT_EQ(encrypted_by_types("cryptx\n"), false);
  // Blank output names no device type, so it gives no answer rather than false.
  EXPECT_EQ(encrypted_by_types("\n \n"), std::nullopt);

  const std::string key = "APT::Periodic::Unattended-Upgrade";
  EXPECT_EQ(unattended_upgrades(key + " \"1\";\n"), true);
  EXPECT_EQ(unattended_upgrades(key + " \"0\";\n"), false);
  EXPECT_EQ(unattended_upgrades(""), std::nullopt);
  EXPECT_EQ(unattended_upgrades(key + " \"2\";\n"), std::nullopt);
  EXPECT_EQ(unattended_upgrades(key + " \"true\";\n"), std::nullopt);
  // A longer key that merely begins with the wanted one is a different setting.
  EXPECT_EQ(unattended_upgrades(key + "::Sub \"1\";\n"), std::nullopt);
  EXPECT_EQ(unattended_upgrades(key + " \"1\"\n"), std::nullopt);
  // A lone quote is both the first and the last character of this value, so looking at the two
  // ends separately would take it for a quoted text.
  EXPECT_EQ(unattended_upgrades(key + " \";\n"), std::nullopt);
  // A line for another key is passed over and the search goes on; its "0" has no influence.
  EXPECT_EQ(unattended_upgrades(key + "::Sub \"0\";\n" + key + " \"1\";\n"), true);
}

// ---- the posture with fake tools ----------------------------------------------------------------

// A folder of fake tools and files, and the table that points at them.
class FakeSystem {
 public:
  // The table names both tools, but neither exists until `tool` writes it, so a fresh object is a
  // system without tools. The two text files do exist from the start, with a Debian name and a
  // mapped root device.
  FakeSystem() {
    table_.lsblk = (tmp_.path() / "lsblk").string();
    table_.apt_config = (tmp_.path() / "apt-config").string();
    table_.os_release = (tmp_.path() / "os-release").string();
    table_.mountinfo = (tmp_.path() / "mountinfo").string();
    os_release("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    mounts("27 1 254:3 / / rw - ext4 /dev/mapper/cv-root rw\n");
  }
  // A tool that notes its arguments in <name>.args and then runs `script`.
  void tool(const std::string& name, const std::string& script) {
    // The script runs last, so its exit code becomes the tool's. `$*` joins the arguments with
    // spaces, and the file is overwritten by each call, so it shows only the latest one.
    write_file(tmp_.path() / name, "#!/bin/sh\necho \"$*\" > '" + (tmp_.path() / name).string() + ".args'\n" + script + "\n",
               0755);
  }
  void os_release(const std::string& text) { write_file(table_.os_release, text); }
  void mounts(const std::string& text) { write_file(table_.mountinfo, text); }
  std::optional<std::string> args_of(const std::string& name) const {
    const fs::path p = tmp_.path() / (name + ".args");
    // No value means the tool was never run, which differs from a run without arguments: that one
    // leaves a single newline.
    if (!fs::exists(p)) return std::nullopt;
    return read_file(p);
  }
  const corvane::platform::ToolTable& table() const { return table_; }

 private:
  TempDir tmp_;
  corvane::platform::ToolTable table_;
};

// A shell command rather than plain text, so tests can append to it, for example an exit code.
const std::string kAptOn = "echo 'APT::Periodic::Unattended-Upgrade \"1\";'";

TEST(Posture, FillsItsValuesFromTheFakeTools) {
  FakeSystem fake;
  fake.tool("lsblk", "printf 'crypt\\npart\\ndisk\\n'");
  fake.tool("apt-config", kAptOn);
  const Posture p = platform::posture(fake.table());
  // Values that nothing here can supply are written as null, so the reader can tell unknown from
  // false.
  EXPECT_EQ(json::compact(p.to_json()),
            R"({"os":"linux","osName":"Debian GNU/Linux","osVersion":"12","osBuild":null,"diskEncrypted":true,)"
            R"("firewall":null,"antivirus":null,"autoUpdates":true,"gatekeeper":null})");
  // The device comes from the mount table. With -s the listing goes from that device down to the
  // disk below it, so an encrypted layer in between shows up; -n leaves out the heading, which
  // would otherwise look like a type.
  EXPECT_EQ(fake.args_of("lsblk"), "-n -s -o TYPE /dev/mapper/cv-root\n");
  EXPECT_EQ(fake.args_of("apt-config"), "dump APT::Periodic::Unattended-Upgrade\n");
}

TEST(Posture, TellsEachValueApartOrLeavesItUnknown) {
  // In the failing case both tools print a positive answer before they exit with an error, and
  // both values still stay unknown: the exit code decides before the text is read. In the last
  // case the setting is missing because `true` succeeds without output.
  struct Case {
    std::string what;
    std::string lsblk;       // the fake's script; empty: no such tool
    std::string apt_config;  // likewise
    std::optional<bool> disk;
    std::optional<bool> updates;
  } cases[] = {
      {"no crypt under the root device, updates off", "printf 'part\\ndisk\\n'",
       "echo 'APT::Periodic::Unattended-Upgrade \"0\";'", false, false},
      {"no tools at all", "", "", std::nullopt, std::nullopt},
      {"the tools fail", "echo crypt; exit 32", kAptOn + "; exit 100", std::nullopt, std::nullopt},
      {"the setting is missing", "echo disk", "true", false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    if (!c.lsblk.empty()) fake.tool("lsblk", c.lsblk);
    if (!c.apt_config.empty()) fake.tool("apt-config", c.apt_config);
    const Posture p = platform::posture(fake.table());
    EXPECT_EQ(p.diskEncrypted, c.disk) << c.what;
    EXPECT_EQ(p.autoUpdates, c.updates) << c.what;
    // The version is read from a file, so no failure of a tool may touch it.
    EXPECT_EQ(p.osVersion, "12") << c.what;
  }
}

TEST(Posture, AskNoToolOfARootThatIsNoDevice) {
  // "overlay" is not a path, and "-d" would be taken by the tool for an option. The empty entry
  // stands for a table without any root mount.
  for (const std::string source : {"overlay", "-d", ""}) {
    FakeSystem fake;
    // Would report encryption if it were asked, so a call by mistake changes the value as well as
    // leaving its arguments behind.
    fake.tool("lsblk", "echo crypt");
    fake.mounts(source.empty() ? "21 27 0:20 / /proc rw - proc proc rw\n" : "30 1 0:40 / / rw - overlay " + source + " rw\n");
    EXPECT_EQ(platform::posture(fake.table()).diskEncrypted, std::nullopt) << source;
    EXPECT_EQ(fake.args_of("lsblk"), std::nullopt) << source;
  }
}

TEST(Posture, NamesTheSystemFromOsRelease) {
  // The name is cleaned and cut to 40 characters, and "Linux" takes its place when nothing
  // printable is left. The version has no such substitute and becomes empty text.
  struct Case {
    std::string text;  // empty: no os-release file
    std::string name;
    std::string version;
  } cases[] = {
      {"ID=debian\nVERSION_ID=12\n", "Linux", "12"},  // without NAME
      {"NAME=\"\t \x01\"\n", "Linux", ""},  // nothing printable
      {"NAME=\"" + std::string(50, 'N') + "\"\nVERSION_ID=' 1.0 '\n", std::string(40, 'N'), "1.0"},
      {"", "Linux", ""},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    if (c.text.empty()) {
      // The constructor has already written a default file, so it must be removed to get the
      // missing one.
      fs::remove(fake.table().os_release);
    } else {
      fake.os_release(c.text);
    }
    const Posture p = platform::posture(fake.table());
    EXPECT_EQ(p.osName, c.name) << c.text;
    EXPECT_EQ(p.osVersion, c.version) << c.text;
    EXPECT_EQ(p.os, "linux");
  }
}

TEST(Posture, AToolSleepingPastTenSecondsLeavesOnlyItsOwnValueUnknown) {
  FakeSystem fake;
  // `exec` lets the sleep take over the script's own process, so a single process has to be ended.
  // Without it the sleep would be a child of the shell.
  fake.tool("lsblk", "exec sleep 30");
  fake.tool("apt-config", kAptOn);
  const auto start = Clock::now();
  const Posture p = platform::posture(fake.table());
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(p.diskEncrypted, std::nullopt);
  EXPECT_EQ(p.autoUpdates, true);
  EXPECT_EQ(p.osName, "Debian GNU/Linux");
  EXPECT_GE(elapsed, kPostureToolLimit);
  // Two seconds are left for everything else, so the test also fails if the slow tool is tried a
  // second time.
  EXPECT_LT(elapsed, kPostureToolLimit + 2s);
  EXPECT_FALSE(has_unreaped_child());
}

TEST(Posture, UsesTheToolTableInForce) {
  FakeSystem fake;
  fake.tool("lsblk", "echo crypt");
  fake.tool("apt-config", kAptOn);
  const corvane::platform::ToolTable saved = corvane::platform::tools();
  corvane::platform::set_tools(fake.table());
  const Posture p = posture();
  // Put back before the checks, since the paths of the fake table stop existing when this test
  // ends.
  corvane::platform::set_tools(saved);
  EXPECT_EQ(p.diskEncrypted, true);
  EXPECT_EQ(p.autoUpdates, true);
  // Guards the other tests: the usual path is in force again.
  EXPECT_EQ(corvane::platform::tools().lsblk, "/usr/bin/lsblk");
}

}  // namespace
}  // namespace corvane::endpoint
