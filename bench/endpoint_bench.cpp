// The endpoint checks' costs: one tool run through endpoint::run (bench/endpoint_run.sh sets 600 of
// them beside a shell loop of the same tool), and the program list's reader over a large list.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "watch/endpoint.h"

namespace {

using namespace std::chrono_literals;

// One run of /bin/true: pipe, spawn, the wait on its exit descriptor, reap.
void BM_EndpointRunTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto out = corvane::endpoint::run("/bin/true", {}, 10s);
    if (!out) {
      state.SkipWithError("/bin/true failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EndpointRunTrue)->Iterations(600)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The intermediate text of `count` programs in reverse order, with names that need Unicode lower case.
std::string program_text(int count) {
  corvane::json::Value list = corvane::json::Value::array();
  for (int i = count; i > 0; --i) {
    list.push_back({{"n", (i % 2 ? "Änderung " : "zeta ") + std::to_string(i)}, {"v", "1." + std::to_string(i % 13)},
                    {"p", "org.example.p" + std::to_string(i)}});
  }
  return corvane::json::compact(list);
}

void BM_ParsePrograms(benchmark::State& state) {
  const std::string text = program_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::endpoint::parse_programs(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParsePrograms)->Arg(600)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
