// The browser-extension inventory over the profiles of the current HOME and XDG_CONFIG_HOME
// (bench/extensions_bench.sh points them at a real Chromium profile and sets python3 beside it),
// and the change stamp that the system watcher takes at every pass.
#include <benchmark/benchmark.h>

#include "watch/extensions.h"

namespace {

void BM_ExtensionsAll(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto list = corvane::extensions::all();
    count = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["extensions"] = static_cast<double>(count);
}
BENCHMARK(BM_ExtensionsAll)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SettingsStamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvane::extensions::settings_stamp());
}
BENCHMARK(BM_SettingsStamp)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
