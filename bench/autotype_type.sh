#!/usr/bin/env bash
# Auto-type beside xdotool: one text step of 4,096 characters typed by the program (the chord over a
# login form, then auto_type_perform from its page) into the form's user field, then the same text
# (not a secret) typed into the same field of a fresh form by `xdotool type --delay 0`, one run each,
# on one virtual display with openbox. The form (corvane_autotype_entry --full 4096) measures each
# side from the field's first character to its 4,096th, so the program's fixed waits (450 ms before
# the first step, 30 ms after it) and xdotool's start fall outside; the whole calls are printed too.
# Prints both times, the ratio and the machine's load.
# Usage: bench/autotype_type.sh [build folder]   (default: build/default)
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  here=$(cd "$(dirname "$0")" && pwd)
  build=$(cd "${1:-$here/../build/default}" && pwd)
  exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner "$build" "$here"
fi
build=$2
fixture=$build/corvane_fixture
entry=$build/corvane_autotype_entry
work=$(mktemp -d /tmp/cv-autotype-bench-XXXXXX)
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
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=autotype CORVANE_E2E_STEP_DIR=$work/steps
PY=$(command -v /usr/bin/python3 || command -v python3)

printf '%s' throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_line() {  # $1 pattern, $2 file, $3 seconds
  for ((i = 0; i < $3 * 100; i++)); do grep -Eq -- "$1" "$2" 2>/dev/null && return 0; sleep 0.01; done
  return 1
}
# The form's time from the first to the last character, in ms, into TYPED once the field is full.
typed_ms() {
  TYPED=
  wait_line '^ENTRY full chars=4096 ' "$1" 60 || return 1
  TYPED=$(sed -n 's/^ENTRY full chars=4096 first_to_last_us=\([0-9]*\)$/\1/p' "$1" | awk '{printf "%.1f", $1 / 1000}')
}
# What the form holds, for a failure's message.
form_length() { kill -USR1 "$FORM_PID"; sleep 0.5; grep '^ENTRY fields ' "$FORM_OUT" | tail -n1 | jq '.user | length'; }
# How many of the field's characters differ from the text typed (a client that read a keycode after
# it had been given another character).
form_wrong() {
  kill -USR1 "$FORM_PID"
  sleep 0.5
  grep '^ENTRY fields ' "$FORM_OUT" | tail -n1 | sed 's/^ENTRY fields //' | "$PY" -c '
import json, sys
got = json.load(sys.stdin)["user"]
want = sys.argv[1]
print(sum(a != b for a, b in zip(got, want)) + abs(len(got) - len(want)))' "$TEXT"
}
# A fresh form, its window active; sets FORM_OUT.
start_form() {
  FORM_OUT=$work/form.$1
  "$entry" --full 4096 "Bench form" >"$FORM_OUT" 2>&1 &
  FORM_PID=$!
  local pid=$FORM_PID
  pids+=($pid)
  wait_line '^ENTRY ready' "$FORM_OUT" 30 || { echo "the form did not start"; exit 1; }
  FORM_WIN=$(xdotool search --sync --all --onlyvisible --pid "$pid" --name '^Bench form$' | head -n1)
  xdotool windowactivate --sync "$FORM_WIN"
}

# 4,096 letters, digits, spaces and a few marks, the same for both sides.
TEXT=$("$PY" -c '
import random, string
r = random.Random(4096)
print("".join(r.choice(string.ascii_letters + string.digits + " .,-_:;!?") for _ in range(4096)), end="")')

"$fixture" --hidden >"$work/fixture.log" 2>&1 &
pids+=($!)
wait_line 'CV-E2E wait=call-1$' "$work/fixture.log" 60 || { echo "the page did not come up"; tail "$work/fixture.log"; exit 1; }

# --- The program -------------------------------------------------------------------------------------
start_form corvane
xdotool key --clearmodifiers ctrl+alt+a
wait_line 'CV-E2E auto-type=' "$work/fixture.log" 15 || { echo "the chord did not reach the page"; exit 1; }
token=$(sed -n 's/^.*CV-E2E auto-type=//p' "$work/fixture.log" | head -n1 | jq -r .token)
printf '{"name":"perform","command":"auto_type_perform","args":{"token":"%s","steps":[{"type":"text","value":"%s"}]}}' \
  "$token" "$TEXT" >"$work/steps/.call-1"
start=$(now_ms)
mv "$work/steps/.call-1" "$work/steps/call-1"
wait_line 'CV-E2E perform=' "$work/fixture.log" 120
call_ms=$(($(now_ms) - start))
answer=$(sed -n 's/^.*CV-E2E perform=//p' "$work/fixture.log" | head -n1)
[[ $answer == ok:null ]] || { echo "auto_type_perform answered $answer"; exit 1; }
typed_ms "$FORM_OUT" || { echo "the form got $(form_length) of the 4,096 characters from the program"; exit 1; }
ours=$TYPED
ours_wrong=$(form_wrong)

# --- xdotool -----------------------------------------------------------------------------------------
start_form xdotool
start=$(now_ms)
xdotool type --delay 0 -- "$TEXT"
xdotool_call_ms=$(($(now_ms) - start))
typed_ms "$FORM_OUT" || { echo "the form got $(form_length) of the 4,096 characters from xdotool"; exit 1; }
theirs=$TYPED
theirs_wrong=$(form_wrong)

echo "4,096 characters into one field, first to last character:"
echo "  corvane auto_type_perform: ${ours} ms   (whole call from the page ${call_ms} ms, of which 480 ms fixed waits)"
echo "                             ${ours_wrong} characters wrong"
echo "  xdotool type --delay 0:    ${theirs} ms   (whole run ${xdotool_call_ms} ms)"
echo "                             ${theirs_wrong} characters wrong"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio corvane / xdotool: %.2f\n", a / b }'
echo "  load: $(cut -d' ' -f1-3 /proc/loadavg)"
