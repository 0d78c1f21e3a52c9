/*
 * Drives the main window's functions against a fake shell that logs each operation as a small
 * record, so a check compares an exact list of operations. The download-name tests instead use a
 * real temporary directory, because a taken name is looked up on disk. The window fixtures stack:
 * one base sets up the application state and a window labelled "main", and the page and
 * window-event fixtures add a filter for opened links and loaded settings. Reading the log also
 * empties it, so a check sees just what happened since the previous read.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::main_window {
namespace {

namespace fs = std::filesystem;

// Gives every test its own new directory, so a file touched in one test cannot make a name look
// taken in another.
class DownloadTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-downloads-XXXXXX";
    // mkdtemp writes the unique suffix into the argument itself, so tmpl has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
  // Makes the result relative to dir, so the expected values are plain file names, and turns a
  // missing result into a visible marker that can be compared as a string.
  std::string target(std::string_view name) {
    auto p = download_target(dir, name);
    return p ? p->lexically_relative(dir).string() : "<refused>";
  }

  fs::path dir;
};

// The directory stays empty, so each result comes from cleaning alone. Two inputs both give
// "corvane-export" without a number, which shows that choosing a target does not create the file.
TEST_F(DownloadTarget, CleansNames) {
  // Kept apart from "ber.txt" because a hex escape takes in every hex digit that follows:
  // "\xbcber" in one literal would read "b" and "e" as part of the escape. The "bad\xff" case is
  // split for the same reason.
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
      // Ill-formed UTF-8: one underscore for each maximal ill-formed subsequence. An overlong form,
      // a surrogate or a value above U+10FFFF is not one character but one per byte; a sequence
      // cut short is one.
      {"a\xe0\x80\x80z", "a___z"},
      {"a\xed\xa0\x80z", "a___z"},
      {"a\xf4\x90\x80\x80z", "a____z"},
      {"a\xe2\x82z", "a_z"},
      {"a\xc0\x80z", "a__z"},
  };
  for (const auto& c : cases) EXPECT_EQ(target(c.name), c.expected) << c.name;
  // The 150-character cut counts characters: 149 letters and a 4-byte emoji give 150 characters.
  EXPECT_EQ(target(std::string(149, 'b') + "\xf0\x9f\x94\x91" + "tail"), std::string(149, 'b') + "_");
}

TEST_F(DownloadTarget, NumbersTakenNamesAndNeverReplacesAFile) {
  touch("export.json");
  EXPECT_EQ(target("export.json"), "export (2).json");
  touch("archive.tar.gz");
  EXPECT_EQ(target("archive.tar.gz"), "archive.tar (2).gz");
  touch("notes");
  EXPECT_EQ(target("notes"), "notes (2)");
  // Leaves a gap: with the plain name, 2 and 4 taken, the lowest free number, 3, is chosen and not
  // one past the highest.
  touch("x (2).txt");
  touch("x.txt");
  touch("x (4).txt");
  EXPECT_EQ(target("x.txt"), "x (3).txt");
  // A dangling symbolic link is a taken name too.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");
  // The link's target does not exist, so a check that follows links would report link.txt as free.
  EXPECT_EQ(target("link.txt"), "link (2).txt");

  touch("full.bin");
  // With the plain name and 2 to 999 all taken, the search gives up and returns no path; it
  // neither tries 1000 nor reuses a name.
  for (int n = 2; n <= 999; ++n) touch("full (" + std::to_string(n) + ").bin");
  EXPECT_EQ(target("full.bin"), "<refused>");
}

}  // namespace
}  // namespace corvane::main_window

#include "app/app_state.h"
#include "shell/fake/fake_shell.h"
#include "host/origins.h"

namespace corvane::main_window {
namespace {

using shell::FakeShell;

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state must be in the registry before a test calls app.state(), which the functions under
    // test rely on.
    registry.put(std::make_unique<AppState>());
    shell::WindowSpec spec;
    spec.label = "main";
    spec.width = 1240;
    spec.height = 820;
    fake.run_sync([&] { fake.create_window(spec); });
    fake.clear_log();
  }
  // Draining first brings operations still queued into the log before it is copied. A second call
  // returns only newer entries, so a test that checks several entries keeps the returned vector.
  std::vector<FakeShell::Op> ops() {
    fake.drain();
    auto log = fake.log();
    fake.clear_log();
    return log;
  }

  FakeShell fake;
  runtime::Runtime rt{1};
  StateRegistry registry;
  // Built from the three members above, so it must stay declared after them.
  App app{fake, rt, &registry};
};

TEST_F(MainWindow, ShowModesSizeThenShowAndFocus) {
  // Starts hidden, minimized and at 1000x700. Compact then asks for 480x820: the height comes from
  // the window's configured size and not from the current 700.
  fake.set_state("main", {.visible = false, .minimized = true, .width = 1000, .height = 700});
  show(app, ShowMode::Compact);
  EXPECT_EQ(ops(), (std::vector<FakeShell::Op>{
                       {"unminimize", "main", ""}, {"size", "main", "480x820"}, {"show", "main", ""}, {"focus", "main", ""}}));
  show(app, ShowMode::Full);
  // Entry 0 is the unminimize step, so the size request is entry 1; it has to come before the
  // window is shown.
  EXPECT_EQ(ops()[1], (FakeShell::Op{"size", "main", "1240x820"}));
  fake.set_state("main", {.visible = true, .width = 777, .height = 666});
  show(app, ShowMode::KeepSize);
  // KeepSize drops the size request from the usual four operations, which leaves three and the
  // width of 777 set above.
  EXPECT_EQ(ops().size(), 3u);
  EXPECT_EQ(fake.window_state("main")->width, 777);
}

TEST_F(MainWindow, QuickAccessStartsCompactAboveOthersAndEndsOnce) {
  quick_access_window(app);
  EXPECT_TRUE(app.state()->quick_mode);
  auto log = ops();
  EXPECT_EQ(log[1], (FakeShell::Op{"size", "main", "480x820"}));
  // Keeping the window above others is the last step, after it has been sized, shown and focused.
  EXPECT_EQ(log.back(), (FakeShell::Op{"keep_above", "main", "on"}));

  // Takes the window off the top layer before hiding it, so a later ordinary show does not inherit
  // that setting.
  end_quick(app, /*hide=*/true);
  EXPECT_FALSE(app.state()->quick_mode);
  EXPECT_EQ(ops(), (std::vector<FakeShell::Op>{{"keep_above", "main", "off"}, {"hide", "main", ""}}));
  EXPECT_EQ(fake.window_state("main")->width, 480);  // the compact size stays

  // With quick access off, ending it (even with hide) changes nothing.
  end_quick(app, /*hide=*/true);
  EXPECT_TRUE(ops().empty());
}

TEST_F(MainWindow, NoWindowMeansOnlyTheFlagChanges) {
  fake.run_sync([&] { fake.close("main"); });
  fake.clear_log();
  quick_access_window(app);
  show(app, ShowMode::Full);
  refocus(app);
  // Ending quick access must clear the flag even when there is no window to act on; otherwise the
  // state would claim a mode that nothing displays.
  end_quick(app, true);
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(app.state()->quick_mode);
}

}  // namespace
}  // namespace corvane::main_window

namespace corvane::main_window {
namespace {

// An address can be local, external or neither, and no case is both. A port or user part stops the
// application's own address from being local, and a user part also stops a web address from being
// external.
TEST(MainWindowUrls, LocalAndExternal) {
  struct Case {
    const char* url;
    bool local, external;
  } cases[] = {
      {"corvane://localhost/index.html?x#y", true, false},
      {"corvane://localhost", true, false},
      {"corvane://localhost:8080/", false, false},
      {"corvane://u@localhost/", false, false},
      {"corvane://evil/", false, false},
      {"https://example.org/", false, true},
      {"http://example.org:8080/a", false, true},
      {"https://u@example.org/", false, false},
      {"https://:p@example.org/", false, false},
      {"https://corvane.localhost/", false, false},
      {"mailto:someone@example.org", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hi", false, false},
      {"about:blank", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.url);
    // Each address must parse, so that a false below comes from the classification and not from a
    // parse failure.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(origins::is_app(*u), c.local) << c.url;
    EXPECT_EQ(external(*u), c.external) << c.url;
  }
}

class PageHandlers : public MainWindow {
 protected:
  // Goes through ops(), so it also discards the other logged operations and leaves the log empty
  // for the next check.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& op : ops()) {
      if (op.op == "open") out.push_back(op.arg);
    }
    return out;
  }
};

TEST_F(PageHandlers, NavigationStaysHomeAndSendsExternalLinksToTheBrowser) {
  EXPECT_TRUE(allow_navigation(app, "main", "corvane://localhost/app/x"));
  EXPECT_FALSE(allow_navigation(app, "main", "https://example.org/"));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/"});
  EXPECT_FALSE(allow_navigation(app, "main", "https://u@example.org/"));
  EXPECT_FALSE(allow_navigation(app, "main", "mailto:a@example.org"));
  EXPECT_FALSE(allow_navigation(app, "main", "not a url"));
  // Covers the three refusals above: an address that is neither local nor external, or does not
  // parse, is dropped without reaching the browser.
  EXPECT_TRUE(opened().empty());
  // The alert and toast windows load only their own origin and open nothing.
  EXPECT_TRUE(allow_navigation(app, "alert", "corvane://localhost/desktop-alert.html"));
  EXPECT_FALSE(allow_navigation(app, "toast", "https://example.org/"));
  EXPECT_TRUE(opened().empty());

  new_window_requested(app, "main", "https://example.org/x");
  // The application's own address is ignored here, so only the external request made before it
  // appears in the list.
  new_window_requested(app, "main", "corvane://localhost/index.html");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/x"});
}

TEST_F(PageHandlers, DownloadsOnlyOfPageMadeDataIntoDownloads) {
  char tmpl[] = "/tmp/cv-dl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  fake.set_folders(std::nullopt, dir.string());
  const std::string blob = "blob:corvane://localhost/6f1c0f0e-2b3a-4e3b-9d8e-1a2b3c4d5e6f";
  EXPECT_EQ(download_starting(app, {"main", blob, "x:y.json"}), (dir / "x_y.json").string());
  // An empty suggestion is replaced before cleaning, which is why the result has a .json extension
  // that download_target alone would not add.
  EXPECT_EQ(download_starting(app, {"main", blob, ""}), (dir / "corvane-export.json").string());
  // Only the last path component is kept; cleaning the whole suggestion would have given
  // "sub_dir_a.txt".
  EXPECT_EQ(download_starting(app, {"main", blob, "sub/dir/a.txt"}), (dir / "a.txt").string());
  // A suggestion that is not valid UTF-8 is dropped as a whole here, whereas download_target would
  // replace the bad byte with an underscore.
  EXPECT_EQ(download_starting(app, {"main", blob, "bad\xff.txt"}), (dir / "corvane-export.json").string());
  const char* refused[] = {"https://example.org/a.json", "data:text/plain,hi", "blob:https://example.org/1",
                           "blob:null/1", "blob:corvane://evil/1"};
  // A blob address counts only when the origin inside it is the application's own; another site,
  // "null" or another host under the same scheme is refused.
  for (const char* url : refused) EXPECT_EQ(download_starting(app, {"main", url, "a.json"}), std::nullopt) << url;
  EXPECT_EQ(download_starting(app, {"alert", blob, "a.json"}), std::nullopt);
  // With no downloads folder known, even an acceptable blob from the main window is refused.
  fake.set_folders(std::nullopt, std::nullopt);
  EXPECT_EQ(download_starting(app, {"main", blob, "a.json"}), std::nullopt);
  std::filesystem::remove_all(dir);

  ops();
  download_finished(app, {"main", blob, "/home/u/Downloads/report (2).pdf", true});
  download_finished(app, {"main", blob, std::nullopt, false});
  fake.drain();
  EXPECT_EQ(fake.scripts("main"),
            (std::vector<std::string>{
                R"(window.dispatchEvent(new CustomEvent('corvane:download-finished',{detail:{"name":"report (2).pdf","ok":true}}));)",
                R"(window.dispatchEvent(new CustomEvent('corvane:download-finished',{detail:{"name":"The file","ok":false}}));)"}));
}

}  // namespace
}  // namespace corvane::main_window

namespace corvane::main_window {
namespace {

class WindowEvents : public MainWindow {
 protected:
  void SetUp() override {
    // The base set-up must run first, because it registers the state that the next line fills in.
    MainWindow::SetUp();
    app.state()->settings = settings::SettingsStore::load(std::nullopt, managed::Policy{});
  }
  // Returns the handler's answer: true means the default action, such as closing the window, is to
  // be stopped.
  bool event(shell::WindowEvent e) {
    bool prevented = false;
    fake.run_sync([&] { prevented = on_window_event(app, "main", e); });
    return prevented;
  }
  static constexpr const char* kLockScript = "window.dispatchEvent(new Event('corvane:lock'));";
};

TEST_F(WindowEvents, CloseLocksAndHidesWithATrayOrLetsTheWindowGo) {
  app.state()->tray_present = true;
  app.state()->quick_mode = true;
  EXPECT_TRUE(event(shell::WindowEvent::CloseRequested));
  auto log = ops();
  // The lock script goes to the page before the window is hidden.
  EXPECT_EQ(log.front(), (FakeShell::Op{"eval", "main", kLockScript}));
  EXPECT_EQ(log.back(), (FakeShell::Op{"hide", "main", ""}));
  EXPECT_FALSE(app.state()->quick_mode);

  app.state()->tray_present = false;
  // Without a tray the close goes ahead. The page is still told to lock, and nothing is hidden.
  EXPECT_FALSE(event(shell::WindowEvent::CloseRequested));
  log = ops();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (FakeShell::Op{"eval", "main", kLockScript}));
}

TEST_F(WindowEvents, FocusLossHidesQuickAccessOrLocksOnlyWithLockOnBlur) {
  event(shell::WindowEvent::FocusLost);
  EXPECT_TRUE(ops().empty());  // lockOnBlur off

  // This is a copy, so the change has no effect until set() stores it.
  auto personal = app.state()->settings->personal();
  personal.lockOnBlur = true;
  ASSERT_TRUE(app.state()->settings->set(personal));
  event(shell::WindowEvent::FocusLost);
  EXPECT_EQ(ops(), (std::vector<FakeShell::Op>{{"eval", "main", kLockScript}}));

  // lockOnBlur is still on, so the absence of a lock script shows that quick access takes
  // precedence.
  app.state()->quick_mode = true;  // quick access hides instead of locking
  event(shell::WindowEvent::FocusLost);
  EXPECT_EQ(ops(), (std::vector<FakeShell::Op>{{"keep_above", "main", "off"}, {"hide", "main", ""}}));

  app.state()->biometric_prompt = true;  // a biometric prompt took the focus: nothing
  event(shell::WindowEvent::FocusLost);
  EXPECT_TRUE(ops().empty());
}

}  // namespace
}  // namespace corvane::main_window
