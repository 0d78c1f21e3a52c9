// Serving from the asset bundle decodes every response afresh. These benchmarks measure that decode
// and a whole response, beside the brotli command (brotli -t, a full decode) decoding the same streams (when it is installed;
// the command's start-up is spread over many decodes in one run).
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/assets.h"

namespace {

using corvane::assets::Asset;

// About 1 MiB of script-like text with enough variety that it does not collapse to nothing.
const std::string& large_text() {
  static const std::string text = [] {
    static const char* const kWords[] = {"const", "function", "return", "window", "document", "element",
                                         "addEventListener", "detail", "payload", "invoke", "Promise",
                                         "settings", "value", "=>", "{", "}", "(", ")", ";", "if", "else"};
    std::string s;
    std::uint32_t x = 12345;
    while (s.size() < (1u << 20)) {
      x = x * 1664525u + 1013904223u;
      s += kWords[(x >> 16) % std::size(kWords)];
      s += (x & 0x700) ? ' ' : '\n';
      if ((x & 0xF000) == 0) s += std::to_string(x % 100000);
    }
    return s;
  }();
  return text;
}

struct Stream {
  std::vector<std::uint8_t> bytes;
  Asset asset;
};

const Stream& large_stream() {
  static const Stream s = [] {
    const std::string& text = large_text();
    Stream out;
    out.bytes.resize(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.bytes.size();
    BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                          &size, out.bytes.data());
    out.bytes.resize(size);
    out.asset = Asset{"/large.js", out.bytes, text.size()};
    return out;
  }();
  return s;
}

const Asset& largest_embedded() {
  const auto& assets = corvane::assets::embedded().assets;
  return *std::max_element(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.size < b.size; });
}

void BM_ServeConsole(benchmark::State& state) {
  const auto& bundle = corvane::assets::embedded();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = corvane::assets::serve(bundle, "corvane://localhost/index.html");
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServeConsole);

void decode_bench(benchmark::State& state, const Asset& asset) {
  for (auto _ : state) {
    auto body = corvane::assets::decode(asset);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset.size));
  state.counters["stored"] = static_cast<double>(asset.stream.size());
  state.counters["decoded"] = static_cast<double>(asset.size);
}

void BM_DecodeLargestPage(benchmark::State& state) { decode_bench(state, largest_embedded()); }
BENCHMARK(BM_DecodeLargestPage);

void BM_Decode1MiB(benchmark::State& state) { decode_bench(state, large_stream().asset); }
BENCHMARK(BM_Decode1MiB);

// The brotli command decoding `copies` copies of the stream in one run, the time reported per decode.
// It takes several files only with -t, which decodes each in full and discards the output.
void cli_bench(benchmark::State& state, const Asset& asset, int copies) {
  if (std::system("command -v brotli >/dev/null 2>&1") != 0) {
    state.SkipWithError("the brotli command is not installed");
    return;
  }
  char temp[] = "/tmp/corvane-bench-XXXXXX";
  const int fd = mkstemp(temp);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  close(fd);
  std::ofstream(temp, std::ios::binary)
      .write(reinterpret_cast<const char*>(asset.stream.data()), static_cast<std::streamsize>(asset.stream.size()));
  std::string command = "brotli -t";
  for (int i = 0; i < copies; ++i) (command += ' ') += temp;
  command += " >/dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("brotli -t failed");
      break;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / copies);
  }
  unlink(temp);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset.size));
}

void BM_BrotliCliLargestPage(benchmark::State& state) { cli_bench(state, largest_embedded(), 500); }
BENCHMARK(BM_BrotliCliLargestPage)->UseManualTime()->Iterations(20);

void BM_BrotliCli1MiB(benchmark::State& state) { cli_bench(state, large_stream().asset, 50); }
BENCHMARK(BM_BrotliCli1MiB)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
