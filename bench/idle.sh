#!/usr/bin/env bash
# What an idle `corvane` costs the machine, beside a bare WebKitGTK window loading the same page, in
# one run on a virtual display with a session bus and no system bus:
#   1. `corvane` with every watcher on,
#   2. `corvane` with every watcher off,
#   3. bench/bare_webkit.c (built here) showing web/index.html.
# Each is left to settle, then watched for the span: CPU % of one core (utime + stime of the process
# from /proc/<pid>/stat, ended threads included) and context switches per second (voluntary plus
# involuntary, summed over /proc/<pid>/task/*/status). Threads are sampled every 50 ms so that those
# started and ended within the span are counted too; a table per thread name (switches, and the time
# on a CPU from /proc/<pid>/task/*/schedstat, finer than the stat ticks) follows each figure.
# Only the program's own process is measured, not the web content process it starts.
# Usage: bench/idle.sh [build folder] [seconds] [settle seconds]   (default: build/default, 30, 20)
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  here=$(cd "$(dirname "$0")" && pwd)
  build=$(cd "${1:-$here/../build/default}" && pwd)
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" --inner "$build" "${2:-30}" "${3:-20}" "$here"
fi
build=$2
seconds=$3
settle=$4
here=$5
corvane=$build/corvane
work=$(mktemp -d /tmp/cv-idle-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/bare_webkit" "$here/bare_webkit.c" $(pkg-config --cflags --libs webkit2gtk-4.1) ||
  { echo "cannot build the bare WebKitGTK window"; exit 1; }

cat >"$work/sample.py" <<'PYEOF'
# Watches one process for a span: CPU ticks of the whole process, and per thread (sampled every
# 50 ms) its name and context switches; prints the totals and a table per thread name.
import os, sys, time

pid, seconds, label = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
hz = os.sysconf("SC_CLK_TCK")

def ticks():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def threads():
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                s = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns = int(f.read().split()[0])
            out[int(tid)] = (s["Name"].strip(), int(s["voluntary_ctxt_switches"]) + int(s["nonvoluntary_ctxt_switches"]),
                             run_ns)
        except (FileNotFoundError, ProcessLookupError, KeyError, ValueError):
            pass
    return out

first = threads()
last = dict(first)
t0, c0 = time.monotonic(), ticks()
end = t0 + seconds
while time.monotonic() < end:
    time.sleep(0.05)
    for tid, v in threads().items():
        last[tid] = v
t1, c1 = time.monotonic(), ticks()
live = threads()
for tid, v in live.items():
    last[tid] = v
span = t1 - t0

rows = {}
total = 0
total_ns = 0
for tid, (name, count, run_ns) in last.items():
    base = first.get(tid, (name, 0, 0))
    delta = count - base[1]
    total += delta
    row = rows.setdefault(name, [0, 0, 0, 0])  # switches, CPU ns, threads, started and ended within the span
    row[0] += delta
    row[1] += run_ns - base[2]
    total_ns += run_ns - base[2]
    row[2] += 1
    if tid not in first and tid not in live:
        row[3] += 1
cpu = (c1 - c0) / hz / span * 100
print(f"{label}: {cpu:.2f}% of a core, {total / span:.2f} context switches/s over {span:.0f} s "
      f"(threads on a CPU: {total_ns / 1e9 / span * 100:.2f}%)")
for name, (sw, ns, n, passing) in sorted(rows.items(), key=lambda r: -r[1][0]):
    if sw == 0 and passing == 0:
        continue
    extra = f", {passing} started and ended" if passing else ""
    print(f"    {name:<16} {sw:6d} switches {ns / 1e6:8.1f} ms CPU ({n} thread{'s' if n != 1 else ''}{extra})")
PYEOF

export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
printf '%s' throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
data="$HOME/Library/Application Support/com.tarnwick.corvane"
mkdir -p "$data"

# The settings with every watcher's switch at $1 (true or false); the other features as a fresh
# install has them, the same in both runs.
settings() {
  local on=$1
  cat >"$data/settings.json" <<JSON
{"lockOnBlur":false,"lockOnHide":false,"hotkeyEnabled":true,"clipboardSeconds":30,"autoStart":false,
"offlineAccess":true,"browserIntegration":false,"autoType":true,"sshAgent":false,"commandLine":false,
"downloadProtection":$on,"presentationAuto":$on,"clipboardShield":$on,"clipboardAutoClear":false,
"linkCheck":$on,"stickyScan":$on,"wifiCheck":$on,"blockCopyWhileSharing":$on,"panicHotkey":true,
"autoTypeBlockBrowsers":false,"browserWatch":$on,"blockDangerousSites":$on,"networkWatch":$on,
"systemWatch":$on,"signinOffers":true}
JSON
}

# Starts "$@", lets it settle, samples it under the name $label, then ends it.
measure() {
  local label=$1
  shift
  "$@" >"$work/run.log" 2>&1 &
  local p=$!
  pids+=("$p")
  sleep "$settle"
  if ! kill -0 "$p" 2>/dev/null; then
    echo "$label: did not stay up"
    cat "$work/run.log"
    return 1
  fi
  python3 "$work/sample.py" "$p" "$seconds" "$label"
  kill "$p" 2>/dev/null
  wait "$p" 2>/dev/null
}

# Something copied by another program, as on a desktop in use.
printf 'a text the user copied' | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
pids+=($!)

echo "system bus: $([[ -S /run/dbus/system_bus_socket ]] && echo present || echo absent); load: $(cut -d' ' -f1-3 /proc/loadavg)"
settings true
measure "corvane, every watcher on" "$corvane"
settings false
measure "corvane, every watcher off" "$corvane"
measure "bare WebKitGTK window" "$work/bare_webkit" "file://$here/../web/index.html"
echo "goal: watchers on <= 0.5% of a core; watchers off <= 2 context switches/s"
