#!/usr/bin/env bash
# What the browser watcher costs while a browser is in front: the CPU time of the test build of
# `corvane` (site blocking on, a real Chromium window in front, the other watchers off) over 60 s,
# beside the simplest outside watcher, a shell loop that asks the window manager for the front window
# and its process (`xdotool getactivewindow getwindowpid`) and runs the same fake tab-script tool
# once a second. Both figures are user plus system time from /proc/<pid>/stat, children included
# (the program's tab-script runs are its children); prints both and their ratio. One run, side by
# side, on a virtual display with openbox.
# Usage: bench/browser_watch.sh [build folder] [seconds]   (default: build/default, 60)
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  here=$(cd "$(dirname "$0")" && pwd)
  build=$(cd "${1:-$here/../build/default}" && pwd)
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" --inner "$build" "${2:-60}"
fi
build=$2
seconds=$3
fixture=$build/corvane_fixture
work=$(mktemp -d /tmp/cv-browserwatch-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" "$work/tools" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_E2E_SCENARIO=siteblock-bench CORVANE_E2E_TOOLS=$work/tools CORVANE_SHELL_TRACE=1

data="$HOME/Library/Application Support/com.tarnwick.corvane"
mkdir -p "$data"
cat >"$data/settings.json" <<'JSON'
{"lockOnBlur":false,"lockOnHide":false,"hotkeyEnabled":true,"clipboardSeconds":30,"autoStart":false,
"offlineAccess":true,"browserIntegration":false,"autoType":true,"sshAgent":false,"commandLine":false,
"downloadProtection":false,"presentationAuto":false,"clipboardShield":false,"clipboardAutoClear":false,
"linkCheck":true,"stickyScan":false,"wifiCheck":false,"blockCopyWhileSharing":false,"panicHotkey":true,
"autoTypeBlockBrowsers":false,"browserWatch":true,"blockDangerousSites":true,"networkWatch":false,
"systemWatch":false,"signinOffers":true}
JSON

# The fake tab-script tool: answers the address script with a fixed address.
cat >"$work/tools/osascript" <<'FAKE'
#!/bin/sh
s=$(cat)
[ -z "${LOOP:-}" ] && echo x >>"${0%/*}/../program-runs"
case "$s" in
  'tell application id "Chromium" to get URL of active tab of front window') echo 'https://www.example.org/'; exit 0;;
esac
exit 1
FAKE
chmod 755 "$work/tools/osascript"

ticks() {
  local stat
  stat=$(<"/proc/$1/stat") || return 1
  stat=${stat##*) }
  read -r -a f <<<"$stat"
  echo $((f[11] + f[12] + f[13] + f[14]))
}

printf '%s' throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
"$fixture" --hidden >"$work/corvane.log" 2>&1 &
app=$!
pids+=($app)
grep -q 'CV-E2E blocks=ok:1' <(timeout 60 tail -F "$work/corvane.log" 2>/dev/null) ||
  { echo "site blocking was not switched on"; tail -n 40 "$work/corvane.log"; exit 1; }
chromium --no-sandbox --disable-gpu --no-first-run --password-store=basic --user-data-dir="$work/chromium" about:blank >/dev/null 2>&1 &
pids+=($!)
win=$(xdotool search --sync --limit 1 --class Chromium)
xdotool windowactivate --sync "$win" >/dev/null 2>&1
sleep 5
xdotool windowactivate --sync "$win" >/dev/null 2>&1

bash -c "while :; do xdotool getactivewindow getwindowpid >/dev/null 2>&1;
  printf '%s' 'tell application id \"Chromium\" to get URL of active tab of front window' | LOOP=1 '$work/tools/osascript' - >/dev/null;
  sleep 1; done" &
loop=$!
pids+=($loop)

sleep 5
kill -0 "$app" 2>/dev/null || { echo "corvane did not stay up"; tail -n 40 "$work/corvane.log"; exit 1; }
hz=$(getconf CLK_TCK)
runs0=$(cat "$work/program-runs" 2>/dev/null | wc -l)
app0=$(ticks "$app")
loop0=$(ticks "$loop")
sleep "$seconds"
app1=$(ticks "$app")
loop1=$(ticks "$loop")
runs1=$(cat "$work/program-runs" 2>/dev/null | wc -l)
echo "the program's tab-address scripts in the span: $((runs1 - runs0)) (about one a second when Chromium is in front)"
app_ms=$(((app1 - app0) * 1000 / hz))
loop_ms=$(((loop1 - loop0) * 1000 / hz))
echo "corvane (browser watcher, ${seconds} s): ${app_ms} ms CPU"
echo "xdotool + fake tool loop (${seconds} s):  ${loop_ms} ms CPU"
if ((loop_ms > 0)); then
  awk -v a="$app_ms" -v l="$loop_ms" 'BEGIN { printf "ratio: %.2f\n", a / l }'
fi
