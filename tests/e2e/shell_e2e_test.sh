#!/usr/bin/env bash
# The real desktop program on a virtual display with a window manager and a session bus: the command
# bridge (the shell's own command, admission), single instance, the last-window rule, signals,
# native-messaging host mode and a start without a display.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 120 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_BIN:?CORVANE_BIN is not set}
SRC=${CORVANE_SOURCE_DIR:?CORVANE_SOURCE_DIR is not set}
WORK=$(mktemp -d /tmp/cv-shell-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1
# The test build of the program serves the fixture pages of tests/e2e/fixtures/shell.
BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
# The opener records instead of opening.
export CORVANE_OPENER=$WORK/opener
printf '#!/bin/sh\necho "$@" >> %s/opened\n' "$WORK" > "$CORVANE_OPENER" && chmod 755 "$CORVANE_OPENER"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"


openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

main_window() { xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null | head -n1; }
map_state() { xwininfo -id "$1" 2>/dev/null | awk -F': *' '/Map State/ {print $2}'; }
inner_size() { xwininfo -id "$1" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }

# --- 1. The page and the command bridge --------------------------------------------------------
LOG=$WORK/first.log
"$BIN" >"$WORK/first.out" 2>"$LOG" &
FIRST=$!
pids+=($FIRST)
check "the fixture page ran to its end" wait_for 'CV-E2E done=1' 30 "$LOG"
expect() { check "$1" grep -Fq -- "CV-E2E $1=$2" "$LOG"; }
expect bridge function
expect secure true
expect protect-on 'ok:null'
expect protect-bad 'error:invalid arguments'
expect alert-dismiss 'error:command alert_dismiss not allowed on window "main"'
expect unknown-plugin 'error:command plugin:opener|open_url not allowed: no capability grants it'
expect policy 'ok:{"managed":false,"source":null,"organizationName":null,'
expect secure-set 'ok:null'
expect secure-get 'ok:"v1"'
check "an unsigned argument given -1 is refused" grep -Eq 'CV-E2E unsigned=error:invalid args for command ssh_agent_reply: key "rememberMinutes"' "$LOG"
expect args-array 'error:invalid arguments'
check "the page policy refused the inline script changed after hashing" wait_for 'CV-E2E tampered-altered=false' 20 "$LOG"
expect tampered-intact true
check "content protection was recorded on the main window" grep -Fq 'window main content protected on' "$LOG"
check "the refused command never reached the command handler" bash -c "! grep -Eq 'dispatch (alert_dismiss|plugin:)' '$LOG'"
check "the admitted command reached the command handler" grep -Fq 'dispatch desktop_policy' "$LOG"

# --- 2. Single instance: a second start hands over and the first shows its window --------------
WID=$(main_window)
check "the main window is mapped" test -n "$WID"
if [[ -n "$WID" ]]; then
  xdotool windowsize --sync "$WID" 900 700
  xdotool windowminimize --sync "$WID"
  check "the main window was minimised" test "$(map_state "$WID")" = IsUnMapped
  start=$(date +%s%N)
  "$BIN" --hidden >"$WORK/second.out" 2>"$WORK/second.log"
  status=$?
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  check "the second start exits 0 (status $status, ${elapsed_ms} ms)" test "$status" -eq 0
  check "the second start took under 3 s" test "$elapsed_ms" -lt 3000
  check "the first instance took the hand-over" wait_for 'second instance' 5 "$LOG"
  for ((i = 0; i < 50; i++)); do [[ $(map_state "$WID") == IsViewable ]] && break; sleep 0.1; done
  check "the main window is shown again" test "$(map_state "$WID")" = IsViewable
  check "the main window kept its size ($(inner_size "$WID"))" test "$(inner_size "$WID")" = 900x700
  for ((i = 0; i < 30; i++)); do [[ $(xdotool getactivewindow 2>/dev/null) == "$WID" ]] && break; sleep 0.1; done
  check "the main window is the active window" test "$(xdotool getactivewindow 2>/dev/null)" = "$WID"
fi

# --- 3. Host mode never opens a window, even beside a running instance -------------------------
env -u DISPLAY "$BIN" chrome-extension://abcdefghijklmnopabcdefghijklmnop/ </dev/null >/dev/null 2>"$WORK/host.log"
status=$?
check "host mode ends at once without the display, with status 0 (status $status)" test "$status" -eq 0
check "host mode ran the native-messaging host" grep -Fq 'host: started for chrome-extension://abcdefghijklmnopabcdefghijklmnop/' \
  "$HOME/Library/Application Support/com.tarnwick.corvane/browser-link.log"
check "host mode did not reach the single-instance hand-over" bash -c "[ \$(grep -c 'second instance' '$LOG') -eq 1 ]"

# --- 4. SIGTERM ends the program cleanly -------------------------------------------------------
kill -TERM "$FIRST"
wait "$FIRST"
status=$?
check "SIGTERM ends the program with status 0 (status $status)" test "$status" -eq 0
check "SIGTERM became an exit request" grep -Fq 'signal: exit requested' "$LOG"
check "the single-instance socket is gone" test ! -e "$XDG_RUNTIME_DIR/com.tarnwick.corvane/instance.sock"

# --- 5. Closing the last window ends the program -----------------------------------------------
LOG2=$WORK/third.log
"$BIN" >/dev/null 2>"$LOG2" &
THIRD=$!
pids+=($THIRD)
wait_for 'CV-E2E done=1' 30 "$LOG2"
WID=$(main_window)
if [[ -n "$WID" ]]; then
  xdotool windowactivate --sync "$WID"
  xdotool key --clearmodifiers alt+F4
fi
for ((i = 0; i < 100; i++)); do kill -0 "$THIRD" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$THIRD" 2>/dev/null; then
  fail "closing the last window ends the program"
  kill -TERM "$THIRD"
else
  wait "$THIRD"
  status=$?
  check "closing the last window ends the program with status 0 (status $status)" test "$status" -eq 0
fi
check "the window was destroyed before the exit" grep -Fq 'window destroyed: main' "$LOG2"

# --- 6. Without a display the desktop cannot start ---------------------------------------------
env -u DISPLAY -u WAYLAND_DISPLAY "$BIN" >/dev/null 2>"$WORK/nodisplay.log"
status=$?
check "no display: status 101 (status $status)" test "$status" -eq 101
check "no display: the failure is reported" grep -Fq 'Corvane desktop failed to start' "$WORK/nodisplay.log"

if ((failures)); then
  echo "--- first instance log"; cat "$LOG"
  [[ -s ${LOG2:-} ]] && { echo "--- third instance log"; cat "$LOG2"; }
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
