#!/bin/sh
# Parses bench/url_corpus.txt with our parser (url_bench) and with node's new URL() (url_node.mjs), one after the
# other, and prints both rates and their ratio, by wall-clock and by CPU time (best of five each). On a busy
# machine the CPU-time ratio is the steadier one.
# Usage: bench/url_compare.sh [path/to/url_bench]   (default: build/default/url_bench; node from PATH or /usr/bin)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-"$here/../build/default/url_bench"}
node=$(command -v node || echo /usr/bin/node)
corpus="$here/url_corpus.txt"

ours=$(CORVANE_URL_CORPUS="$corpus" "$bench" --benchmark_filter='BM_ParseCorpus' --benchmark_repetitions=5 \
         --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null |
       "$node" -e 'let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => {
         const runs = JSON.parse(t).benchmarks.filter((b) => b.run_type === "iteration");
         const wall = Math.max(...runs.map((b) => b.items_per_second));
         const cpu = Math.max(...runs.map((b) => (b.items_per_second * b.real_time) / b.cpu_time));
         console.log(Math.round(wall) + " " + Math.round(cpu));
       });')
theirs=$("$node" "$here/url_node.mjs" "$corpus" --raw)

"$node" -e '
  const [ourWall, ourCpu] = process.argv[1].split(" ").map(Number);
  const [nodeWall, nodeCpu] = process.argv[2].split(" ").map(Number);
  console.log(`corvane::url::parse: ${ourWall} URLs/s wall-clock, ${ourCpu} URLs/s CPU time`);
  console.log(`node ${process.version} new URL(): ${nodeWall} URLs/s wall-clock, ${nodeCpu} URLs/s CPU time`);
  const ratio = (a, b) => (a / b).toFixed(2);
  console.log(`ratio (ours / node): ${ratio(ourWall, nodeWall)} wall-clock, ${ratio(ourCpu, nodeCpu)} CPU time`);
' "$ours" "$theirs"
