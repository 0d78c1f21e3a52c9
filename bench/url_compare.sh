#!/bin/sh
# Parses the same inputs with our parser (url_bench) and with node's new URL() (url_node.mjs), one after the
# other, and prints both rates and their ratio, by wall-clock and by CPU time: the 5,000 URLs of
# bench/url_corpus.txt, a 1 MiB URL whose host is "\u00E4." repeated, and a 1 MiB URL whose path is "a/../"
# repeated. Each side runs best-of-five measurements; the two sides take turns for a few rounds (URL_COMPARE_ROUNDS,
# default 3) and each keeps its best, so that a change in the machine's load hits both. On a busy machine the
# CPU-time ratio is the steadier one.
# Usage: bench/url_compare.sh [path/to/url_bench]   (default: build/default/url_bench; node from PATH or /usr/bin)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-"$here/../build/default/url_bench"}
node=$(command -v node || echo /usr/bin/node)
corpus="$here/url_corpus.txt"

rounds=${URL_COMPARE_ROUNDS:-3}

# Three lines, "wall cpu" in parses per second: the corpus (URLs), the long host, the long path.
run_ours() {
  CORVANE_URL_CORPUS="$corpus" "$bench" \
    --benchmark_filter='^(BM_ParseCorpus|BM_ParseLongNonAsciiHost|BM_ParseLongDotSegmentPath)(/|$)' \
    --benchmark_repetitions=5 --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null |
  "$node" -e 'let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => {
    const seconds = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 };
    const runs = JSON.parse(t).benchmarks.filter((b) => b.run_type === "iteration");
    for (const name of ["BM_ParseCorpus", "BM_ParseLongNonAsciiHost", "BM_ParseLongDotSegmentPath"]) {
      const mine = runs.filter((b) => b.run_name === name || b.name.startsWith(name + "/"));
      if (mine.length === 0 || mine.some((b) => b.error_occurred)) throw new Error(name + " did not run");
      // Items per second where the benchmark counts items (the corpus), else parses per second.
      const per = (b, time) => (b.items_per_second !== undefined
        ? b.items_per_second * b.real_time / time : 1 / (time * seconds[b.time_unit]));
      const wall = Math.max(...mine.map((b) => per(b, b.real_time)));
      const cpu = Math.max(...mine.map((b) => per(b, b.cpu_time)));
      console.log(wall + " " + cpu);
    }
  });'
}

ours=""
theirs=""
round=0
while [ "$round" -lt "$rounds" ]; do
  ours="$ours$(run_ours)
"
  theirs="$theirs$("$node" "$here/url_node.mjs" "$corpus" --raw)
"
  round=$((round + 1))
done

"$node" -e '
  // Three lines a round; the best of the rounds for each line and column.
  const parse = (text) => {
    const rows = text.trim().split("\n").map((line) => line.split(" ").map(Number));
    return [0, 1, 2].map((i) => [0, 1].map((j) => Math.max(...rows.filter((_, r) => r % 3 === i).map((row) => row[j]))));
  };
  const ours = parse(process.argv[1]);
  const node = parse(process.argv[2]);
  const ratio = (a, b) => (a / b).toFixed(2);
  console.log(`ours: corvane::url::parse; node: ${process.version} new URL(); ratio: ours / node by rate`);
  const [[ow, oc], [nw, nc]] = [ours[0], node[0]];
  console.log(`corpus (5,000 URLs):        ours ${Math.round(oc)} URLs/s, node ${Math.round(nc)} URLs/s CPU time;` +
              ` ratio ${ratio(oc, nc)} CPU time, ${ratio(ow, nw)} wall-clock`);
  const names = ["1 MiB non-ASCII host:     ", "1 MiB path of \"a/../\":    "];
  names.forEach((name, i) => {
    const [[w, c], [w2, c2]] = [ours[i + 1], node[i + 1]];
    console.log(`${name} ours ${(1000 / c).toFixed(2)} ms, node ${(1000 / c2).toFixed(2)} ms CPU time per parse;` +
                ` ratio ${ratio(c, c2)} CPU time, ${ratio(w, w2)} wall-clock`);
  });
' "$ours" "$theirs"
