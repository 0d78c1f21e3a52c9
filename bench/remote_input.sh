#!/usr/bin/env bash
# Remote input beside xdotool: 1,200 key and motion events (KeyA down, KeyA up and a pointer move,
# 400 times) sent by the program through remote_input (five calls of 240 from its page), then the
# same 1,200 chained in one xdotool run, on one virtual display with openbox, one run each. An xev
# window with the focus counts every event that arrives; each side's time runs until the last of
# its 1,200 events has reached xev. Prints both times, the ratio and the machine's load.
# Usage: bench/remote_input.sh [build folder]   (default: build/default)
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  here=$(cd "$(dirname "$0")" && pwd)
  build=$(cd "${1:-$here/../build/default}" && pwd)
  exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner "$build" "$here"
fi
build=$2
here=$3
fixture=$build/corvane_fixture
work=$(mktemp -d /tmp/cv-remote-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" "$work/steps" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=remote-bench CORVANE_E2E_STEP_DIR=$work/steps
PY=$(command -v /usr/bin/python3 || command -v python3)
count_events="$PY $here/../tests/e2e/xev_events.py"

printf '%s' throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_line() {  # $1 pattern, $2 file, $3 seconds
  for ((i = 0; i < $3 * 100; i++)); do grep -Eq -- "$1" "$2" 2>/dev/null && return 0; sleep 0.01; done
  return 1
}
# Key and motion events xev has seen so far.
seen() { $count_events "$work/xev.out" 0 | grep -Ec '^(KeyPress|KeyRelease|MotionNotify) '; }
# Waits until xev has seen $1 events (up to 60 s); prints the time then.
until_seen() {
  local deadline=$(($(now_ms) + 60000))
  while (($(now_ms) < deadline)); do
    (($(seen) >= $1)) && { now_ms; return 0; }
    sleep 0.005
  done
  now_ms
  return 1
}

"$fixture" >"$work/fixture.log" 2>&1 &
pids+=($!)
wait_line 'CV-E2E wait=go' "$work/fixture.log" 60 || { echo "the page did not come up"; tail "$work/fixture.log"; exit 1; }

stdbuf -oL xev -name remote-bench-xev -geometry 400x400+600+400 -event keyboard -event mouse >"$work/xev.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  xev_window=$(xdotool search --all --onlyvisible --name '^remote-bench-xev$' 2>/dev/null | head -n1)
  [[ -n $xev_window ]] && break
  sleep 0.1
done
xdotool windowactivate --sync "$xev_window" 2>/dev/null
sleep 0.5

# The 400 pixels the moves go to: inside xev's window (20 pixels in from its edges, clear of the
# frame the window manager adds), each one away from the one before.
eval "$(xdotool getwindowgeometry --shell "$xev_window")"
pixel_list="import sys; x, y, w, h = map(int, sys.argv[1:5]); pixels = [[x + 20 + (i * 7) % (w - 40), y + 20 + (i * 13) % (h - 40)] for i in range(400)]"
pixels=$("$PY" -c "$pixel_list; import json; print(json.dumps(pixels))" "$X" "$Y" "$WIDTH" "$HEIGHT")
# The X server's own times of the key and motion events $2 to $2 + $3 - 1 (counted as `seen` counts):
# milliseconds from the first to the last.
server_span() {
  "$PY" - "$work/xev.out" "$1" "$2" <<'EOF2'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
times = []
for block in re.split(r"\n(?=\w+ event, serial)", text):
    if re.match(r"(KeyPress|KeyRelease|MotionNotify) event", block):
        t = re.search(r"time (\d+)", block)
        times.append(int(t.group(1)) if t else 0)
first, n = int(sys.argv[2]), int(sys.argv[3])
chosen = times[first:first + n]
print(chosen[-1] - chosen[0] if len(chosen) > 1 else 0)
EOF2
}

# Ours: the page sends its five calls when the step file appears.
base=$(seen)
start=$(now_ms)
printf '%s' "$pixels" >"$work/steps/.go" && mv "$work/steps/.go" "$work/steps/go"
ours_end=$(until_seen $((base + 1200)))
ours_seen=$(($(seen) - base))
ours_span=$(server_span "$base" 1200)
wait_line 'CV-E2E done=1' "$work/fixture.log" 30
ours_ms=$((ours_end - start))
page_ms=$(sed -n 's/.*CV-E2E ms=//p' "$work/fixture.log" | head -n1)
answers=$(sed -n 's/.*CV-E2E answers=//p' "$work/fixture.log" | head -n1)
sleep 0.5

# xdotool: the same 1,200 events chained in one run.
args=()
while read -r x y; do
  args+=(keydown --delay 0 a keyup --delay 0 a mousemove "$x" "$y")
done < <("$PY" -c "$pixel_list; print('\\n'.join('%d %d' % (px, py) for px, py in pixels))" "$X" "$Y" "$WIDTH" "$HEIGHT")
xdotool windowactivate --sync "$xev_window" 2>/dev/null
base=$(seen)
start=$(now_ms)
xdotool "${args[@]}"
xdotool_end=$(until_seen $((base + 1200)))
xdotool_seen=$(($(seen) - base))
xdotool_span=$(server_span "$base" 1200)
xdotool_ms=$((xdotool_end - start))

echo "remote_input: 1200 events in 5 calls of 240; the page's calls took ${page_ms} ms, answers ${answers}"
echo "remote_input: xev saw ${ours_seen} of 1200 events, the last ${ours_ms} ms after the start;" \
  "${ours_span} ms from the first to the last by the server's clock"
echo "xdotool:      xev saw ${xdotool_seen} of 1200 events, the last ${xdotool_ms} ms after the start (one process);" \
  "${xdotool_span} ms from the first to the last by the server's clock"
"$PY" -c "import sys; o, x, os_, xs = map(int, sys.argv[1:5]); print('ratio remote_input / xdotool: %.2f from the start, %.2f first to last' % (o / max(x, 1), os_ / max(xs, 1)))" \
  "$ours_ms" "$xdotool_ms" "$ours_span" "$xdotool_span"
echo "load: $(uptime)"
