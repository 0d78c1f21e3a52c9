#!/usr/bin/env bash
# Site blocking in the real program (its test build), on a virtual display with a window manager and
# a session bus, with a real Chromium window in front. The desktop has no tab-script tool, so the test
# build takes a fake one from CORVANE_E2E_TOOLS: it logs each script, answers only the exact script
# texts, and keeps the front tab's address in a file the test writes (a navigation writes it too).
# The page calls browser_site_blocks and browser_close_site as the vault pages do and reports every
# corvane:browser-site event; the default browser is a recording opener (CORVANE_OPENER).
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 400 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
CHROMIUM=/usr/bin/chromium
WORK=$(mktemp -d /tmp/cv-siteblock-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" "$WORK/steps" "$WORK/tools" "$WORK/tab" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=siteblock CORVANE_E2E_STEP_DIR=$WORK/steps
export CORVANE_E2E_TOOLS=$WORK/tools CORVANE_OPENER=$WORK/opener

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
data="$HOME/Library/Application Support/com.tarnwick.corvane"
mkdir -p "$data"
printf '%s' '{"browserWatch":true,"blockDangerousSites":true}' >"$data/settings.json"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
# An unlocked keyring, so that no keyring prompt takes the front from Chromium.
start_keyring

TAB=$WORK/tab
SCRIPTS=$WORK/scripts.log
cat >"$WORK/tools/osascript" <<FAKE
#!/bin/sh
s=\$(cat)
printf '%s\n' "\$s" >>"$SCRIPTS"
case "\$s" in
  'tell application id "Chromium" to get URL of active tab of front window')
    [ -f "$TAB/url" ] && exec cat "$TAB/url"; exit 1;;
  'tell application id "Chromium" to set URL of active tab of front window to "'*'"')
    [ -f "$TAB/navigate-fails" ] && exit 1
    u=\${s#*front window to \"}; printf '%s' "\${u%\"}" >"$TAB/url"; exit 0;;
  'tell application id "Chromium" to close active tab of front window')
    printf '%s' 'https://next.example/' >"$TAB/url"; exit 0;;
esac
exit 1
FAKE
chmod 755 "$WORK/tools/osascript"
printf '#!/bin/sh\necho "$@" >> %s/opened\n' "$WORK" >"$CORVANE_OPENER" && chmod 755 "$CORVANE_OPENER"
tab() { printf '%s' "$1" >"$TAB/url"; }
# Runs the command $2... until it succeeds, for up to $1 seconds.
wait_for_cmd() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
"$CHROMIUM" --no-sandbox --disable-gpu --no-first-run --password-store=basic --user-data-dir="$WORK/chromium" about:blank \
  >"$WORK/chromium.out" 2>&1 &
CHROMIUM_PID=$!
pids+=($CHROMIUM_PID)
chromium_window() { xdotool search --sync --limit 1 --class Chromium 2>/dev/null | head -n1; }
chromium_in_front() { xprop -id "$(xdotool getactivewindow 2>/dev/null)" WM_CLASS 2>/dev/null | grep -Fq '"Chromium"'; }
front_chromium() {
  xdotool windowactivate --sync "$(chromium_window)" >/dev/null 2>&1
  for ((i = 0; i < 50; i++)); do chromium_in_front && return 0; sleep 0.1; done
  return 1
}
check "Chromium is in front" front_chromium

LOG=$WORK/fixture.log
"$BIN" --hidden >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)

page() { grep -o 'CV-E2E .*' "$LOG"; }
at_step() {
  wait_for "CV-E2E wait=$1\$" 90 "$LOG" && return 0
  fail "the page reached step $1"
  echo "--- fixture run log"; tail -n 80 "$LOG"
  exit 1
}
proceed() { printf '%s' "${2:-}" >"$WORK/steps/.$1" && mv "$WORK/steps/.$1" "$WORK/steps/$1"; }
sites() { page | grep -F 'CV-E2E site=' | sed 's/^CV-E2E site=//'; }
scripted() { grep -Fxq -- "$1" "$SCRIPTS" 2>/dev/null; }
wait_scripted() { for ((i = 0; i < $2 * 10; i++)); do scripted "$1" && return 0; sleep 0.1; done; return 1; }
navigate_to() { echo "tell application id \"Chromium\" to set URL of active tab of front window to \"$1\""; }
BLOCKED=https://corvane.example/blocked/

# --- 1. A user block of a.b redirects x.a.b ------------------------------------------------------------
at_step start
# The program's windows (the main window, toasts) may come to the front at any step; the user keeps
# going back to the browser.
CHROMIUM_WINDOW=$(chromium_window)
(while :; do
  if ! chromium_in_front; then
    for w in $(xdotool search --class Corvane_fixture 2>/dev/null); do xdotool windowminimize "$w" >/dev/null 2>&1; done
    xdotool windowactivate "$CHROMIUM_WINDOW" >/dev/null 2>&1
  fi
  sleep 0.3
done) &
pids+=($!)
tab https://x.a.b/
sleep 5  # blocking is off: the watcher looks at nothing
check "no script ran before blocking was switched on" test ! -s "$SCRIPTS"
proceed start
at_step blocked
check "browser_site_blocks stored one block" test "$(answer blocks)" = 1
check "the tab was sent to the blocked page" \
  wait_scripted "$(navigate_to "${BLOCKED}#site=x.a.b&by=you&from=desktop&app=chromium")" 10
blocked_event() { sites | jq -e 'select(.host == "x.a.b" and .blockedBy == "you" and .shown == true and .closed == true)' >/dev/null; }
plain_event() { sites | jq -e 'select(.host == "corvane.example" and .verdict == "ok" and (.hashes | length) > 0 and (has("blockedBy") | not))' >/dev/null; }
check "the page got the blocked-site event" wait_for_cmd 10 blocked_event
check "then one plain site event for the blocked page" wait_for_cmd 10 plain_event
sleep 3
check "only one event for the blocked page's host" test "$(sites | jq -c 'select(.host == "corvane.example")' | grep -c .)" -eq 1
proceed blocked

# --- 2. browser_close_site of " Shop.A.B " (corvane), closed again later by the watcher --------------
# shop.a.b comes to the front only once the page has narrowed the blocks to x.a.b: before that, the
# block of a.b would have the watcher redirect it as the user's block.
at_step narrowed
check "the blocks were narrowed to one" test "$(answer narrow-blocks)" = 1
tab https://shop.a.b/
proceed narrowed
at_step closed-again
TITLES=$(sed -n 's/.*CV-E2E toast-titles=//p' "$LOG" | head -n1)
json_check "the toast shows Blocked x.a.b" "$TITLES" '"Blocked x.a.b" in v'
check "browser_close_site answered true" test "$(answer close)" = true
SHOP=$(navigate_to "${BLOCKED}#site=shop.a.b&by=corvane&from=desktop&app=chromium")
check "the shop tab was sent to the blocked page (by corvane)" wait_scripted "$SHOP" 10
tab https://shop.a.b/
shop_twice() { [[ $(grep -Fxc -- "$SHOP" "$SCRIPTS") -ge 2 ]]; }
check "the watcher closed the remembered threat again" wait_for_cmd 10 shop_twice

# --- 3. Navigation fails, close works: the default browser gets the page; refusals ------------------
touch "$TAB/navigate-fails"
tab https://other.c.d/
sleep 2
proceed closed-again
at_step still-blocked
check "browser_close_site answered true after closing" test "$(answer close-fallback)" = true
check "the opener got the blocked page" \
  grep -Fxq "${BLOCKED}#site=other.c.d&by=you&from=desktop&app=chromium" "$WORK/opened"
check "a block without by is refused" grep -Eq 'CV-E2E no-by=error:' "$LOG"
check "a 254-byte host is invalid" grep -Eq 'CV-E2E long-host=error:.*invalid' "$LOG"
rm -f "$TAB/navigate-fails"
tab https://y.x.a.b/
check "the lists were unchanged by the refused call: y.x.a.b is still blocked" \
  wait_scripted "$(navigate_to "${BLOCKED}#site=y.x.a.b&by=you&from=desktop&app=chromium")" 10

# --- 4. A block of the product's own site never redirects ---------------------------------------------
proceed still-blocked
at_step own-site
check "the own-site block was stored" test "$(answer own-blocks)" = 1
# Another host first, so that the watcher examines the product's site afresh under the new block.
tab https://plain.e.f/
plain_site() { sites | jq -e 'select(.host == "plain.e.f")' >/dev/null; }
check "the watcher saw another host" wait_for_cmd 10 plain_site
own_events() { sites | jq -c 'select(.host == "corvane.example" and (has("blockedBy") | not))' | grep -c .; }
OWN=$(own_events)
BEFORE=$(grep -c 'set URL\| to close ' "$SCRIPTS")
tab https://corvane.example/x
own_examined() { (($(own_events) > OWN)); }
check "the watcher examined the product's site after the block, as not blocked" wait_for_cmd 10 own_examined
sleep 3
check "nothing was redirected or closed" test "$(grep -c 'set URL\| to close ' "$SCRIPTS")" -eq "$BEFORE"
check "no blocked-site event for the product's site" \
  test "$(sites | jq -c 'select(.host == "corvane.example" and has("blockedBy"))' | grep -c .)" -eq 0
proceed own-site
check "the page ran to its end" wait_for 'CV-E2E done=1' 30 "$LOG"

kill -TERM "$RUN" 2>/dev/null
wait "$RUN" 2>/dev/null

if ((failures)); then
  echo "--- page log"; grep -F 'CV-E2E' "$LOG" | cut -c1-600
  echo "--- scripts"; cat "$SCRIPTS"
  echo "--- front window"; xprop -id "$(xdotool getactivewindow)" WM_CLASS _NET_WM_PID
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
