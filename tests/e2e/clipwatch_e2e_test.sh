#!/usr/bin/env bash
# The clipboard watcher in the real program, on a virtual display with xclip as the user's other
# programs: a copied card number is reported and, with auto-clear on, taken off 30 s later; the
# program's own copy is not reported; a dangerous link opens the alert window, a suspicious one the
# corner notice; an Ethereum address swapped for another within a second is reported as a hijack
# with its alert. Every xclip and program the test starts is stopped by its pid.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
WORK=$(mktemp -d /tmp/cv-clipwatch-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" "$WORK/steps" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=clipwatch CORVANE_E2E_STEP_DIR=$WORK/steps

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
# The "corvane:shield" details the page received, one a line.
details() { page | sed -n 's/^CV-E2E shield=//p'; }
# Waits up to $2 s for a detail for which the Python expression $1 over it (v) holds.
wait_detail() {
  local code=$1 limit=${2:-10}
  for ((i = 0; i < limit * 10; i++)); do
    if details | "$PY" -c "import json, sys
for line in sys.stdin:
    v = json.loads(line)
    if $code:
        sys.exit(0)
sys.exit(1)"; then return 0; fi
    sleep 0.1
  done
  return 1
}
# The titles the page's $1 window lists once "$2" is the newest (up to 30 s).
listed() { wait_for "CV-E2E $1-titles=\[\"$2\"" 30 "$LOG"; }

# --- 1. A card number in a sentence: reported, and cleared 30 s later ----------------------------
at_step card
check "clipboardAutoClear is switched on" grep -Fq '"clipboardAutoClear":true' <<<"$(page | sed -n 's/^CV-E2E auto-clear-on=ok://p')"
CARD='Please charge 4111 1111 1111 1111 for the order'
copied=$(now_ms)
check "the user copies a sentence holding a card number" user_copy "$CARD"
check "the page got card_number with autoClear true" \
  wait_detail 'v.get("autoClear") is True and v["finding"]["kind"] == "card_number" and v["finding"]["category"] == "payment"'
check "the finding's digest is that of the copied text" \
  wait_detail "v['finding']['digest'] == '$(printf '%s' "$CARD" | sha256sum | cut -c1-16)'" 1
sleep_until 25000 "$copied"
check "25 s after the copy the card number is still there" clip_is "$CARD"
for ((i = 0; i < 150; i++)); do clip_is '' && break; sleep 0.1; done
check "about 30 s after the copy the clipboard was emptied ($(($(now_ms) - copied)) ms)" clip_is ''
check "the clear took the clipboard from the user's program" gone "$USER_PID"
proceed card

# --- 2. The program's own copy ---------------------------------------------------------------------
at_step own
expect own-copy 'ok:null'
check "the program's copy is on the clipboard" clip_is 'Pay 5555 5555 5555 4444 now'
before=$(details | wc -l)
sleep 2
check "the program's own copy raised nothing" test "$(details | wc -l)" -eq "$before"
proceed own

# --- 3. A dangerous link: the finding and the alert window ----------------------------------------
at_step dangerous
check "the user copies a dangerous link" user_copy 'http://paypa1-login.tk/'
check "the page got a dangerous link finding with its report" wait_detail \
  'v["finding"]["category"] == "link" and v["finding"]["kind"] == "dangerous" and v["finding"]["severity"] == "high" and v["finding"]["preview"] == "paypa1-login.tk" and v["finding"]["link"]["verdict"] == "dangerous" and len(v["finding"]["link"]["reasons"]) > 0 and "autoClear" not in v'
check "the alert window opened" wait_for 'window created: alert' 10 "$LOG"
check "the alert window is shown as \"Corvane security alert\"" \
  bash -c 'for i in $(seq 50); do xdotool search --all --onlyvisible --name "^Corvane security alert$" >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1'
proceed dangerous
at_step alert-listed
check "the alert window shows \"Dangerous link copied\"" listed alert 'Dangerous link copied'
proceed alert-listed

# --- 4. A suspicious link: the finding and the corner notice ------------------------------------
at_step suspicious
check "the user copies a suspicious link" user_copy 'https://bit.ly/3xYzAbc'
check "the page got a suspicious link finding" wait_detail \
  'v["finding"]["category"] == "link" and v["finding"]["kind"] == "suspicious" and v["finding"]["severity"] == "medium"'
check "the corner notice opened" wait_for 'window created: toast' 10 "$LOG"
proceed suspicious
at_step toast-listed
check "the notice shows \"Suspicious link copied\"" listed toast 'Suspicious link copied'
proceed toast-listed

# --- 5. An address swapped within a second ---------------------------------------------------------
at_step hijack
ETH_A=0x52908400098527886E0F7030069857D2E4169EE7
ETH_B=0x8617E340B3D01FA5F11F306F4090FD50E238070D
copied=$(now_ms)
check "the user copies an Ethereum address" user_copy "$ETH_A"
sleep_until 1000 "$copied"
check "a second later another program puts another address there" user_copy "$ETH_B"
check "the page got the first address" wait_detail "v['finding']['kind'] == 'eth_address' and v['finding']['category'] == 'crypto'" 5
check "the page got the hijack" wait_detail \
  'v["finding"]["category"] == "hijack" and v["finding"]["severity"] == "critical" and v["finding"]["kind"] == "eth_address" and v["finding"]["label"] == "Clipboard hijack"' 5
check "the second address raised no copy of its own" test "$(details | grep -c '"category":"crypto"')" -eq 1
proceed hijack
at_step hijack-listed
check "the alert window shows \"Your copied address was swapped\"" listed alert 'Your copied address was swapped'
proceed hijack-listed
check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"

kill -TERM "$RUN" 2>/dev/null
wait "$RUN" 2>/dev/null

if ((failures)); then
  echo "--- fixture run log"; grep -v 'fd limit' "$LOG" | tail -n 80
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
