// downloads::recent over the folder named by CORVANE_BENCH_DOWNLOADS (bench/downloads_hash.sh fills
// it with 50 risky files), one listing with every digest per iteration.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "browser/downloads.h"

namespace {

void BM_DownloadsRecent(benchmark::State& state) {
  const char* dir = std::getenv("CORVANE_BENCH_DOWNLOADS");
  if (dir == nullptr) {
    state.SkipWithError("CORVANE_BENCH_DOWNLOADS is not set");
    return;
  }
  for (auto _ : state) {
    const auto files = corvane::downloads::recent(dir, 0);
    bool all_hashed = files.size() == corvane::downloads::kMaxFiles;
    for (const auto& f : files) all_hashed = all_hashed && f.sha256.has_value();
    if (!all_hashed) {
      state.SkipWithError("expected 50 listed files, each with a digest");
      return;
    }
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_DownloadsRecent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
