#!/usr/bin/env bash
# Remote support in the real program on a virtual display with openbox, judged by what reached an
# `xev` window that has the focus: the screen list and the readiness, the bar (its place, size, level
# and that it takes no focus), keys by their physical place whatever the layout, typed text that leaves
# the keymap as it was, buttons at the pixel the position maps to, a drag, wheel clicks with the rest
# carried, the supporter's clipboard text pasted with Ctrl+V, held keys released by remote_end and by a
# new session, the clipboard offered once, the bad inputs, the bar's End button and remote_attention.
# Then the same program on a display without XTEST (no input, no control), and the real console page
# ending a session when the panic lock comes. Every program the test starts is stopped by its pid.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  status=0
  for phase in remote noxtest console; do
    echo "# --- $phase"
    screen="-screen 0 1600x1200x24"
    [[ $phase == noxtest ]] && screen="$screen -extension XTEST"
    timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "$screen" dbus-run-session -- bash "$0" --inner "$phase" || status=1
  done
  exit $status
fi
PHASE=$2

FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
BIN=${CORVANE_BIN:?CORVANE_BIN is not set}
HERE=$(dirname "${BASH_SOURCE[0]}")
WORK=$(mktemp -d /tmp/cv-remote-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" "$WORK/steps" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
DATA="$HOME/Library/Application Support/com.tarnwick.corvane"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_STEP_DIR=$WORK/steps

source "$HERE/checks.sh"
source "$HERE/keyring.sh"
source "$HERE/clipboard_steps.sh"
start_keyring
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# The value the page reported for $1 (the first time).
reported() { page | grep -F -- "CV-E2E $1=" | head -n1 | sed "s/^CV-E2E $1=//"; }
wait_report() { wait_for "CV-E2E $1=" "${2:-30}" "$LOG"; }
# The first visible window named exactly $1, waiting up to $2 s; empty when none.
window_named() {
  local w
  for ((i = 0; i < ${2:-10} * 10; i++)); do
    w=$(xdotool search --all --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
    [[ -n $w ]] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}
# Waits up to 10 s for no visible window named $1.
no_window_named() {
  for ((i = 0; i < 100; i++)); do
    [[ -z $(xdotool search --all --onlyvisible --name "^$1\$" 2>/dev/null) ]] && return 0
    sleep 0.1
  done
  return 1
}
finish() {
  if ((failures)); then
    echo "--- run log"; grep -v 'fd limit' "$LOG" | tail -n 80
    echo "$failures check(s) failed ($PHASE)"
    exit 1
  fi
  echo "all checks passed ($PHASE)"
  exit 0
}

# --- Without XTEST: no input, a session without control ---------------------------------------------
if [[ $PHASE == noxtest ]]; then
  check "the display has no XTEST" bash -c "! xdpyinfo 2>/dev/null | grep -q XTEST"
  LOG=$WORK/fixture.log
  CORVANE_E2E_SCENARIO=remote-noxtest "$FIXTURE" >"$LOG" 2>&1 &
  pids+=($!)
  at_step bar
  check "the session without control still has its bar" test -n "$(window_named 'Corvane Remote' 10)"
  proceed bar
  check "the page ran to its end" wait_for 'CV-E2E done=1' 30 "$LOG"
  expect readiness 'ok:{"input":false,"reason":"accessibility","screenRecording":true}'
  expect begin 'ok:{"input":false,"reason":"accessibility","screenRecording":true}'
  expect input 'error:not_allowed'
  expect end 'ok:null'
  finish
fi

# --- The console page ends a session at the panic lock --------------------------------------------
if [[ $PHASE == console ]]; then
  LOG=$WORK/console.log
  "$BIN" >"$LOG" 2>&1 &
  pids+=($!)
  wait_for 'cv-console: ready' 60 "$LOG" || { fail "the console came up"; finish; }
  MAIN=$(window_named Corvane 10)
  xdotool windowactivate --sync "$MAIN" 2>/dev/null
  # The command form: Alt+C reaches the command name, Tab the arguments, Tab again the Call button.
  xdotool key --clearmodifiers alt+c
  xdotool type --clearmodifiers --delay 4 -- remote_begin
  xdotool key --clearmodifiers Tab ctrl+a
  xdotool type --clearmodifiers --delay 4 -- \
    '{"session":{"sessionId":"c1","people":["Ann"],"control":true,"screen":0,"organization":"Org","external":false}}'
  xdotool key --clearmodifiers Tab Return
  check "remote_begin from the console opened the bar" test -n "$(window_named 'Corvane Remote' 15)"
  xdotool key --clearmodifiers ctrl+alt+shift+l
  check "the console saw the panic and ended the session" \
    wait_for 'cv-console: remote session ended for the panic lock' 15 "$LOG"
  check "the panic lock closed the bar" no_window_named 'Corvane Remote'
  finish
fi

# --- The remote session, seen by xev ----------------------------------------------------------------
mkdir -p "$DATA"
printf 1 >"$DATA/remote-unattended"
LOG=$WORK/fixture.log
CORVANE_E2E_SCENARIO=remote "$FIXTURE" >"$LOG" 2>&1 &
pids+=($!)

XEV_OUT=$WORK/xev.out
# The key, button and motion events xev saw, one line each (tests/e2e/xev_events.py), from event
# number $1 on; xev_count counts the events of every kind so far.
events_from() { "$PY" "$HERE/xev_events.py" "$XEV_OUT" "${1:-0}"; }
xev_count() { "$PY" "$HERE/xev_events.py" --count "$XEV_OUT"; }
# Waits up to 5 s until the events from number $1 on, their lines joined by ";", hold the extended
# regular expression $2; the lines that match the expression $3, when given, are left out first.
saw() {
  local lines
  for ((i = 0; i < 50; i++)); do
    lines=$(events_from "$1" | grep -Ev -- "${3:-^\$}" | paste -sd';')
    grep -Eq -- "$2" <<<"$lines" && return 0
    sleep 0.1
  done
  echo "    xev saw: $(cut -c1-600 <<<"$lines")"
  return 1
}

at_step xev-ready
json_check "remote_screens: one primary 1600x1200 screen at 0, 0, scale 1" "$(reported screens | sed 's/^ok://')" \
  'len(v) == 1 and v[0]["index"] == 0 and (v[0]["x"], v[0]["y"], v[0]["width"], v[0]["height"]) == (0, 0, 1600, 1200) and v[0]["primary"] is True and v[0]["name"] != "" and v[0]["scale"] == 1.0'
expect readiness 'ok:{"input":true,"reason":null,"screenRecording":true}'
# xev's window over the middle of the screen, holding the pixel 800, 600, with the focus.
stdbuf -oL xev -name remote-xev -geometry 400x400+600+400 -event keyboard -event button -event mouse \
  >"$XEV_OUT" 2>&1 &
pids+=($!)
XEV=$(window_named remote-xev 10)
check "xev's window is up" test -n "$XEV"
xdotool windowactivate --sync "$XEV" 2>/dev/null
sleep 0.5
check "xev's window holds the pixel 800, 600" bash -c "xwininfo -id '$XEV' | awk '
  /Absolute upper-left X/ {x=\$NF} /Absolute upper-left Y/ {y=\$NF} /Width/ {w=\$NF} /Height/ {h=\$NF}
  END {exit !(x <= 800 && 800 < x + w && y <= 600 && 600 < y + h)}'"
check "xev's window is active" test "$(xdotool getactivewindow 2>/dev/null)" = "$XEV"
proceed xev-ready

at_step bar-seen
expect begin 'ok:{"input":true,"reason":null,"screenRecording":true}'
BAR=$(window_named 'Corvane Remote' 10)
check "remote_begin opened the bar" test -n "$BAR"
sleep 0.5
geometry=$(xwininfo -id "$BAR" 2>/dev/null)
check "the bar is 560 x 56 at 520, 8" bash -c "grep -Eq 'Absolute upper-left X: +520\$' <<<'$geometry' &&
  grep -Eq 'Absolute upper-left Y: +8\$' <<<'$geometry' && grep -Eq 'Width: 560\$' <<<'$geometry' &&
  grep -Eq 'Height: 56\$' <<<'$geometry'"
check "the bar stays above other windows" bash -c "xprop -id '$BAR' _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE"
check "the bar took no focus: xev is still active" test "$(xdotool getactivewindow 2>/dev/null)" = "$XEV"
N=$(xev_count)
proceed bar-seen

# Keys: KeyA is the key with keycode 38 whatever the layout.
at_step layout-fr
expect key-a 'ok:2'
check "KeyA pressed and released keycode 38, keysym a" saw "$N" 'KeyPress 38 a state=0x0;KeyRelease 38 a '
setxkbmap fr
N=$(xev_count)
proceed layout-fr
at_step text
expect key-a-fr 'ok:2'
check "after setxkbmap fr, KeyA is keycode 38, keysym q" saw "$N" 'KeyPress 38 q .*;KeyRelease 38 q '
xkbcomp -xkb "$DISPLAY" "$WORK/keymap-before.xkb" 2>/dev/null
N=$(xev_count)
proceed text
at_step typed
expect text 'ok:1'
check "the text arrived as the keysyms eacute, U20AC, U2713, space, x" saw "$N" \
  '^KeyPress [0-9]+ eacute [^;]*;KeyPress [0-9]+ U20AC [^;]*;KeyPress [0-9]+ U2713 [^;]*;KeyPress [0-9]+ space [^;]*;KeyPress [0-9]+ x [^;]*$' \
  '^KeyRelease '
# The typist gives its keycodes back once typing has been quiet for a second.
keymap_restored() {
  for ((i = 0; i < 50; i++)); do
    xkbcomp -xkb "$DISPLAY" "$WORK/keymap-after.xkb" 2>/dev/null
    cmp -s "$WORK/keymap-before.xkb" "$WORK/keymap-after.xkb" && return 0
    sleep 0.1
  done
  return 1
}
check "the keymap is as it was before the text, once typing is quiet" keymap_restored
setxkbmap us
N=$(xev_count)
proceed typed

# Buttons 0 and 2 are X buttons 1 and 3, at the pixel 800, 600.
at_step clicked
expect buttons 'ok:4'
# (Each event with a position moves the pointer there first: xev sees a motion even when it stays.)
check "buttons 0 and 2 pressed X buttons 1 and 3 at 800, 600" saw "$N" \
  '^ButtonPress 1 root=800,600 [^;]*;ButtonRelease 1 root=800,600 [^;]*;ButtonPress 3 root=800,600 [^;]*;ButtonRelease 3 root=800,600 [^;]*$' \
  '^MotionNotify root=800,600 '
N=$(xev_count)
proceed clicked
at_step dragged
expect drag 'ok:3'
check "a move with button 1 held is a motion with Button1Mask" saw "$N" \
  'ButtonPress 1 root=800,600 .*MotionNotify root=848,636 state=0x100.*ButtonRelease 1 root=848,636'
N=$(xev_count)
proceed dragged
at_step wheeled
expect wheel-250 'ok:1'
expect wheel-50 'ok:1'
check "dy 250 then 50 made three button-5 clicks" saw "$N" '^(ButtonPress 5 [^;]*;ButtonRelease 5 [^;]*;?){3}$'
check "and no other wheel button" bash -c "! '$PY' '$HERE/xev_events.py' '$XEV_OUT' '$N' | grep -Eq 'Button(Press|Release) [4679] '"
N=$(xev_count)
proceed wheeled

at_step pasted
expect clip 'ok:1'
check "the supporter's text is on the clipboard" clip_is 'from the supporter'
check "then Ctrl+V: Control_L, v, and both released" saw "$N" \
  'KeyPress 37 Control_L [^;]*;KeyPress 55 v state=0x4;KeyRelease 55 v state=0x4;KeyRelease 37 Control_L'
N=$(xev_count)
proceed pasted

at_step ended
expect shift 'ok:1'
expect end 'ok:null'
check "remote_end released the Shift the supporter held" saw "$N" 'KeyPress 50 Shift_L [^;]*;KeyRelease 50 Shift_L'
check "remote_end closed the bar" no_window_named 'Corvane Remote'
N=$(xev_count)
proceed ended
at_step replaced
expect begin-again 'ok:{"input":true,"reason":null,"screenRecording":true}'
expect shift-again 'ok:1'
expect begin-over 'ok:{"input":true,"reason":null,"screenRecording":true}'
check "a new remote_begin released the Shift the old session held" saw "$N" \
  'KeyPress 50 Shift_L [^;]*;KeyRelease 50 Shift_L'
check "the bar is open again" test -n "$(window_named 'Corvane Remote' 10)"
proceed replaced

at_step user-copied
expect poll-first 'ok:null'
check "the user copies a text" user_copy 'copied by the user'
N=$(xev_count)
proceed user-copied
at_step bad-input
expect poll-copied 'ok:"copied by the user"'
expect poll-again 'ok:null'
expect too-many 'error:too_many'
check "xev saw nothing of the refused batch" test -z "$(events_from "$N")"
expect long-id 'error:invalid'
expect bar-from-main 'error:command remote_bar_action not allowed on window "main"'
expect unattended 'ok:false'
check "remote_set_unattended removed the marker" test ! -e "$DATA/remote-unattended"
check "the session and its bar are still there" test -n "$(window_named 'Corvane Remote' 2)"
proceed bad-input

at_step bar-ended
expect press-end 'ok:true'
check "the main window got corvane:remote-bar" wait_report bar-event 10
expect bar-event '{"action":"end"}'
check "the bar's End closed the bar" no_window_named 'Corvane Remote'
proceed bar-ended
at_step attention
expect update-after-end 'error:invalid'
expect attention 'ok:null'
MAIN=$(window_named Corvane 5)
check "remote_attention made the main window active" bash -c "
  for ((i = 0; i < 50; i++)); do [[ \$(xdotool getactivewindow 2>/dev/null) == '$MAIN' ]] && exit 0; sleep 0.1; done; exit 1"
check "at full width" bash -c "xwininfo -id '$MAIN' | grep -Eq 'Width: 1240\$'"
check "an active window carries no urgency hint" bash -c "! xprop -id '$MAIN' WM_HINTS | grep -q 'urgency hint bit is set'"
proceed attention
check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"
finish
