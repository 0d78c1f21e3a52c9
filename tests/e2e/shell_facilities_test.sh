#!/usr/bin/env bash
# The GTK shell's facilities, driven through a small probe program on a virtual display with a
# window manager and a tray host: tray presence, a global shortcut, the application menu and its
# accelerators, the new-window refusal, a blob download, the message dialog, the attention request
# (skipped for the active window) and the standard Quit item.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 120 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" dbus-run-session -- bash "$0" --inner
fi

PROBE=${CORVANE_SHELL_PROBE:?CORVANE_SHELL_PROBE is not set}
WORK=$(mktemp -d /tmp/cv-shell-facilities-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run PROBE_DOWNLOADS=$WORK/downloads
mkdir -p "$HOME" "$PROBE_DOWNLOADS" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"


openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# --- Without a tray host the tray is not present --------------------------------------------------
LOG0=$WORK/notray.log
"$PROBE" 2>"$LOG0" &
P0=$!
pids+=($P0)
wait_for 'PROBE ready' 20 "$LOG0"
check "no tray host: the tray is not present" grep -Fq 'PROBE tray 0' "$LOG0"
kill -TERM "$P0"
wait "$P0"

# --- With a tray host ------------------------------------------------------------------------------
trayer --edge top >/dev/null 2>&1 &
pids+=($!)
sleep 1
LOG=$WORK/probe.log
"$PROBE" 2>"$LOG" &
P=$!
pids+=($P)
check "the probe is ready" wait_for 'PROBE ready' 20 "$LOG"
check "the application menu was set; an unknown modifier is refused" grep -Fq 'PROBE app-menu 1 bad-accelerator 0' "$LOG"
check "a tray host shows the tray" grep -Fq 'PROBE tray 1' "$LOG"
check "the global shortcut was registered" grep -Fq 'PROBE register 1' "$LOG"
check "the same chord cannot be registered twice" grep -Fq 'PROBE register-again 0' "$LOG"

check "a blob download of the own origin reached the download hook" \
  wait_for 'PROBE download-start main blob:corvane://localhost/ x_y.json' 10 "$LOG"
check "the download finished at the hook's destination" wait_for "PROBE download-end main ok $PROBE_DOWNLOADS/x_y.json" 10 "$LOG"
check "the downloaded file holds the page's bytes" grep -Fxq '{"a":1}' "$PROBE_DOWNLOADS/x_y.json"

WID=$(xdotool search --onlyvisible --name '^Probe$' | head -n1)
check "the probe window is mapped" test -n "$WID"
xdotool windowactivate --sync "$WID"

xdotool key ctrl+alt+k
check "the global shortcut fired" wait_for 'PROBE shortcut Ctrl\+Alt\+K' 5 "$LOG"

windows_before=$(xdotool search --onlyvisible --name '.' | wc -l)
eval "$(xdotool getwindowgeometry --shell "$WID")"
xdotool mousemove $((X + 200)) $((Y + 200)) click 1
check "a link with a target reached the new-window hook" wait_for 'PROBE new-window main https://example.org/x' 5 "$LOG"
sleep 0.5
check "no new window was created" test "$(xdotool search --onlyvisible --name '.' | wc -l)" -eq "$windows_before"

xdotool windowactivate --sync "$WID"
xdotool key ctrl+k
check "the menu accelerator reached the menu handler" wait_for 'PROBE menu palette' 5 "$LOG"
check "the dialog opened" wait_for 'PROBE attention' 5 "$LOG"
DIALOG=$(xdotool search --onlyvisible --name '^Update$' | head -n1)
check "the dialog window exists" test -n "$DIALOG"
check "the attention request set the urgency hint" bash -c "xprop -id '$WID' WM_HINTS | grep -q 'urgency hint bit is set'"
xdotool windowactivate --sync "$DIALOG"
xdotool key Escape
check "closing the dialog answers refused" wait_for 'PROBE dialog refused' 5 "$LOG"
xdotool windowactivate --sync "$WID"
sleep 0.3
check "the urgency hint is cleared once the window is active" \
  bash -c "! xprop -id '$WID' WM_HINTS | grep -q 'urgency hint bit is set'"
kill -USR1 "$P"
check "an attention request reached the active window" wait_for 'PROBE attention-signal' 5 "$LOG"
sleep 0.3
check "it set no urgency hint: an active window is skipped" \
  bash -c "! xprop -id '$WID' WM_HINTS | grep -q 'urgency hint bit is set'"

xdotool key ctrl+q
for ((i = 0; i < 50; i++)); do kill -0 "$P" 2>/dev/null || break; sleep 0.1; done
wait "$P"
status=$?
check "the standard Quit item ends the program with status 0 (status $status)" test "$status" -eq 0
check "Quit raised exit-requested, then exit" bash -c \
  "grep -o 'PROBE run-event [a-z-]*' '$LOG' | tr '\n' ' ' | grep -Fq 'PROBE run-event exit-requested PROBE run-event exit '"
check "Quit never reached the menu handler" bash -c "! grep -Eq 'PROBE menu (quit|Quit)' '$LOG'"

if ((failures)); then
  echo "--- probe log"; cat "$LOG"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
