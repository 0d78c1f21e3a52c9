// The cost of running a system tool through run_with_input, next to starting the same tool
// directly (posix_spawn + waitpid), and the throughput of the text filters.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "base/text.h"

// Prices each layer of starting a process: the same two commands go through a bare posix_spawn,
// the project's spawn and run_with_input, so results with the same argument can be set side by
// side. A further run sends input through cat and back, and the text filters work on one repeated
// byte mix. Inputs are built before the timed loops, and a failed spawn or tool reports an error.
extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Tool {
  std::string program;
  std::vector<std::string> args;
};

// Picked by state.range(0) with no bounds check: Arg(0) is true, which prints nothing, and Arg(1)
// is ps, which prints process 1's name without a header. A new row needs its own Arg.
const Tool kTools[] = {
    {"/bin/true", {}},
    {"/bin/ps", {"-p", "1", "-o", "comm="}},
};

// The baseline: posix_spawn with standard output to the null device, then waitpid.
void BM_DirectSpawn(benchmark::State& state) {
  const Tool& tool = kTools[state.range(0)];
  std::vector<char*> argv{const_cast<char*>(tool.program.c_str())};
  for (const auto& a : tool.args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    // Reaping inside the loop counts the child's whole run in the measured time and keeps zombies
    // from piling up.
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetLabel(tool.program);
}
BENCHMARK(BM_DirectSpawn)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Our spawn primitive alone (fork and exec, signals reset, descriptors closed), then waitpid.
void BM_PlatformSpawn(benchmark::State& state) {
  const Tool& tool = kTools[state.range(0)];
  corvane::platform::SpawnOptions options;
  options.stdin_fd = corvane::platform::kNullStream;
  options.stdout_fd = corvane::platform::kNullStream;
  options.stderr_fd = corvane::platform::kNullStream;
  options.own_process_group = true;
  for (auto _ : state) {
    const auto child = corvane::platform::spawn(tool.program, tool.args, options);
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
  state.SetLabel(tool.program);
}
BENCHMARK(BM_PlatformSpawn)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The whole routine: pipes, spawn, exit watch, output read and decoded.
void BM_RunWithInput(benchmark::State& state) {
  const Tool& tool = kTools[state.range(0)];
  for (auto _ : state) {
    auto out = corvane::platform::run_with_input(tool.program, tool.args, std::nullopt, 5s);
    // Tests the optional, not the text: true prints nothing, and its empty output still counts as
    // success.
    if (!out) {
      state.SkipWithError("tool failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(tool.program);
}
BENCHMARK(BM_RunWithInput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// With standard input: the writer thread joins in.
void BM_RunWithInputCat(benchmark::State& state) {
  const std::string input(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto out = corvane::platform::run_with_input("/bin/cat", {}, input, 5s);
    if (!out || out->size() != input.size()) {
      state.SkipWithError("cat failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 1 MiB is more than a Linux pipe holds by default (64 KiB), so cat's output has to be drained
// while input is still being written.
BENCHMARK(BM_RunWithInputCat)->Arg(16)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Repeats a 30-byte piece and cuts at an exact byte count, which may split a character: for 80,
// three pieces make 90 and the cut leaves only the E2 of E2 80 83. The FF is never valid UTF-8, so
// both sizes hold malformed input.
std::string mixed_text(std::size_t size) {
  const std::string piece = "plain ascii text\t\xC3\xA9\xE2\x80\x83\xF0\x9F\x98\x80\xC2\x85\xFF ";
  std::string text;
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}

void BM_Printable(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::text::printable(text, text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Printable)->Arg(80)->Arg(1 << 20);

void BM_StripWhitespace(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::text::strip_whitespace(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StripWhitespace)->Arg(80)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
