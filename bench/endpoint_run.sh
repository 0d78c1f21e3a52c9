#!/bin/sh
# 600 runs of /bin/true through endpoint::run (bench/endpoint_bench.cpp) beside a shell loop that
# starts /bin/true 600 times, in turns within one run (three rounds, best of each), and their ratio.
# The runner waits on the child's exit descriptor, so it should cost about what the shell pays to
# start and reap a child; asking every 40 ms instead would add about 24 s over the 600 runs.
# Usage: bench/endpoint_run.sh [path/to/endpoint_bench]   (default: build/default/endpoint_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-"$here/../build/default/endpoint_bench"}
runs=600
py=$(command -v /usr/bin/python3 || command -v python3)

ours_best=
shell_best=
for round in 1 2 3; do
  # Wall-clock microseconds per run, as the benchmark reports it for its 600 iterations.
  per_run=$("$bench" --benchmark_filter='^BM_EndpointRunTrue' --benchmark_format=json 2>/dev/null |
    "$py" -c 'import json, sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])')
  ours=$("$py" -c "print($per_run * $runs / 1e6)")
  start=$(date +%s%N)
  i=0
  while [ "$i" -lt "$runs" ]; do
    /bin/true
    i=$((i + 1))
  done
  shell=$("$py" -c "print(($(date +%s%N) - $start) / 1e9)")
  "$py" -c "print(f'round $round: endpoint::run {$ours:.3f} s, shell loop {$shell:.3f} s')"
  ours_best=$("$py" -c "print(min(x for x in ($ours, ${ours_best:-$ours})))")
  shell_best=$("$py" -c "print(min(x for x in ($shell, ${shell_best:-$shell})))")
done

"$py" -c "
ours, shell = $ours_best, $shell_best
print(f'600 x /bin/true: endpoint::run {ours:.3f} s ({ours / 600 * 1e3:.2f} ms a run), shell loop {shell:.3f} s ({shell / 600 * 1e3:.2f} ms a run)')
print(f'ratio (endpoint::run / shell loop): {ours / shell:.2f}')
"
