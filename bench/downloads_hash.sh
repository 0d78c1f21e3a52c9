#!/bin/sh
# downloads_recent's work (downloads::recent, bench/downloads_bench.cpp) over 50 risky files of
# 20 MiB each, beside sha256sum of the same 50 files, one run each after one read that puts the files
# in the page cache for both; and their ratio. The listing reads each file once in 256 KiB chunks, so
# it should cost about what sha256sum pays.
# Usage: bench/downloads_hash.sh [path/to/downloads_bench]   (default: build/default/downloads_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-"$here/../build/default/downloads_bench"}
py=$(command -v /usr/bin/python3 || command -v python3)
dir=$(mktemp -d "${TMPDIR:-/tmp}/cv-downloads-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT

i=0
while [ "$i" -lt 50 ]; do
  head -c 20971520 /dev/urandom >"$dir/setup-$i.exe"
  i=$((i + 1))
done
cat "$dir"/* >/dev/null

ours_ms=$(CORVANE_BENCH_DOWNLOADS=$dir "$bench" --benchmark_format=json 2>/dev/null |
  "$py" -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"][0]; assert "error_occurred" not in b, b; print(b["real_time"])')
start=$(date +%s%N)
sha256sum "$dir"/* >/dev/null
peer_ms=$("$py" -c "print(($(date +%s%N) - $start) / 1e6)")

"$py" -c "
ours, peer = $ours_ms, $peer_ms
print(f'50 x 20 MiB risky files: downloads_recent {ours:.0f} ms, sha256sum {peer:.0f} ms')
print(f'ratio (downloads_recent / sha256sum): {ours / peer:.2f}')
"
