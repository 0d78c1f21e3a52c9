#!/bin/sh
# Parses bench/url_corpus.txt with our parser (url_bench) and with node's new URL() (url_node.mjs), one after the
# other, and prints both rates (best of five, wall-clock) and their ratio.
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
         console.log(Math.round(Math.max(...runs.map((b) => b.items_per_second))));
       });')
theirs=$("$node" "$here/url_node.mjs" "$corpus" --raw)

echo "corvane::url::parse: $ours URLs/s"
echo "node $("$node" --version) new URL(): $theirs URLs/s"
"$node" -e "console.log('ratio (ours / node): ' + ($ours / $theirs).toFixed(2))"
