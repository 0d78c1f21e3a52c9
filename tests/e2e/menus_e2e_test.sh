#!/usr/bin/env bash
# The menus, the tray and the global shortcuts on the real GTK shell, driven through a probe program
# that builds them with the program's own modules: the shortcuts registered by apply_hotkeys fire
# from xdotool while another program is in front, the menu bar's items and accelerators act, the
# tray menu works when a tray host runs, and a chord held by another client is reported unregistered.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 180 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" dbus-run-session -- bash "$0" --inner
fi

PROBE=${CORVANE_MENUS_PROBE:?CORVANE_MENUS_PROBE is not set}
WORK=$(mktemp -d /tmp/cv-menus-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
count() { grep -Ec -- "$1" "$2"; }
# Waits up to 5 s until the log holds `pattern` exactly n times.
wait_count() {
  local pattern=$1 n=$2 file=$3
  for ((i = 0; i < 50; i++)); do
    [[ $(count "$pattern" "$file") -eq $n ]] && return 0
    sleep 0.1
  done
  return 1
}
# The page events in the order the page received them.
events() { grep -o 'PROBE page corvane:[a-z-]*' "$1" | sed 's/PROBE page //' | tr '\n' ' '; }
geometry() { xdotool getwindowgeometry "$1" | awk '/Geometry/ {print $2}'; }
mapped() { xwininfo -id "$1" | grep -q 'IsViewable'; }
unmapped() { ! mapped "$1"; }
above() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
# Chooses the n-th item (separators do not count) of the first submenu of the menu bar.
menu_item() {
  xdotool windowactivate --sync "$WID"
  xdotool key F10
  sleep 0.4
  for ((k = 0; k < $1; k++)); do xdotool key Down; done
  xdotool key Return
}
# Chooses the n-th item of the tray menu.
tray_item() {
  eval "$(xdotool getwindowgeometry --shell "$TRAY_ICON")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  sleep 0.5
  for ((k = 0; k < $1; k++)); do xdotool key Down; done
  xdotool key Return
}


openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# --- Without a tray host; a second program that finds the chords taken -----------------------------
LOG0=$WORK/first.log
"$PROBE" 2>"$LOG0" &
P0=$!
pids+=($P0)
check "the first program is ready" wait_for 'PROBE page loaded' 30 "$LOG0"
check "no tray host: the tray is not present" grep -Fq 'PROBE tray 0' "$LOG0"
check "apply_hotkeys registered the three chords" grep -Fq 'PROBE hotkeys quick=1 autotype=1 panic=1' "$LOG0"
LOG1=$WORK/second.log
"$PROBE" 2>"$LOG1" &
P1=$!
pids+=($P1)
check "chords held by another client are reported unregistered" \
  wait_for 'PROBE hotkeys quick=0 autotype=0 panic=0' 30 "$LOG1"
kill -TERM "$P1"
wait "$P1"
WID=$(xdotool search --onlyvisible --name '^Corvane$' | head -n1)
xdotool windowactivate --sync "$WID"
xdotool key ctrl+q
for ((i = 0; i < 50; i++)); do kill -0 "$P0" 2>/dev/null || break; sleep 0.1; done
wait "$P0"
status=$?
check "Ctrl+Q (the standard Quit item) ends the program with status 0 (status $status)" test "$status" -eq 0
check "Ctrl+Q ran the lock steps before the exit (the program's secret is cleared)" \
  grep -Fxq 'PROBE exit clipboard=' "$LOG0"

# --- With a tray host -----------------------------------------------------------------------------
trayer --edge top >/dev/null 2>&1 &
pids+=($!)
sleep 1
LOG=$WORK/probe.log
"$PROBE" 2>"$LOG" &
P=$!
pids+=($P)
check "the program is ready" wait_for 'PROBE page loaded' 30 "$LOG"
check "a tray host shows the tray" grep -Fq 'PROBE tray 1' "$LOG"
WID=$(xdotool search --onlyvisible --name '^Corvane$' | head -n1)
TRAY_ICON=$(xdotool search --class 'com.tarnwick.corvane' | head -n1)
check "the main window and the tray icon exist" test -n "$WID" -a -n "$TRAY_ICON"

# Global shortcuts, while another program is in front.
xmessage -name other -title other "another program" &
pids+=($!)
sleep 0.5
OTHER=$(xdotool search --onlyvisible --name '^other$' | head -n1)
xdotool windowactivate --sync "$OTHER"
xdotool key ctrl+shift+space
check "Ctrl+Shift+Space raises open-quick-access" wait_for 'PROBE page corvane:open-quick-access' 5 "$LOG"
sleep 0.3
check "quick access is the compact window (480x820)" test "$(geometry "$WID")" = "480x820"
check "quick access keeps the window above others" above "$WID"
xdotool windowactivate --sync "$OTHER"
xdotool key ctrl+alt+shift+space
sleep 0.5
check "an extra modifier is another chord" test "$(count 'PROBE page corvane:open-quick-access' "$LOG")" -eq 1
xdotool key ctrl+alt+a
check "Ctrl+Alt+A starts auto-type" wait_for 'PROBE auto-type' 5 "$LOG"

# The menu bar: items chosen from the keyboard, and the accelerators.
menu_item 4  # Full window
sleep 0.5
check "Full window returns to 1240x820" test "$(geometry "$WID")" = "1240x820"
menu_item 3  # Compact window
sleep 0.5
check "Compact window is 480x820" test "$(geometry "$WID")" = "480x820"
xdotool windowactivate --sync "$WID"
xdotool key ctrl+shift+n
check "Ctrl+Shift+N raises add-login" wait_for 'PROBE page corvane:add-login' 5 "$LOG"
xdotool key ctrl+k
check "Ctrl+K raises open-quick-access" wait_count 'PROBE page corvane:open-quick-access' 2 "$LOG"
menu_item 5  # Lock and hide
check "Lock and hide locks the page and keeps the program's secret on the clipboard" \
  wait_for 'PROBE page corvane:lock clipboard=s3cret$' 5 "$LOG"
sleep 0.3
check "Lock and hide hides the main window" unmapped "$WID"

# The tray menu.
tray_item 4  # Open Corvane
sleep 0.7
check "Open Corvane shows the main window" mapped "$WID"
check "Open Corvane sizes it 1240x820" test "$(geometry "$WID")" = "1240x820"
xdotool windowactivate --sync "$WID"
xdotool key ctrl+l
check "Ctrl+L (Lock vault) locks and clears the program's secret" \
  wait_for 'PROBE page corvane:lock clipboard=$' 5 "$LOG"

before=$(count 'PROBE page corvane:panic' "$LOG")
xdotool key ctrl+alt+shift+l
check "Ctrl+Alt+Shift+L raises corvane:panic" wait_for 'PROBE page corvane:panic' 5 "$LOG"
sleep 0.5
check "one press, one panic lock" test "$(count 'PROBE page corvane:panic' "$LOG")" -eq $((before + 1))
check "the panic lock hides the main window" unmapped "$WID"

tray_item 3  # Panic lock (wipe clipboard and hide)
check "the tray's Panic lock raises corvane:panic" wait_count 'PROBE page corvane:panic' $((before + 2)) "$LOG"
sleep 0.3
check "corvane:panic comes before corvane:lock, each time" \
  grep -Eq 'corvane:panic corvane:lock corvane:panic corvane:lock $' <(events "$LOG")

tray_item 4  # Open Corvane
sleep 0.5
menu_item 7  # Check for updates… (the probe's update hook puts the program's secret back)
check "Check for updates… starts the update check" wait_for 'PROBE update-check' 5 "$LOG"
tray_item 6  # Quit Corvane
for ((i = 0; i < 50; i++)); do kill -0 "$P" 2>/dev/null || break; sleep 0.1; done
wait "$P"
status=$?
check "the tray's Quit Corvane ends the program with status 0 (status $status)" test "$status" -eq 0
check "Quit Corvane ran the lock steps before the exit (the program's secret is cleared)" \
  grep -Fxq 'PROBE exit clipboard=' "$LOG"

if ((failures)); then
  echo "--- probe log"; cat "$LOG"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
