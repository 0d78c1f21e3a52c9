#include "shield/presentation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace corvane::presentation {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Names = std::vector<std::string>;
using Reasons = std::vector<std::string>;

TEST(PresentationDetect, ByExactNameOneReasonAFamily) {
  const std::string long_name = "obs" + std::string(20 * 4, 'x');  // no program of the list
  std::string exes = "obs";
  for (int i = 0; i < 20; ++i) exes += ".exe";  // 83 characters, every ".exe" removed for the look-up
  struct Case {
    const char* name;
    Names names;
    Reasons reasons;
  } cases[] = {
      {"a Windows name in capitals", {"OBS.exe"}, {"OBS Studio (OBS.exe)"}},
      {"two processes of one program", {"bash", "obs", "obs64"}, {"OBS Studio (obs)"}},
      {"the first process names its family", {"cpthost", "zoomsharehelper"}, {"Zoom screen sharing (cpthost)"}},
      {"names must match exactly", {"obs-studio", "zoom", "OBS Studio", "sleep", long_name}, {}},
      {"every trailing .exe goes", {"Kazam.EXE.exe"}, {"Kazam (Kazam.EXE.exe)"}},
      {"a name with a space", {"Streamlabs OBS"}, {"Streamlabs (Streamlabs OBS)"}},
      {"families in the order of the list", {"peek", "", "kazam", "SimpleScreenRecorder"},
       {"Peek (peek)", "Kazam (kazam)", "SimpleScreenRecorder (SimpleScreenRecorder)"}},
      {"the name shown is cut to 60 characters", {exes}, {"OBS Studio (" + exes.substr(0, 60) + ")"}},
      {"nothing running", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Presentation p = detect(c.names);
    EXPECT_EQ(p.reasons, c.reasons);
    EXPECT_EQ(p.sharing, !c.reasons.empty());
  }
}

TEST(PresentationDetect, WrittenAsSharingThenReasons) {
  EXPECT_EQ(json::compact(detect({}).to_json()), R"({"sharing":false,"reasons":[]})");
  EXPECT_EQ(json::compact(detect({"loom"}).to_json()), R"j({"sharing":true,"reasons":["Loom recording (loom)"]})j");
}

TEST(PresentationRunning, NamesAreTheLastPartCleanedAndCut) {
  char tmpl[] = "/tmp/cv-running-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  auto argv0 = [&](const std::string& pid, const std::string& text) {
    fs::create_directories(root / pid);
    std::ofstream(root / pid / "cmdline", std::ios::binary) << text << '\0';
  };
  fs::create_directories(root / "1");
  fs::create_symlink("/opt/recorders/SimpleScreenRecorder", root / "1" / "exe");
  argv0("2", "C:\\Tools\\OBS.exe");
  argv0("3", "  kazam \t");
  argv0("4", "bad\x01name\x7f");
  argv0("5", std::string(100, 'n'));
  argv0("6", "ends/with/");
  EXPECT_EQ(running(root), (Names{"SimpleScreenRecorder", "OBS.exe", "kazam", "badname", std::string(80, 'n'), ""}));
  fs::remove_all(root);
}

// A running program, stopped and reaped by its pid at the end.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.stdin_fd = options.stdout_fd = options.stderr_fd = platform::kNullStream;
    pid_ = platform::spawn(program, args, options).pid;
  }
  ~Process() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool has_reason(const Presentation& p, const std::string& reason) {
  return std::find(p.reasons.begin(), p.reasons.end(), reason) != p.reasons.end();
}

TEST(PresentationCheck, FindsARecorderByItsExecutableNotByItsFirstArgument) {
  char tmpl[] = "/tmp/cv-recorder-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // A name longer than the 15 bytes the kernel keeps for a process.
  const fs::path recorder = dir / "simplescreenrecorder";
  fs::copy_file("/bin/sleep", recorder);
  fs::permissions(recorder, fs::perms::owner_all);
  const std::string reason = "SimpleScreenRecorder (simplescreenrecorder)";

  Process renamed("/bin/bash", {"-c", "exec -a obs /bin/sleep 30"});
  ASSERT_GT(renamed.pid(), 0);
  // Waits until bash has become the renamed sleep.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(renamed.pid()) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    if (first == "obs") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    Process running_recorder(recorder, {"30"});
    ASSERT_GT(running_recorder.pid(), 0);
    const Presentation p = check();
    EXPECT_TRUE(p.sharing);
    EXPECT_TRUE(has_reason(p, reason)) << json::compact(p.to_json());
    EXPECT_FALSE(has_reason(p, "OBS Studio (obs)")) << json::compact(p.to_json());
  }
  EXPECT_FALSE(has_reason(check(), reason));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::presentation
