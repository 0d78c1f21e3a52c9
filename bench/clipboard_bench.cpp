// The clipboard layer and the screen-sharing detection beside the tools a program without them would
// run: the clipboard watcher's idle question (has the clipboard changed?) answered by the XFixes
// count against asking the selection's owner with `xclip -o -t TARGETS`; a read of our own and of
// another program's text against `xclip -o`; and the process names from /proc against
// `ps -A -o comm=`. The X11 benchmarks need a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/x11_clipboard.h"
#include "shield/presentation.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

std::unique_ptr<platform::Clipboard>& clipboard() {
  static std::unique_ptr<platform::Clipboard> clip =
      std::getenv("DISPLAY") != nullptr ? platform::open_x11_clipboard({}) : nullptr;
  return clip;
}

bool need_display(benchmark::State& state) {
  if (clipboard()) return true;
  state.SkipWithError("no X display (run under xvfb-run)");
  return false;
}

// Another program holds a text of `size` bytes on the clipboard while it lives.
class Peer {
 public:
  explicit Peer(std::size_t size) {
    const std::string path = "/tmp/cv-clipboard-bench-" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary) << std::string(size, 'p');
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    platform::SpawnOptions options;
    options.stdin_fd = in;
    options.stdout_fd = options.stderr_fd = platform::kNullStream;
    const std::vector<std::string> args = {"-quiet", "-selection", "clipboard", "-i"};
    pid_ = platform::spawn("xclip", args, options).pid;
    ::close(in);
    std::filesystem::remove(path);
    for (int i = 0; i < 100; ++i) {
      secret::String text;
      if (clipboard()->read_text(text) == platform::Clipboard::Read::Text && text.size() == size) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

void BM_ChangeCount(benchmark::State& state) {
  if (!need_display(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(clipboard()->change_count());
}
BENCHMARK(BM_ChangeCount);

void BM_XclipTargets(benchmark::State& state) {
  if (!need_display(state)) return;
  clipboard()->write_secret("s3cret");
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::run_with_input("xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"},
                                                  std::nullopt, 5s));
  }
}
BENCHMARK(BM_XclipTargets)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadOwnText(benchmark::State& state) {
  if (!need_display(state)) return;
  clipboard()->write_secret(std::string(4096, 's'));
  for (auto _ : state) {
    secret::String text;
    benchmark::DoNotOptimize(clipboard()->read_text(text));
  }
}
BENCHMARK(BM_ReadOwnText)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadOtherProgramsText(benchmark::State& state) {
  if (!need_display(state)) return;
  Peer peer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    secret::String text;
    if (clipboard()->read_text(text) != platform::Clipboard::Read::Text) state.SkipWithError("no text read");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadOtherProgramsText)->Arg(4096)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer: the same reads by xclip, a process each.
void BM_XclipReadsOtherProgramsText(benchmark::State& state) {
  if (!need_display(state)) return;
  Peer peer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::run_with_input("xclip", {"-selection", "clipboard", "-o"}, std::nullopt, 5s));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XclipReadsOtherProgramsText)->Arg(4096)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunningFromProc(benchmark::State& state) {
  std::size_t names = 0;
  for (auto _ : state) names = presentation::running().size();
  state.counters["processes"] = static_cast<double>(names);
}
BENCHMARK(BM_RunningFromProc)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PsComm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::run_with_input("ps", {"-A", "-o", "comm="}, std::nullopt, 3s));
}
BENCHMARK(BM_PsComm)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
