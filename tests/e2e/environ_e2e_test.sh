#!/usr/bin/env bash
# The environment watcher in the real program (its test build), on a virtual display with a session
# bus, for a new user: a note on the Desktop holds a card number and a screen recorder (a copy of
# sleep under the recorder's name, longer than the kernel's 15-byte process name) runs before the
# program starts. The watcher's first pass announces the sharing, reports the exposed note and opens
# the security alert; presentation_check agrees; once the recorder is stopped a later pass announces
# the end. Without the network manager's client, wifi_status answers not connected; with a fake one
# that names an open network, the first pass reports it with a notice. Every process the test starts
# is stopped by its pid.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 240 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
WORK=$(mktemp -d /tmp/cv-environ-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME/Desktop" "$WORK/steps" "$WORK/bin" "$WORK/tools" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=environ CORVANE_E2E_STEP_DIR=$WORK/steps
# An empty tool folder: the table keeps its own client path, which must not exist for the check below.
export CORVANE_E2E_TOOLS=$WORK/tools

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

page() { grep -o 'CV-E2E .*' "$LOG"; }
# The value the page reported for $1 (the first time).
reported() { page | grep -F -- "CV-E2E $1=" | head -n1 | sed "s/^CV-E2E $1=//"; }
wait_report() { wait_for "CV-E2E $1=" "${2:-30}" "$LOG"; }
proceed() { printf '%s' "${2:-}" >"$WORK/steps/.$1" && mv "$WORK/steps/.$1" "$WORK/steps/$1"; }

printf 'Shopping list\nVisa card 4111 1111 1111 1111\n' >"$HOME/Desktop/bank notes.txt"
cp /bin/sleep "$WORK/bin/simplescreenrecorder"
"$WORK/bin/simplescreenrecorder" 600 &
RECORDER=$!
pids+=($RECORDER)

proceed mode notes
LOG=$WORK/fixture.log
started=$(date +%s%N)
"$BIN" >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)

# --- 1. The first pass announces the recorder and the exposed note --------------------------------
check "the watcher announced the sharing" wait_report share-1 40
announced=$(date +%s%N)
check "the sharing was announced about 5 s after the start ($(((announced - started) / 1000000)) ms)" \
  test $(((announced - started) / 1000000)) -ge 4000 -a $(((announced - started) / 1000000)) -le 20000
check "screen-share says sharing with the recorder's full name" \
  test "$(reported share-1)" = '{"reasons":["SimpleScreenRecorder (simplescreenrecorder)"],"sharing":true}'
check "the exposed note was reported" wait_report shield-1 20
json_check "the shield event is the sticky finding naming the note file" "$(reported shield-1)" \
  'v["finding"]["category"] == "sticky" and v["finding"]["kind"] == "sticky_note_exposed" and v["count"] == 1 and v["finding"]["preview"] == "1 password in bank notes.txt (e.g. bank notes.txt line 2: Payment card number (•••• 1111))"'
json_check "its note is the card on line 2 of the Desktop file" "$(reported shield-1)" \
  'v["notes"] == [{"context": "", "kind": "card_number", "label": "Payment card number", "line": 2, "location": "bank notes.txt", "preview": "•••• 1111", "source": "Desktop note"}]'
check "the card number itself went nowhere" bash -c "! grep -Fq '4111 1111 1111 1111' <(grep -o 'CV-E2E .*' '$LOG')"
check "presentation_check answers" wait_report presentation 20
check "presentation_check agrees with the watcher" \
  test "$(reported presentation)" = 'ok:{"sharing":true,"reasons":["SimpleScreenRecorder (simplescreenrecorder)"]}'
json_check "sticky_scan reports the note as exposed" "$(reported sticky | sed 's/^ok://')" \
  'list(v) == ["findings", "appRunning", "sharing", "sharingReasons", "exposed", "sourcesChecked"] and v["exposed"] is True and v["sourcesChecked"] == 1 and [f["location"] for f in v["findings"]] == ["bank notes.txt"]'

# --- 2. The security alert window ------------------------------------------------------------------
check "the alert window lists its titles" wait_report alert-titles 30
check "the alert is 'Passwords in your notes could be seen'" \
  test "$(reported alert-titles)" = '["Passwords in your notes could be seen"]'
AID=""
for ((i = 0; i < 50; i++)); do
  AID=$(xdotool search --all --onlyvisible --name '^Corvane security alert$' 2>/dev/null | head -n1)
  [[ -n $AID ]] && break
  sleep 0.1
done
check "the 'Corvane security alert' window is shown" test -n "$AID"
proceed alert-seen

# --- 3. Stopping the recorder ends the sharing within a pass ----------------------------------------
kill "$RECORDER" 2>/dev/null
wait "$RECORDER" 2>/dev/null
stopped=$(date +%s%N)
check "the end of the sharing was announced" wait_report share-2 20
ended=$(date +%s%N)
check "within 12 s of the stop and a little more ($(((ended - stopped) / 1000000)) ms)" \
  test $(((ended - stopped) / 1000000)) -le 14000
check "screen-share says sharing false" test "$(reported share-2)" = '{"reasons":[],"sharing":false}'
check "the page ran to its end" wait_for 'CV-E2E done=1' 20 "$LOG"
check "presentation_check answers nothing recorded" \
  test "$(reported presentation-after)" = 'ok:{"sharing":false,"reasons":[]}'
check "no second shield event came" test -z "$(reported shield-2)"

# --- 4. Without the network manager's client, not connected -----------------------------------------
if [[ -e /usr/bin/nmcli ]]; then
  echo "skip - /usr/bin/nmcli exists on this machine: the not-connected answer is not checked"
else
  check "wifi_status answers not connected" \
    test "$(reported wifi)" = 'ok:{"connected":false,"ssid":null,"security":"","insecure":false,"reason":null}'
fi

kill -TERM "$RUN" 2>/dev/null
wait "$RUN" 2>/dev/null

# --- 5. An open network named by the client is reported once, with a notice ------------------------
rm -f "$WORK/steps/"*
# Terse and escaped, as the client writes it: "\:" is a colon inside the name.
cat >"$WORK/tools/nmcli" <<'FAKE'
#!/bin/sh
printf '%s\n' 'no:Home:WPA2' 'yes:Caf\:e Libre:--'
FAKE
chmod 755 "$WORK/tools/nmcli"
proceed mode wifi
LOG=$WORK/wifi.log
"$BIN" >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)
check "the Wi-Fi finding was reported" wait_report shield-1 40
json_check "the shield event is the unsafe Wi-Fi finding with the status" "$(reported shield-1)" \
  'v == {"finding": {"category": "wifi", "digest": "", "kind": "unsafe_wifi", "label": "Unsafe Wi-Fi", "preview": "--", "severity": "medium"}, "wifi": {"connected": True, "insecure": True, "reason": "This Wi-Fi network is open (not encrypted). People nearby can see your traffic or imitate the network.", "security": "--", "ssid": "Caf:e Libre"}}'
check "wifi_status answers the open network" \
  test "$(reported wifi)" = 'ok:{"connected":true,"ssid":"Caf:e Libre","security":"--","insecure":true,"reason":"This Wi-Fi network is open (not encrypted). People nearby can see your traffic or imitate the network."}'
check "the toast window lists its titles" wait_report toast-titles 30
check "the notice is 'Unsafe Wi-Fi network'" test "$(reported toast-titles)" = '["Unsafe Wi-Fi network"]'
proceed toast-seen
check "the page ran to its end" wait_for 'CV-E2E done=1' 20 "$LOG"
check "no screen-share event without a recorder" test -z "$(reported share-1)"
kill -TERM "$RUN" 2>/dev/null
wait "$RUN" 2>/dev/null

if ((failures)); then
  echo "--- fixture run log"; grep -v 'fd limit' "$LOG" | tail -n 80
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
