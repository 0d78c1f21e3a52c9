// The installer check's SHA-256: streamed through a 1 MiB buffer, next to coreutils' sha256sum on
// the same file in the same run, and next to reading the whole file into memory first. The file
// (200 MiB unless UPDATES_BENCH_MIB says otherwise) is written once to the temporary folder and
// read from the page cache by every run. Counters: the process's peak resident size after the run
// (the sha256sum run reports sha256sum's own, measured by GNU time), in KiB.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "app/self_update.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// The test file: pseudo-random bytes, removed when the program ends.
class Installer {
 public:
  Installer() {
    const char* mib = std::getenv("UPDATES_BENCH_MIB");
    size_ = static_cast<std::uint64_t>(mib != nullptr ? std::atoi(mib) : 200) << 20;
    std::string tmpl = (self_update_root() / "cv-updates-bench-XXXXXX").string();
    folder_ = ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
    path_ = folder_ / "installer.bin";
    std::ofstream out(path_, std::ios::binary);
    std::vector<std::uint64_t> chunk((1u << 20) / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < size_; written += 1u << 20) {
      for (auto& w : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
    }
  }
  ~Installer() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  static fs::path self_update_root() { return corvane::self_update::temp_root(); }
  fs::path folder_, path_;
  std::uint64_t size_ = 0;
};

const Installer& installer() {
  static const Installer file;
  return file;
}

long peak_rss_kib(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

std::string sha256sum_digest() {
  auto out = corvane::platform::run_with_input("/usr/bin/sha256sum", {installer().path().string()}, std::nullopt,
                                           std::chrono::minutes(5));
  return out && out->size() >= 64 ? out->substr(0, 64) : std::string();
}

void BM_StreamingSha256(benchmark::State& state) {
  const Installer& file = installer();
  std::string digest;
  for (auto _ : state) {
    auto d = corvane::self_update::sha256_file(file.path());
    if (!d || d->bytes != file.size()) {
      state.SkipWithError("read failed");
      break;
    }
    digest = d->sha256;
  }
  if (digest != sha256sum_digest()) state.SkipWithError("the digest differs from sha256sum's");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib(RUSAGE_SELF));
}
BENCHMARK(BM_StreamingSha256)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Sha256sum(benchmark::State& state) {
  const Installer& file = installer();
  for (auto _ : state) {
    if (sha256sum_digest().empty()) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  // sha256sum's own peak, as GNU time measures it (our children's figure would count the image
  // they were forked from).
  const fs::path report = file.path().parent_path() / "time.txt";
  auto done = corvane::platform::run_with_input("/usr/bin/time", {"-f", "%M", "-o", report.string(), "/usr/bin/sha256sum",
                                                             file.path().string()},
                                            std::nullopt, std::chrono::minutes(5));
  std::ifstream in(report);
  long kib = 0;
  if (done && (in >> kib)) state.counters["peak_rss_kib"] = static_cast<double>(kib);
}
BENCHMARK(BM_Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The whole file read into memory, then digested: what the check would cost without streaming.
// Registered last, because it raises the process's peak resident size for good.
void BM_WholeFileSha256(benchmark::State& state) {
  const Installer& file = installer();
  for (auto _ : state) {
    std::string content(file.size(), '\0');
    std::ifstream in(file.path(), std::ios::binary);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib(RUSAGE_SELF));
}
BENCHMARK(BM_WholeFileSha256)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
