#!/usr/bin/env bash
# The clipboard classification beside `rg -j1 -P -c` with the same 22 patterns (the 15 secret rules
# and the classification's 7), in the same run, on the three texts of shield_bench: each 8 KiB text
# is repeated to 8 MiB; ours classifies it 8 KiB at a time (BM_Throughput, best of its repetitions),
# rg counts matching lines in the 8 MiB file (best of ROUNDS, wall-clock). Also prints the median time
# of one classify call per text. Ratios are our time over rg's; the goal is within 2x.
# Usage: bench/shield_compare.sh [ROUNDS] [BUILD_DIR]   (defaults: 5, build/default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${1:-5}
build=${2:-"$here/../build/default"}
bench="$build/shield_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --write "$work"
for name in prose keys worst; do
  python3 -c 'import sys; t = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(t * ((8 << 20) // len(t)))' \
    "$work/$name.txt" "$work/$name.8m"
done

"$bench" --benchmark_format=json --benchmark_min_time=0.2 >"$work/ours.json" 2>/dev/null

for name in prose keys worst; do
  rg -j1 -P -c --no-config -f "$work/patterns.txt" "$work/$name.8m" >/dev/null || true  # warm the cache
  for ((i = 1; i <= rounds; i++)); do
    start=$(date +%s.%N)
    rg -j1 -P -c --no-config -f "$work/patterns.txt" "$work/$name.8m" >/dev/null || true
    end=$(date +%s.%N)
    echo "$name $start $end" >>"$work/rg"
  done
done

python3 - "$work/ours.json" "$work/rg" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
names = ["prose", "keys", "worst"]
rg = {}
for line in open(sys.argv[2]):
    name, start, end = line.split()
    rg.setdefault(name, []).append(float(end) - float(start))
print("%-6s %14s %16s %16s %8s" % ("text", "classify (us)", "ours MiB/s", "rg -j1 -P MiB/s", "ratio"))
for name in names:
    median = [b for b in runs if b["name"].startswith("BM_Classify") and b.get("label") == name
              and b.get("aggregate_name") == "median"][0]
    through = [b for b in runs if b["name"].startswith("BM_Throughput") and b.get("label") == name
               and b.get("run_type") == "iteration"]
    ours = max(b["bytes_per_second"] for b in through) / (1 << 20)
    theirs = (8 << 20) / min(rg[name]) / (1 << 20)
    print("%-6s %14.1f %16.1f %16.1f %8.2f" % (name, median["real_time"], ours, theirs, theirs / ours))
print("ratio: our time over rg's for the same 8 MiB (below 2.00 meets the goal)")
PY
