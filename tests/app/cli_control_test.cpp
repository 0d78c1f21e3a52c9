/*
 * Checks the switch for the command-line server, the path of a request through the page, and the
 * record that describes the command-line tool. A client writes a framed request to the socket, the
 * server turns it into an event for the main window, and cli_reply with the event's id sends the
 * page's answer back to the waiting client. The server works on its own threads, so the tests poll
 * for its effects. The CliInfo tests pass paths in directly and need no window.
 */
#include "app/cli_control.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ipc_support.h"
#include "shell/fake/fake_shell.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TempHome;
using testing::eventually;
using testing::frame;

class CommandLineControl : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    fake.run_sync([&] { fake.create_window(spec); });
    fake.clear_log();
  }
  // Events reach the page through the UI queue, so it is drained before the scripts are counted.
  std::vector<std::string> main_scripts() {
    fake.drain();
    return fake.scripts("main");
  }

  TempHome home;
  shell::FakeShell fake;
  runtime::Runtime rt{2};
  App app{fake, rt};
  // The path given is that of this test program, which is also the process RawClient connects
  // from; the request below is therefore expected to arrive as verified.
  std::shared_ptr<cli_server::CliServer> server = std::make_shared<cli_server::CliServer>(
      rt, cli_server::CliServer::Options{10s, std::filesystem::canonical("/proc/self/exe")});
};

TEST_F(CommandLineControl, RequestBecomesAPageEventAndCliReplyAnswersIt) {
  ASSERT_TRUE(apply_command_line(app, *server, true).ok());
  RawClient client(home.socket());
  ASSERT_TRUE(client.send(frame(R"({"type":"resolve","refs":["cv://a/b"],"command":"c","cwd":"/"})")));
  // The request is read on another thread, so the event shows up some time after send() returns.
  ASSERT_TRUE(eventually([&] { return main_scripts().size() == 1; }));

  const std::string script = main_scripts()[0];
  const std::string head = "window.dispatchEvent(new CustomEvent('corvane:cli-request',{detail:";
  ASSERT_TRUE(script.starts_with(head)) << script;
  ASSERT_TRUE(script.ends_with("}));"));
  // Cuts the JSON out between the head and the four closing characters "}));".
  const auto detail = json::Value::parse(script.substr(head.size(), script.size() - head.size() - 4));
  EXPECT_EQ(detail["refs"], json::Value({"cv://a/b"}));
  EXPECT_EQ(detail["verified"], true);

  // The main window came back and asked for attention before the event.
  const auto log = fake.log();
  std::vector<std::string> ops;
  for (const auto& op : log) ops.push_back(op.op);
  const auto show = std::find(ops.begin(), ops.end(), "show");
  const auto attention = std::find(ops.begin(), ops.end(), "attention");
  const auto eval = std::find(ops.begin(), ops.end(), "eval");
  // The three comparisons with the last one form a chain: each position lies before the next and
  // "eval" before the end, so a missing "show" or "attention" fails too.
  EXPECT_LT(show, attention);
  EXPECT_LT(attention, eval);
  EXPECT_NE(eval, ops.end());

  EXPECT_EQ(cli_reply(*server, detail["id"], {{"values", {{"cv://a/b", "v"}}}}), nullptr);
  EXPECT_EQ(client.read_frame(), R"({"ok":true,"values":{"cv://a/b":"v"}})");
  // An id that is not waiting gets the same null answer as a served one, not an error.
  EXPECT_EQ(cli_reply(*server, "unknown", nullptr), nullptr);
}

TEST_F(CommandLineControl, OnTwiceKeepsTheEndpointAndOneEventPerRequest) {
  ASSERT_TRUE(apply_command_line(app, *server, true).ok());
  ASSERT_TRUE(apply_command_line(app, *server, true).ok());
  EXPECT_EQ(server->running(), home.socket());
  RawClient client(home.socket());
  ASSERT_TRUE(client.send(frame(R"({"type":"resolve","refs":["cv://a/b"]})")));
  ASSERT_TRUE(eventually([&] { return main_scripts().size() == 1; }));
  // A second handler left by the second switch-on would send its event about now; without the
  // pause the count could be read too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(main_scripts().size(), 1u);

  // Switching off answers the request still open with "timeout" at once, rather than leaving the
  // client to wait out the 10 seconds.
  EXPECT_TRUE(apply_command_line(app, *server, false).ok());
  EXPECT_EQ(client.read_frame(), R"({"error":"timeout","ok":false})");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home.socket()); }));
  EXPECT_EQ(cli_info(*server, false)["endpoint"], nullptr);
}

TEST_F(CommandLineControl, WithoutHomeTheServerStaysOff) {
  ::unsetenv("HOME");
  // The socket's place is derived from HOME, so without it the switch fails. The record still
  // reports the setting as on, with no endpoint.
  EXPECT_EQ(apply_command_line(app, *server, true).error(), "no_home");
  const auto info = cli_info(*server, true);
  EXPECT_EQ(info["enabled"], true);
  EXPECT_EQ(info["endpoint"], nullptr);
}

TEST(CliInfo, InstalledAndOnPath) {
  TempHome home;
  const auto bin = home.path() / "bin";
  std::filesystem::create_directory(bin);
  const auto exe = bin / "corvane";
  const std::string cvn = (bin / "cvn").string();

  EXPECT_EQ(json::compact(cli_info(false, std::nullopt, exe, std::nullopt)),
            R"({"enabled":false,"endpoint":null,"installed":false,"onPath":false,"path":")" + cvn + R"("})");
  // The file is created without an execute bit, so being a regular file is enough to count as
  // installed.
  std::ofstream(bin / "cvn") << "#!/bin/sh\n";
  EXPECT_EQ(cli_info(true, "/h/.corvane/cli.sock", exe, std::nullopt),
            json::Value({{"enabled", true},
                         {"endpoint", "/h/.corvane/cli.sock"},
                         {"installed", true},
                         {"onPath", false},
                         {"path", cvn}}));

  // Entries are compared as folders, not as text: trailing slashes and "/./" make no difference,
  // and empty entries are passed over. A longer name that merely starts the same, or the parent
  // folder, does not match.
  const struct {
    std::string path;
    bool on;
  } paths[] = {
      {bin.string(), true},
      {"/usr/bin:" + bin.string() + "/", true},
      {"/usr/bin::" + bin.string() + "//:/bin", true},
      {"/usr/bin:" + bin.string() + "/./", true},
      {"/usr/bin:" + bin.string() + "x", false},
      {"/usr/bin:" + bin.parent_path().string(), false},
      {"", false},
      {":", false},
  };
  for (const auto& p : paths) EXPECT_EQ(cli_info(true, std::nullopt, exe, p.path)["onPath"], p.on) << p.path;

  // A folder named cvn is not an installed tool; no executable path gives nulls.
  std::filesystem::remove(bin / "cvn");
  std::filesystem::create_directory(bin / "cvn");
  EXPECT_EQ(cli_info(true, std::nullopt, exe, std::nullopt)["installed"], false);
  EXPECT_EQ(json::compact(cli_info(true, std::nullopt, std::nullopt, bin.string())),
            R"({"enabled":true,"endpoint":null,"installed":false,"onPath":false,"path":null})");
}

// This form takes the program's path from the running process, so the tool is looked for in the
// build folder beside the test.
TEST(CliInfo, RunningProgramAndInstallPath) {
  runtime::Runtime rt{1};
  cli_server::CliServer server(rt);
  const auto info = cli_info(server, false);
  EXPECT_EQ(info["path"], (testing::build_dir() / "cvn").string());
  EXPECT_EQ(info["installed"], true) << "the build puts cvn beside the test program";
  EXPECT_EQ(cli_install_path(), "manual");
}

}  // namespace
}  // namespace corvane
