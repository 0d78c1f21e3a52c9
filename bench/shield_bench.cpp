// The clipboard classification on three 8 KiB texts: prose of about 100 lines; a text holding keys
// and card numbers; a worst case of two lines just under 4,096 bytes built from near misses of every
// pattern, so that each rule runs as far as it can before failing. BM_Classify gives the time per
// call (median of the repetitions), BM_Throughput the rate over 8 MiB of the same text, one
// classify call per 8 KiB, as a clipboard watcher would meet it.
//
//   shield_bench --write DIR   writes prose.txt, keys.txt, worst.txt and patterns.txt (the 22
//                              patterns, one a line) for bench/shield_compare.sh, and exits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "scan/rules.h"
#include "shield/shield.h"

namespace {

constexpr std::size_t kTextBytes = 8192;
constexpr std::size_t kThroughputBytes = 8u << 20;

// Repeats `unit` and cuts the result to `bytes`, ending it with a line break.
std::string fill(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes - 1);
  out += '\n';
  return out;
}

std::string prose() {
  const char* lines[] = {
      "The meeting moved to Thursday afternoon, after the budget review and before the team lunch.",
      "Please bring the printed agenda, the notes from last week, and any questions about the plan.",
      "We walked along the river until the light faded, then took the long way home through the park.",
      "Remember to water the plants on the balcony; the basil in particular needs it every other day.",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < kTextBytes; ++i) {
    out += lines[i % 4];
    out += '\n';
  }
  out.resize(kTextBytes - 1);
  out += '\n';
  return out;
}

// Settings lines with card numbers and keys; the one real key sits on the last line, so every rule
// looks at the whole text before it is found.
std::string keys() {
  const std::string unit =
      "payment_card = 4111 1111 1111 1112   # test card, wrong check digit\n"
      "backup_card  = 5555-5555-5555-4445\n"
      "aws_key_id   = AKIAEXAMPLEEXAMPLEXX\n"
      "token        = ghp_EXAMPLE000000000000000000000000000000\n"
      "api_key      = sk-your_key_here\n";
  const std::string last = "key = AKIAIOSFODNN7REALKEY and 4012888888881881\n";
  return fill(unit, kTextBytes - last.size()) + last;
}

// Near misses of every pattern, over and over, on two lines of 4,095 bytes: a token one character
// short, digit groups too long for a card, prefixes of every key family, password assignments
// whose value is too short, connection strings without a password.
std::string worst() {
  const std::string unit =
      "eyJhbGciOiJIUz.eyJzdWIiOiIxMjM.dozjgNryP4J3jVm "
      "1234 5678 9012 3456 7890 1234 "
      "AKIA123 ghp_abc glpat-abc xoxb-1 sk_live_1 AIza1 sk-ant-1 sk-12 SG.a.b "
      "password=abc secret:xy api-key=1234567 "
      "postgres://user@host mysql://u:@h AccountKey=abc npm_abc "
      "0x52908400098527886E0F7030069857D2E4169E ";
  std::string line = unit;
  while (line.size() < 4095) line += unit;
  line.resize(4095);
  std::string out = line + '\n' + line + '\n';
  out.resize(kTextBytes);
  return out;
}

const std::string& text(int which) {
  static const std::string texts[] = {prose(), keys(), worst()};
  return texts[which];
}

const char* kNames[] = {"prose", "keys", "worst"};

void BM_Classify(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::shield::classify(t));
}
BENCHMARK(BM_Classify)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_Throughput(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  const std::size_t calls = kThroughputBytes / t.size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < calls; ++i) benchmark::DoNotOptimize(corvane::shield::classify(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * calls * t.size()));
}
BENCHMARK(BM_Throughput)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

bool write(const std::string& dir) {
  for (int i = 0; i < 3; ++i) {
    std::ofstream out(dir + "/" + kNames[i] + ".txt", std::ios::binary);
    out << text(i);
    if (!out) return false;
  }
  std::ofstream out(dir + "/patterns.txt", std::ios::binary);
  for (const corvane::sprawl::Rule& rule : corvane::sprawl::RULES) out << rule.pattern << '\n';
  for (std::string_view p : corvane::shield::patterns()) out << p << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    if (write(argv[2])) return 0;
    std::fprintf(stderr, "cannot write to %s\n", argv[2]);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
