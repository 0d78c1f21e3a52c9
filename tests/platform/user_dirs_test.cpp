#include "platform/user_dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "../support/temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(UserDirs, ReadsTheFolderLineByLine) {
  struct Case {
    std::string text;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
      {"# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
       "/home/u/Bureau"},
      {"  XDG_DESKTOP_DIR=\"/data/desk\"\r\n", "/data/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME//Arbeits fläche\"", "/home/u/Arbeits fläche"},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\\\"", "/home/u/My \"Desk\\"},
      // The last well-formed line counts; malformed ones do not undo it.
      {"XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\nXDG_DESKTOP_DIR=relative\n", "/home/u/Two"},
      // Values of other forms name nothing.
      {"XDG_DESKTOP_DIR=\"Desktop\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEX/Desktop\"", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/Desktop", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\" trailing", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\\", std::nullopt},
      {std::string("XDG_DESKTOP_DIR=\"$HOME/De\0sk\"", 29), std::nullopt},
      {"#XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"XDG_DESKTOP_DIRS=\"$HOME/Desktop\"", std::nullopt},
      {"MY_XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_user_dir(c.text, "DESKTOP", "/home/u"), c.expected) << c.text;
  }
}

// Sets XDG_CONFIG_HOME for one test and puts back what was there.
class ConfigHome {
 public:
  explicit ConfigHome(const char* value) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    if (value != nullptr) {
      ::setenv("XDG_CONFIG_HOME", value, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  ~ConfigHome() {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(UserDirs, TakesTheFileAfreshAndFallsBackToTheHomeFolder) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path config = tmp.path() / "config";
  const ConfigHome set(config.c_str());

  EXPECT_EQ(user_dir("DESKTOP", "Desktop", home), home / "Desktop");  // no file
  write(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(user_dir("DESKTOP", "Desktop", home), home / "Schreibtisch");
  EXPECT_EQ(user_dir("DOWNLOAD", "Downloads", home), home / "Downloads");  // the file names no such folder
  // A change made while the program runs is seen at the next use.
  write(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (home / "Bureau").string() + "\"\n");
  EXPECT_EQ(user_dir("DESKTOP", "Desktop", home), home / "Bureau");
}

TEST(UserDirs, AFolderOutsideHomeOrHomeItselfGivesTheDefault) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(home / "real" / "inner");
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, home / "out-link");
  fs::create_symlink(home / "real", home / "in-link");
  const ConfigHome set((tmp.path() / "config").c_str());
  struct Case {
    std::string value;
    fs::path expected;
  };
  const Case cases[] = {
      {"$HOME/Schreibtisch", home / "Schreibtisch"},  // need not exist yet
      {"$HOME/real/inner", home / "real" / "inner"},
      {"$HOME/in-link/inner", home / "in-link" / "inner"},  // a link that stays at home
      {home.string() + "/real", home / "real"},             // absolute, under home
      {"$HOME/out-link", home / "Desktop"},                 // a link that leaves home
      {"$HOME/out-link/new", home / "Desktop"},
      {"$HOME/../elsewhere", home / "Desktop"},
      {"$HOME/real/../..", home / "Desktop"},
      {elsewhere.string(), home / "Desktop"},
      {"/srv/desk", home / "Desktop"},
      {"$HOME", home / "Desktop"},  // the desktop's mark for a folder not in use
      {"$HOME/real/..", home / "Desktop"},
      {tmp.path().string() + "/home-other", home / "Desktop"},  // a name that merely begins like home
  };
  for (const Case& c : cases) {
    write(tmp.path() / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + c.value + "\"\n");
    EXPECT_EQ(user_dir("DESKTOP", "Desktop", home), c.expected) << c.value;
  }
  // A linked home is compared in its resolved form.
  fs::create_symlink(home, tmp.path() / "linked-home");
  write(tmp.path() / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (home / "real").string() + "\"\n");
  EXPECT_EQ(user_dir("DESKTOP", "Desktop", tmp.path() / "linked-home"), home / "real");
}

TEST(UserDirs, IgnoresARelativeConfigHomeAndAFifoInTheFilesPlace) {
  TempDir tmp;
  const fs::path home = tmp.path();
  {
    const ConfigHome relative("relative/config");
    EXPECT_EQ(user_dirs_file(home), home / ".config" / "user-dirs.dirs");
    const ConfigHome unset(nullptr);
    EXPECT_EQ(user_dirs_file(home), home / ".config" / "user-dirs.dirs");
  }
  const ConfigHome set((tmp.path() / "config").c_str());
  fs::create_directories(tmp.path() / "config");
  ASSERT_EQ(::mkfifo((tmp.path() / "config" / "user-dirs.dirs").c_str(), 0600), 0);
  // Opening the FIFO must not wait for a writer: the fallback comes back at once.
  EXPECT_EQ(user_dir("DESKTOP", "Desktop", home), home / "Desktop");
}

}  // namespace
}  // namespace corvane::platform
