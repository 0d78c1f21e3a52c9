/*
 * Checks the files that let Chromium-family browsers start Corvane as a native messaging host: the
 * extension ids allowed in, the browser folders used, the JSON text, and the program path written
 * into it. LinkHome gives a test its own home folder, in which the test creates browser folders
 * and then compares the results with exact paths and file contents. Registration brings these
 * parts together by writing one manifest for each browser found. The last test covers the program
 * path when the file behind a running process is replaced.
 */
#include "browser/manifests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "support/link_support.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it to pass on the
// environment.
extern char** environ;

namespace corvane::browser_link {
namespace {

namespace fs = std::filesystem;
using corvane::testing::LinkHome;

// The three ids sort as kB, kStore, kZ, and the expected lists below rely on that order.
const std::string kStore(kStoreId);
const std::string kB(32, 'b');
const std::string kZ = "pppppppppppppppppppppppppppppppp";

std::string read(const fs::path& p) {
  // Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
  // which then fails the comparison with a manifest.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AllowedIds, OnlyValidIdsSortedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> policy;
    std::string build;
    std::vector<std::string> expected;
  };
  const std::string padded = " " + kB;
  std::string capital = kZ;
  // Shifts each letter to its capital, 'p' to 'P' for example, so the id is wrong only in its
  // case.
  for (char& c : capital) c = static_cast<char>(c - 'a' + 'A');
  // In the case with trimmed ids, the policy entry ends in a tab and is dropped, so the kB in the
  // result can only come from the build-time list, which is split at commas.
  const Case cases[] = {
      {"nothing but the store id", {}, "", {kStore}},
      {"padded and capital ids dropped, a repeated one kept once", {padded, capital, kZ, kZ}, "", {kStore, kZ}},
      {"the store id given again", {kStore}, "", {kStore}},
      {"build-time ids are trimmed, policy ids are not", {kB + "\t"}, " " + kB + " ,\t" + kZ + "\n", {kB, kStore, kZ}},
      {"empty and malformed pieces of the build-time list", {}, ",," + std::string(31, 'a') + ",", {kStore}},
      {"blank, short and foreign ids", {"", "   ", std::string(31, 'a'), std::string(33, 'a'), "chrome-extension://" + kB + "/"},
       "", {kStore}},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_ids(c.policy, c.build), c.expected) << c.name;
  // The byte order puts "b..." before the store id, which starts with "p".
  EXPECT_EQ(allowed_ids({kB}).front(), kB);
}

TEST(HostManifests, FoldersOfInstalledBrowsersOnly) {
  LinkHome home;
  const fs::path config = home.path() / ".config";
  EXPECT_TRUE(host_dirs().empty());
  fs::create_directories(config / "google-chrome");
  fs::create_directories(config / "BraveSoftware/Brave-Browser");
  std::ofstream(config / "chromium") << "a file, not a browser's folder";
  // Only the browser's own folder has to exist, not the NativeMessagingHosts folder inside it.
  // Chrome comes before Brave, although sorting the paths by bytes would give the reverse.
  EXPECT_EQ(host_dirs(), (std::vector<fs::path>{config / "google-chrome/NativeMessagingHosts",
                                                 config / "BraveSoftware/Brave-Browser/NativeMessagingHosts"}));
  // The configuration folder of XDG_CONFIG_HOME when it is an absolute path.
  const fs::path xdg = home.path() / "xdg";
  fs::create_directories(xdg / "microsoft-edge");
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  // An absolute XDG_CONFIG_HOME replaces ~/.config entirely, so Chrome and Brave are no longer
  // listed.
  EXPECT_EQ(host_dirs(), (std::vector<fs::path>{xdg / "microsoft-edge/NativeMessagingHosts"}));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value is ignored, which brings back the two folders under ~/.config.
  EXPECT_EQ(host_dirs().size(), 2u);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(host_dirs().empty());
}

TEST(HostManifests, PrettyWithTwoSpacesAndNoFinalNewline) {
  // The quote in the path shows that the value is escaped for JSON.
  const std::string m = manifest({kB, kStore}, "/opt/cor\"vane/corvane");
  EXPECT_EQ(m,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://" + kB + "/\",\n"
            "    \"chrome-extension://" + kStore + "/\"\n"
            "  ],\n"
            "  \"description\": \"Corvane desktop: unlock the Corvane browser extension\",\n"
            "  \"name\": \"com.tarnwick.corvane\",\n"
            "  \"path\": \"/opt/cor\\\"vane/corvane\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
  // A JSON reader of another make reads it back and writes the same layout.
  LinkHome home;
  const fs::path file = home.path() / "m.json";
  std::ofstream(file) << m;
  // Python keeps the key order it read, so its output matches only if indentation, separators and
  // escaping agree. It prints True and the decoded path, in which the quote is plain again.
  const auto python = corvane::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import json,sys; t=open(sys.argv[1]).read(); d=json.loads(t); "
       "sys.stdout.write(str(t == json.dumps(d, indent=2)) + ' ' + d['path'])",
       file.string()},
      {});
  EXPECT_EQ(python.out, "True /opt/cor\"vane/corvane");
}

TEST(HostManifests, RegisteredWhereBrowsersAreAndRewrittenIdentically) {
  LinkHome home;
  const fs::path config = home.path() / ".config";
  // Three starting points: Chromium has no hosts folder yet, Edge has one, and for Chrome a
  // regular file takes the folder's name.
  fs::create_directories(config / "chromium");
  fs::create_directories(config / "microsoft-edge/NativeMessagingHosts");
  fs::create_directories(config / "google-chrome");
  std::ofstream(config / "google-chrome/NativeMessagingHosts") << "in the way";
  // A link in the manifest's place is replaced, not written through.
  fs::create_symlink(home.path() / "elsewhere.json", config / "microsoft-edge/NativeMessagingHosts" / kManifestFile);

  // Succeeds although Chrome's manifest can't be written; the file in the way is left untouched.
  ASSERT_TRUE(register_host({kB, kStore}).ok());
  const auto exe = fs::canonical("/proc/self/exe").string();
  const std::string expected = manifest({kB, kStore}, exe);
  const fs::path chromium = config / "chromium/NativeMessagingHosts" / kManifestFile;
  const fs::path edge = config / "microsoft-edge/NativeMessagingHosts" / kManifestFile;
  EXPECT_EQ(read(chromium), expected);
  EXPECT_EQ(read(edge), expected);
  EXPECT_FALSE(fs::is_symlink(edge));
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere.json"));
  EXPECT_EQ(read(config / "google-chrome/NativeMessagingHosts"), "in the way");
  EXPECT_FALSE(fs::exists(config / "BraveSoftware"));
  // Nothing but the manifests is left in the folders.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(chromium.parent_path())) ++entries;
  // A single entry shows that no temporary file stays behind.
  EXPECT_EQ(entries, 1u);

  const auto first = fs::last_write_time(chromium);
  ASSERT_TRUE(register_host({kB, kStore}).ok());
  EXPECT_EQ(read(chromium), expected);
  // Not a strict comparison, since both writes may get the same timestamp.
  EXPECT_GE(fs::last_write_time(chromium), first);
}

// Starts a copy of /bin/sleep from `path`; the caller kills and reaps it.
pid_t start_copy(const fs::path& path) {
  // Works on a copy so that the test can replace the program file without touching the system's
  // own.
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  const std::string program = path.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(HostManifests, AnExecutableRemovedOrReplacedSinceItStartedIsUnknown) {
  LinkHome home;
  EXPECT_EQ(running_executable(), fs::canonical("/proc/self/exe").string());

  const fs::path program = home.path() / "program";
  const pid_t kept = start_copy(program);
  const fs::path link = "/proc/" + std::to_string(kept) + "/exe";
  // Retried because the link names the copy only once the child is running it.
  ASSERT_TRUE(corvane::testing::eventually([&] { return executable_path(link) == program.string(); }));
  // An update put another program in its place: a manifest naming the path would start that one.
  fs::copy_file("/bin/true", home.path() / "new");
  // The rename gives the path to a new file while the process keeps running the old one. Linux
  // then shows the link's target with " (deleted)" at the end.
  fs::rename(home.path() / "new", program);
  EXPECT_EQ(executable_path(link), std::nullopt);
  // Not even when a file happens to have the name the kernel now shows.
  std::ofstream(program.string() + " (deleted)") << "x";
  EXPECT_EQ(executable_path(link), std::nullopt);
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

}  // namespace
}  // namespace corvane::browser_link
