// URLs parsed per second over bench/url_corpus.txt (5,000 real-looking URLs; see bench/url_corpus.py), the same
// corpus that bench/url_node.mjs gives to node's URL parser. bench/url_compare.sh runs both.
// The corpus path can be set with CORVANE_URL_CORPUS.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/url.h"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    const char* env = std::getenv("CORVANE_URL_CORPUS");
    const std::filesystem::path path =
        env != nullptr ? std::filesystem::path(env) : std::filesystem::path(__FILE__).parent_path() / "url_corpus.txt";
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::vector<std::string> out;
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }();
  return lines;
}

void BM_ParseCorpus(benchmark::State& state) {
  const auto& urls = corpus();
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const auto& text : urls) {
      auto url = corvane::url::parse(text);
      if (!url) ++failures;
      benchmark::DoNotOptimize(url);
    }
  }
  if (failures != 0) state.SkipWithError("a corpus URL failed to parse");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_ParseCorpus)->UseRealTime();  // wall-clock, as node is measured

void BM_ParseRelativeToBase(benchmark::State& state) {
  const auto base = corvane::url::parse("https://www.example.com/a/b/c/index.html?x=1");
  const std::vector<std::string> inputs = {"d.html", "../up/x?y=2", "/root/path", "?q=z", "#frag", "//other.org/p",
                                           "./a/./b/../c", "https://abs.example/"};
  for (auto _ : state) {
    for (const auto& text : inputs) benchmark::DoNotOptimize(corvane::url::parse(text, &*base));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(BM_ParseRelativeToBase);

void BM_DomainToAsciiIdn(benchmark::State& state) {
  const std::vector<std::string> domains = {"m\xC3\xBCller.de", "\xE4\xBE\x8B\xE3\x81\x88.jp", "fa\xC3\x9F.de",
                                            "\xD1\x80\xD0\xB0\xD1\x83\xD1\x80\xD0\xB0l.com"};
  for (auto _ : state) {
    for (const auto& d : domains) benchmark::DoNotOptimize(corvane::url::domain_to_ascii(d));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * domains.size()));
}
BENCHMARK(BM_DomainToAsciiIdn);

// The two 1 MiB URLs that bench/url_node.mjs also builds: a host of "\u00E4." labels (ICU's UTS #46 and Punycode),
// and a path of "a/../" (a segment written and taken off again). The time must grow in step with the size.
std::string long_input(bool host) {
  std::string text = host ? "https://" : "https://example.com/";
  const std::string unit = host ? "\xC3\xA4." : "a/../";
  while (text.size() < (std::size_t{1} << 20)) text += unit;
  return text + "/x";
}

void parse_long(benchmark::State& state, bool host) {
  const std::string text = long_input(host);
  for (auto _ : state) {
    auto url = corvane::url::parse(text);
    if (!url) state.SkipWithError("the long input failed to parse");
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseLongNonAsciiHost(benchmark::State& state) { parse_long(state, true); }
BENCHMARK(BM_ParseLongNonAsciiHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseLongDotSegmentPath(benchmark::State& state) { parse_long(state, false); }
BENCHMARK(BM_ParseLongDotSegmentPath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
