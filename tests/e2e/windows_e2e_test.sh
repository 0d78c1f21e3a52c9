#!/usr/bin/env bash
# The program's windows on a virtual display with a window manager, a session bus and a throwaway
# keyring: the main window's start modes and sizes, the background-protection notice of a first start,
# and (with the test build's fixture pages) links, new windows, downloads, the lock on focus loss, the
# alert and toast windows, and a secure-store value kept across a restart.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 240 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_BIN:?CORVANE_BIN is not set}
FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
WORK=$(mktemp -d /tmp/cv-windows-e2e-XXXXXX)
ARTIFACTS=${CORVANE_ARTIFACT_DIR:-$PWD/artifacts}
mkdir -p "$ARTIFACTS"
# A configuration folder outside the home folder: the autostart entry must follow it.
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME/Downloads" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
DATA="$HOME/Library/Application Support/com.tarnwick.corvane"
DOWNLOADS=$HOME/Downloads
export CORVANE_SHELL_TRACE=1
# The X display shows the page only without WebKit's compositing layer (for the screenshots).
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# The opener records instead of opening.
export CORVANE_OPENER=$WORK/opener
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> %s/opened\n' "$WORK" >"$CORVANE_OPENER" && chmod 755 "$CORVANE_OPENER"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# Visible windows with this exact title, leaving out the tray icon (its window is named after the
# program too, and is tray-sized).
windows_named() {
  local w
  for w in $(xdotool search --all --onlyvisible --name "^$1\$" 2>/dev/null); do
    (($(xwininfo -id "$w" 2>/dev/null | awk '/^ *Width/ {print $2}') > 64)) && echo "$w"
  done
}
tray_icons() {
  local w
  for w in $(xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null); do
    (($(xwininfo -id "$w" 2>/dev/null | awk '/^ *Width/ {print $2}') <= 64)) && echo "$w"
  done
}
geometry() {  # "X,Y WxH" of the window's inside, in root coordinates
  xwininfo -id "$1" 2>/dev/null | awk -F': *' '
    /Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2} /^ *Width/ {w=$2} /^ *Height/ {h=$2}
    END {print x "," y " " w "x" h}'
}
size_of() { geometry "$1" | cut -d' ' -f2; }
frame_extents() { xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed 's/.*= //'; }
active() { xdotool getactivewindow 2>/dev/null; }
# The toast: the visible "Corvane" window that is not the main window.
toast_window() { windows_named Corvane | grep -vx "${1:-none}" | head -n1; }
# Waits up to $2 s for a visible window with the title $1 and prints it.
wait_window() {
  for ((i = 0; i < $2 * 10; i++)); do
    local w
    w=$(windows_named "$1" | head -n1)
    [[ -n $w ]] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}
stop() {
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
# The toast's place on this 1600 x 1200 screen at scale 1: 16 points from the right edge, 64 above
# the bottom edge.
TOAST_GEOMETRY="1204,968 380x168"

# --- 1. The product: a first start with --hidden but no tray shows the window; the notice ----------
LOG=$WORK/first.log
"$BIN" --hidden >"$LOG" 2>&1 &
FIRST=$!
pids+=($FIRST)
WID=$(wait_window Corvane 30)
check "--hidden without a tray host shows the main window" test -n "$WID"
if [[ -n $WID ]]; then
  check "the main window is 1240 x 820 ($(size_of "$WID"))" test "$(size_of "$WID")" = 1240x820
  check "the background-protection notice opens its window" wait_for 'window created: toast' 15 "$LOG"
  seen=$(date +%s%N)
  TID=$(toast_window "$WID")
  check "the notice is a visible window" test -n "$TID"
  if [[ -n $TID ]]; then
    check "the notice sits in the lower right corner ($(geometry "$TID"))" test "$(geometry "$TID")" = "$TOAST_GEOMETRY"
    check "the notice has no frame ($(frame_extents "$TID"))" test "$(frame_extents "$TID")" = "0, 0, 0, 0"
    check "the notice did not take the focus" test "$(active)" != "$TID"
    sleep 1
    check "a screenshot of the notice is kept as $ARTIFACTS/toast.png" import -window "$TID" "$ARTIFACTS/toast.png"
  fi
  check "the notice closes by itself" wait_for 'window destroyed: toast' 20 "$LOG"
  shown_s=$((($(date +%s%N) - seen) / 1000000000))
  check "the notice stayed about 12 s (${shown_s} s)" test "$shown_s" -ge 10 -a "$shown_s" -le 15

  xdotool windowsize --sync "$WID" 100 100 2>/dev/null
  sleep 0.5
  size=$(size_of "$WID")
  check "the main window is at least 380 x 560 ($size)" test "${size%x*}" -ge 380 -a "${size#*x}" -ge 560
fi
check "the first start wrote the background-protection marker" test -e "$DATA/background-protection-1.7"
check "the autostart entry is in XDG_CONFIG_HOME" test -f "$XDG_CONFIG_HOME/autostart/com.tarnwick.corvane.desktop"
check "no autostart entry under ~/.config" test ! -e "$HOME/.config/autostart/com.tarnwick.corvane.desktop"
stop "$FIRST"
# GLib's criticals are failed assertions inside GTK: a start must print none.
no_criticals() { ! grep -E -- '-CRITICAL \*\*' "$1"; }
check "the first start printed no GTK or GLib critical" no_criticals "$LOG"

# --- 2. With a tray host, --hidden starts hidden; the notice comes only once ------------------------
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
TRAYER=$!
pids+=($TRAYER)
sleep 1
LOG=$WORK/hidden.log
"$BIN" --hidden >"$LOG" 2>&1 &
HIDDEN=$!
pids+=($HIDDEN)
check "the hidden start created its main window" wait_for 'window created: main' 30 "$LOG"
sleep 10
check "the tray icon is in the tray host" test -n "$(tray_icons)"
check "--hidden with a tray host shows no window" test -z "$(windows_named Corvane)"
check "no second background-protection notice" bash -c "! grep -Fq 'window created: toast' '$LOG'"
check "the hidden program runs" kill -0 "$HIDDEN"
stop "$HIDDEN"
check "the hidden start printed no GTK or GLib critical" no_criticals "$LOG"
kill "$TRAYER" 2>/dev/null
wait "$TRAYER" 2>/dev/null

# --- 3. The fixture pages: links, new windows, downloads, lock on focus loss, alerts, toasts ---------
mkdir -p "$DATA"
printf '{"lockOnBlur":true}' >"$DATA/settings.json"
export CORVANE_E2E_SCENARIO=windows
LOG=$WORK/fixture.log
"$FIXTURE" >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)
expect() { check "$1 = $2" grep -Fxq -- "CV-E2E $1=$2" <(grep -o 'CV-E2E .*' "$LOG"); }
# The same, for a line that may still be on its way (up to $3 s, 20 by default).
expect_soon() {
  local line="CV-E2E $1=$2"
  for ((i = 0; i < ${3:-20} * 10; i++)); do
    grep -o 'CV-E2E .*' "$LOG" | grep -Fxq -- "$line" && { pass "$1 = $2"; return; }
    sleep 0.1
  done
  fail "$1 = $2"
}
count() { grep -o 'CV-E2E .*' "$LOG" | grep -Fxc -- "CV-E2E $1"; }

press_f2() { xdotool windowactivate --sync "$WID" 2>/dev/null; sleep 0.3; xdotool key --clearmodifiers F2; }

click_main() { xdotool windowactivate --sync "$WID" 2>/dev/null; xdotool mousemove --window "$WID" 600 400 click 1; }

check "the page shows a link with a target" wait_for 'CV-E2E wait=click-external' 30 "$LOG"
WID=$(windows_named Corvane | head -n1)
click_main
check "the page shows a link with a target to its own origin" wait_for 'CV-E2E wait=click-own' 10 "$LOG"
click_main
check "the downloads ran to their end" wait_for 'CV-E2E downloads=done' 40 "$LOG"
expect restart-get 'null'
expect restart-set 'null'
check "the link and the external new window went to the opener, nothing else" \
  test "$(cat "$WORK/opened" 2>/dev/null)" = $'https://other.example/page?from=link\nhttps://other.example/new-window'
check "the window stayed on its page" test "$(count 'location=/windows.html')" -eq 2
# The shell's link interception takes the external one before it becomes a new-window request.
check "the external link with a target went out through the opener" test "$(grep -c 'link opened externally' "$LOG")" -eq 1
check "the new window of the own origin was refused" test "$(grep -c 'new window refused' "$LOG")" -eq 1
check "no window but the main window was created" test "$(grep 'window created:' "$LOG" | sort -u)" = "corvane-shell: window created: main"

x150=$(printf 'x%.0s' $(seq 150))
for name in 'export.json' 'export (2).json' 'report_ 2024.txt' '_mlaut.txt' "$x150" 'report' \
  'archive.tar.gz' 'archive.tar (2).gz'; do
  check "downloaded as \"${name:0:40}\" with the page's bytes" grep -Eq '^data of ' "$DOWNLOADS/$name"
  expect download "{\"name\":\"$name\",\"ok\":true}"
done
check "the cleaned name holds the bytes of its own download" grep -Fxq 'data of report: 2024.txt' "$DOWNLOADS/report_ 2024.txt"
check "nothing else is in Downloads" test "$(ls -A "$DOWNLOADS" | wc -l)" -eq 8
# The data URL link is refused as a navigation before it can become a download (the external link is
# the other refusal); either way no file is written.
check "the data URL download was refused" test "$(grep -c 'navigation refused' "$LOG")" -eq 2

check "the page waits for the focus loss" wait_for 'CV-E2E wait=blur' 10 "$LOG"
xmessage -name cv-other -center 'another program' >/dev/null 2>&1 &
pids+=($!)
OTHER=$(wait_window 'cv-other|xmessage' 10 || true)
[[ -n $OTHER ]] && xdotool windowactivate --sync "$OTHER" 2>/dev/null
check "losing the focus with lockOnBlur on raises corvane:lock" wait_for 'CV-E2E lock=1' 10 "$LOG"
wait_for 'CV-E2E wait=blurred' 10 "$LOG" && press_f2

# The first alert creates the window, active and centred.
check "the first alert was shown" wait_for 'CV-E2E wait=alert-1' 30 "$LOG"
expect_soon alert-titles '["Alert 1"]'
AID=$(windows_named 'Corvane security alert' | head -n1)
check "the alert window is shown" test -n "$AID"
if [[ -n $AID ]]; then
  read -r pos size <<<"$(geometry "$AID")"
  x=${pos%,*} y=${pos#*,}
  check "the alert window is 500 x 460 ($size)" test "$size" = 500x460
  # Centred on the screen; the window manager's title bar moves the inside down a little.
  check "the alert window is centred ($pos)" test $((x + 250 - 800)) -ge -2 -a $((x + 250 - 800)) -le 2 \
    -a $((y + 230 - 600)) -ge -40 -a $((y + 230 - 600)) -le 40
  check "the alert window has the focus" test "$(active)" = "$AID"
  check "a screenshot of the alert window is kept as $ARTIFACTS/alert.png" import -window "$AID" "$ARTIFACTS/alert.png"
fi
press_f2
# The next ones are listed above it, in the same window; ten are kept.
check "the second alert was shown" wait_for 'CV-E2E wait=alert-2' 30 "$LOG"
expect_soon alert-titles '["Alert 2","Alert 1"]'
press_f2
check "the alerts were shown" wait_for 'CV-E2E wait=alerts' 30 "$LOG"
expect_soon alert-titles '["Alert 11","Alert 10","Alert 9","Alert 8","Alert 7","Alert 6","Alert 5","Alert 4","Alert 3","Alert 2"]'
check "one alert window for eleven alerts" test "$(grep -c 'window created: alert' "$LOG")" -eq 1
if [[ -n $AID ]]; then
  xdotool windowactivate --sync "$AID" 2>/dev/null
  sleep 0.3
  xdotool key --clearmodifiers Escape
  check "Escape in the alert window dismisses it" wait_for 'window destroyed: alert' 10 "$LOG"
fi
check "the dismissal went through alert_dismiss" grep -Fq 'dispatch alert_dismiss' "$LOG"
press_f2

check "the first toast was shown" wait_for 'CV-E2E wait=toast-1' 20 "$LOG"
expect_soon toast-titles '["Toast 1"]'
press_f2
check "the toasts were shown" wait_for 'CV-E2E wait=toasts' 20 "$LOG"
expect_soon toast-titles '["Toast 2","Toast 1"]'
check "one toast window for two toasts" test "$(grep -c 'window created: toast' "$LOG")" -eq 1
TID=$(toast_window "$WID")
if [[ -n $TID ]]; then
  check "the toast sits in the lower right corner ($(geometry "$TID"))" test "$(geometry "$TID")" = "$TOAST_GEOMETRY"
  check "the toast did not take the focus" test "$(active)" != "$TID"
else
  fail "the toast window is shown"
fi
xdotool windowsize --sync "$WID" 700 600 2>/dev/null
press_f2
check "Open Corvane in the toast reached the main page" wait_for 'CV-E2E open-guard=1' 10 "$LOG"
check "the toast closed" wait_for 'window destroyed: toast' 10 "$LOG"
sleep 0.5
check "the main window is back at 1240 x 820 ($(size_of "$WID"))" test "$(size_of "$WID")" = 1240x820
check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"
stop "$RUN"

# --- 4. The secure store's value survives a restart --------------------------------------------------
LOG=$WORK/restart.log
"$FIXTURE" >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)
check "the restarted program read the value back" wait_for 'CV-E2E restart-get=' 30 "$LOG"
expect restart-get '"kept across a restart"'
stop "$RUN"

if ((failures)); then
  echo "--- fixture run log"; grep -v 'fd limit' "$WORK/fixture.log" | tail -n 60
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
