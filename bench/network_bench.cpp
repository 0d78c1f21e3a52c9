// The network snapshot's costs: one whole snapshot of this computer (lsof, the parse, /proc for the
// names and paths it needs; bench/network_snapshot.sh runs it beside the bare lsof and ss with 2,000
// loopback connections open), and the parse and judgement alone over a canned listing.
#include <benchmark/benchmark.h>

#include <string>

#include "watch/network.h"

namespace {

void BM_NetworkSnapshot(benchmark::State& state) {
  const corvane::network::Sources sources = corvane::network::system_sources();
  for (auto _ : state) {
    const corvane::network::Snapshot s = corvane::network::snapshot(sources);
    if (!s.supported) {
      state.SkipWithError("lsof gave no listing");
      break;
    }
    state.counters["connections"] = static_cast<double>(s.connections.size());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NetworkSnapshot)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// A listing of `count` established connections of 50 programs, as lsof prints them.
std::string listing(int count) {
  std::string out = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
  for (int i = 0; i < count; ++i) {
    out += "prog" + std::to_string(i % 50) + " " + std::to_string(1000 + i % 50) + " user " + std::to_string(i) +
           "u IPv4 " + std::to_string(90000 + i) + " 0t0 TCP 10.0.0.2:" + std::to_string(20000 + i) +
           "->93.184.216." + std::to_string(i % 250) + ":443 (ESTABLISHED)\n";
  }
  return out;
}

void BM_JudgeListing(benchmark::State& state) {
  const std::string text = listing(static_cast<int>(state.range(0)));
  corvane::network::Sources none;
  for (auto _ : state) benchmark::DoNotOptimize(corvane::network::judge(text, none));
}
BENCHMARK(BM_JudgeListing)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
