#!/bin/sh
# network::snapshot (bench/network_bench.cpp) with 2,000 loopback connections open, beside the bare
# lsof run it makes and `ss -Htanp`, in turns within one run (three rounds, best of each), and
# their ratios. The snapshot should cost about what its lsof run costs: the parse and the judgement
# are small beside lsof's walk of every process's descriptors.
# Usage: bench/network_snapshot.sh [path/to/network_bench]   (default: build/default/network_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-"$here/../build/default/network_bench"}
py=$(command -v /usr/bin/python3 || command -v python3)
ready=$(mktemp)

# 1,000 client and server pairs on loopback: 2,000 established sockets, held until stopped.
"$py" - "$ready" <<'PYEOF' &
import socket, sys, time, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1024)
held = []
for _ in range(1000):
    held.append(socket.create_connection(server.getsockname()))
    held.append(server.accept()[0])
open(sys.argv[1], "w").write("ready")
time.sleep(600)
PYEOF
holder=$!
trap 'kill $holder 2>/dev/null; rm -f "$ready"' EXIT
i=0
while [ ! -s "$ready" ] && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
open=$(ss -Htn state established | grep -c '127.0.0.1' || true)
echo "established loopback sockets open: $open"

seconds() { "$py" -c "import sys; print(($(date +%s%N) - $1) / 1e9)"; }
best_snapshot= best_lsof= best_ss=
for round in 1 2 3; do
  snap=$("$bench" --benchmark_filter='^BM_NetworkSnapshot' --benchmark_format=json 2>/dev/null |
    "$py" -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"] / 1e3, int(b["connections"]))')
  snap_s=${snap% *}
  start=$(date +%s%N)
  for _ in 1 2 3 4 5 6 7 8 9 10; do /usr/bin/lsof -nP -iTCP -sTCP:LISTEN,ESTABLISHED +c 0 >/dev/null 2>&1 || true; done
  lsof_s=$("$py" -c "print($(seconds "$start") / 10)")
  start=$(date +%s%N)
  for _ in 1 2 3 4 5 6 7 8 9 10; do ss -Htanp >/dev/null 2>&1; done
  ss_s=$("$py" -c "print($(seconds "$start") / 10)")
  "$py" -c "print(f'round $round: network::snapshot {$snap_s * 1e3:.1f} ms (${snap#* } connections), lsof {$lsof_s * 1e3:.1f} ms, ss -Htanp {$ss_s * 1e3:.1f} ms')"
  best_snapshot=$("$py" -c "print(min($snap_s, ${best_snapshot:-$snap_s}))")
  best_lsof=$("$py" -c "print(min($lsof_s, ${best_lsof:-$lsof_s}))")
  best_ss=$("$py" -c "print(min($ss_s, ${best_ss:-$ss_s}))")
done

"$py" -c "
snap, lsof, ss = $best_snapshot, $best_lsof, $best_ss
print(f'best: network::snapshot {snap * 1e3:.1f} ms, lsof {lsof * 1e3:.1f} ms, ss -Htanp {ss * 1e3:.1f} ms')
print(f'ratio network::snapshot / lsof: {snap / lsof:.2f}')
print(f'ratio network::snapshot / ss -Htanp: {snap / ss:.2f}')
"
