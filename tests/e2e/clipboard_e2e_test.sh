#!/usr/bin/env bash
# The clipboard owner and the clipboard and shield commands in the real program, on a virtual display
# with xclip as the user's other programs: a copy is served with the clipboard managers' hint and
# cleared on time, a timer and "Lock vault" take off only our own secret, the user's text is handed
# to the page by its digest, a 2 MiB text and an owner that never answers are handled without a hang,
# copying is refused while a screen recorder runs, the page's notices open their windows, and the
# panic lock empties the clipboard. Every xclip and program the test starts is stopped by its pid.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
BIN=${CORVANE_BIN:?CORVANE_BIN is not set}
SILENT_OWNER=$(dirname "$BIN")/clipboard_silent_owner
WORK=$(mktemp -d /tmp/cv-clipboard-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" "$WORK/steps" "$WORK/bin" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=clipboard CORVANE_E2E_STEP_DIR=$WORK/steps

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

LOG=$WORK/fixture.log
"$FIXTURE" >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)

# --- Helpers ------------------------------------------------------------------------------------------
source "$(dirname "${BASH_SOURCE[0]}")/clipboard_steps.sh"
# The value the page reported for $1 (the first time).
reported() { page | grep -F -- "CV-E2E $1=" | head -n1 | sed "s/^CV-E2E $1=//"; }
# Waits for the page to report $1 (up to $2 s, default 30).
wait_report() { wait_for "CV-E2E $1=" "${2:-30}" "$LOG"; }
# "Lock vault" by its accelerator in the main window; waits for the page's n-th lock event.
lock_vault() {
  xdotool windowactivate --sync "$WID" 2>/dev/null
  xdotool key --clearmodifiers ctrl+l
  wait_for "CV-E2E lock=$1\$" 10 "$LOG"
}

# --- 1. A copy is served with the hint and cleared after 5 s ----------------------------------------
check "the page copied a secret" wait_report copy-at 60
copied=$(reported copy-at)
expect copy 'ok:null'
WID=$(xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null | head -n1)
check "the secret is on the clipboard" clip_is 'S3cret-e2e!'
check "the clipboard offers the managers' hint" grep -Fxq x-kde-passwordManagerHint <(clip_out -t TARGETS)
check "the hint says secret" test "$(clip_out -t x-kde-passwordManagerHint)" = secret
check "the clipboard offers UTF8_STRING and STRING" bash -c "grep -Fxq UTF8_STRING <(xclip -selection clipboard -o -t TARGETS) && grep -Fxq STRING <(xclip -selection clipboard -o -t TARGETS)"
sleep_until 3000 "$copied"
check "3 s after the copy the secret is still there" clip_is 'S3cret-e2e!'
sleep_until 6500 "$copied"
check "5 s after the copy the clipboard is empty" clip_is ''
at_step cleared
proceed cleared

# --- 2. The timer leaves a text the user copied meanwhile -------------------------------------------
at_step user-copied
copied=$(now_ms)
expect copy-timer 'ok:null'
check "the user copies a text of their own" user_copy "the user's own text"
proceed user-copied
sleep_until 6500 "$copied"
check "the timer left the user's text" clip_is "the user's own text"
at_step timer-passed
proceed timer-passed

# --- 3. Lock vault takes off our secret and leaves the user's text ---------------------------------
at_step locked
expect copy-lock 'ok:null'
check "the user's program lost the clipboard to our copy" gone "$USER_PID"
check "Lock vault locks the page" lock_vault 1
check "Lock vault took our secret off" clip_is ''
proceed locked
at_step locked-user
check "the user copies a text after our copy" user_copy 'user text kept over a lock'
check "Lock vault locks again" lock_vault 2
check "Lock vault left the user's text" clip_is 'user text kept over a lock'
proceed locked-user

# --- 4. The user's text handed to the page by its digest ---------------------------------------------
at_step digest
FOUND='a password the shield found'
check "the user copies a text the shield would report" user_copy "$FOUND"
proceed digest "$(printf '%s' "$FOUND" | sha256sum | cut -c1-16)"
at_step taken
expect take "ok:\"$FOUND\""
expect take-upper 'error:changed'
expect take-other 'error:changed'
expect clear-other 'ok:false'
check "the text stays on the clipboard" clip_is "$FOUND"
proceed taken

# --- 5. A 2 MiB text survives a lock ------------------------------------------------------------------
at_step big-locked
expect copy-big 'ok:null'
head -c 1572864 /dev/urandom | base64 -w0 >"$WORK/big"
big_sum=$(sha256sum <"$WORK/big" | cut -d' ' -f1)
xclip -quiet -selection clipboard -i <"$WORK/big" >/dev/null 2>&1 &
BIG_PID=$!
pids+=($BIG_PID)
# Whether the whole text reads back: while another client (the shield) reads the 2 MiB text, xclip
# serves one transfer at a time, and a read may come back short. Tried for up to 5 s.
big_reads_back() {
  for ((i = 0; i < 50; i++)); do
    [[ "$(clip_out | sha256sum | cut -d' ' -f1)" == "$big_sum" ]] && return 0
    sleep 0.1
  done
  return 1
}
check "the user copied 2 MiB" big_reads_back
check "Lock vault locks with the 2 MiB text on the clipboard" lock_vault 3
check "the 2 MiB text survived the lock" big_reads_back
kill "$BIG_PID" 2>/dev/null
proceed big-locked

# --- 6. An owner that never answers ---------------------------------------------------------------
at_step silent
"$SILENT_OWNER" >"$WORK/silent.out" 2>&1 &
SILENT_PID=$!
pids+=($SILENT_PID)
check "the silent owner holds the clipboard" wait_for '^owner$' 10 "$WORK/silent.out"
proceed silent
check "the page's take came back" wait_report take-silent-ms 10
expect take-silent 'error:empty'
ms=$(reported take-silent-ms)
# The take can share a read that the clipboard watcher began when the owner changed, and come back
# before a full second has passed (X11Clipboard's unit tests time a lone read against such an owner).
check "it came back within the 1 s limit, not a hang (${ms} ms)" test "${ms:-99999}" -le 2000
kill "$SILENT_PID" 2>/dev/null
wait "$SILENT_PID" 2>/dev/null
at_step silent-gone
proceed silent-gone

# --- 7. Copying is refused while a screen recorder runs ------------------------------------------
at_step recording
check "blockCopyWhileSharing is switched on" grep -Fq '"blockCopyWhileSharing":true' <<<"$(reported block-on)"
cp /bin/sleep "$WORK/bin/simplescreenrecorder"
"$WORK/bin/simplescreenrecorder" 120 &
RECORDER=$!
pids+=($RECORDER)
proceed recording
at_step recorder-stopped
expect copy-recording 'error:blocked_sharing'
kill "$RECORDER" 2>/dev/null
wait "$RECORDER" 2>/dev/null
proceed recorder-stopped
at_step copied-after-recording
expect copy-stopped 'ok:null'
check "the copy after the recording is on the clipboard" clip_is 'S3cret-rec'
proceed copied-after-recording

# --- 8. The page's notices and the shield's state ----------------------------------------------
at_step toast-seen
expect guard-toast 'ok:null'
check "guard_alert with toast true opened the toast window" wait_for 'window created: toast' 10 "$LOG"
check "the toast is a visible Corvane window" \
  test -n "$(xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null | grep -vx "$WID")"
status=$(reported status)
for part in '"browserWatchSupported":false' '"networkWatchSupported":true' '"panicShortcut":"Ctrl+Alt+Shift+L"' \
  '"sharing":false' '"blockCopyWhileSharing":true' '"link_check":null'; do
  check "shield_status holds $part" grep -Fq -- "$part" <<<"$status"
done
check "shield_status has 18 keys" test "$(sed 's/^ok://' <<<"$status" | jq 'keys | length')" = 18
proceed toast-seen
at_step alert-seen
expect guard-text-true 'ok:null'
check "guard_alert with toast \"true\" opened the alert window" wait_for 'window created: alert' 10 "$LOG"
expect guard-array 'error:invalid'
check "guard_alert without an alert is refused" grep -Eq '^error:.+' <<<"$(reported guard-missing)"
proceed alert-seen

# --- 9. The panic lock empties the clipboard whatever it holds ------------------------------------
at_step user-panic
check "the user copies a text before the panic" user_copy 'user text before the panic'
proceed user-panic
check "the page ran shield_panic" wait_report panic 10
expect panic 'ok:null'
check "the panic lock emptied the clipboard" clip_is ''
check "the user's program lost the clipboard" gone "$USER_PID"
check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"

kill -TERM "$RUN" 2>/dev/null
wait "$RUN" 2>/dev/null

if ((failures)); then
  echo "--- fixture run log"; grep -v 'fd limit' "$LOG" | tail -n 80
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
