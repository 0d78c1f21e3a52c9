#!/usr/bin/env bash
# What the clipboard watcher costs an idle desktop: the CPU time of an idle `corvane` (clipboard
# shield and link check on, the other watchers off, nothing copied) over 60 s, beside the simplest outside watcher, a shell
# loop that runs `xclip -o` every 700 ms, measured side by side in one run on a virtual display.
# Both figures are user plus system time from /proc/<pid>/stat (the loop's with its waited-for
# children); prints both and their ratio. The watcher's idle pass asks only for the XFixes change
# count, which needs no round trip to the X server.
# Usage: bench/clipwatch_idle.sh [build folder] [seconds]   (default: build/default, 60)
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  here=$(cd "$(dirname "$0")" && pwd)
  build=$(cd "${1:-$here/../build/default}" && pwd)
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" --inner "$build" "${2:-60}"
fi
build=$2
seconds=$3
corvane=$build/corvane
work=$(mktemp -d /tmp/cv-clipwatch-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Every other watcher off, so that the span measures the clipboard watcher beside the idle program.
data="$HOME/Library/Application Support/com.tarnwick.corvane"
mkdir -p "$data"
cat >"$data/settings.json" <<'JSON'
{"lockOnBlur":false,"lockOnHide":false,"hotkeyEnabled":true,"clipboardSeconds":30,"autoStart":false,
"offlineAccess":true,"browserIntegration":false,"autoType":true,"sshAgent":false,"commandLine":false,
"downloadProtection":false,"presentationAuto":false,"clipboardShield":true,"clipboardAutoClear":false,
"linkCheck":true,"stickyScan":false,"wifiCheck":false,"blockCopyWhileSharing":false,"panicHotkey":true,
"autoTypeBlockBrowsers":false,"browserWatch":false,"blockDangerousSites":true,"networkWatch":false,
"systemWatch":false,"signinOffers":true}
JSON

printf '%s' throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1

# CPU ticks (user + system) of a process; with "children", also those of its waited-for children.
ticks() {
  local stat
  stat=$(<"/proc/$1/stat") || return 1
  stat=${stat##*) }  # the fields after the command name, which may hold blanks
  read -r -a f <<<"$stat"
  # f[0] is field 3 (state): utime is field 14, stime 15, cutime 16, cstime 17.
  if [[ ${2:-} == children ]]; then
    echo $((f[11] + f[12] + f[13] + f[14]))
  else
    echo $((f[11] + f[12]))
  fi
}

"$corvane" --hidden >"$work/corvane.log" 2>&1 &
app=$!
pids+=($app)
printf 'a text the user copied' | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
pids+=($!)

# The outside watcher: reads the clipboard every 700 ms, as a polling script would.
bash -c 'while :; do xclip -selection clipboard -o >/dev/null 2>&1; sleep 0.7; done' &
loop=$!
pids+=($loop)

# Let the program finish its start (windows, first page) before the measured span begins.
sleep 10
kill -0 "$app" 2>/dev/null || { echo "corvane did not stay up"; cat "$work/corvane.log"; exit 1; }
hz=$(getconf CLK_TCK)
app0=$(ticks "$app")
loop0=$(ticks "$loop" children)
sleep "$seconds"
app1=$(ticks "$app")
loop1=$(ticks "$loop" children)

app_ms=$(((app1 - app0) * 1000 / hz))
loop_ms=$(((loop1 - loop0) * 1000 / hz))
echo "idle corvane over ${seconds} s: ${app_ms} ms CPU"
echo "xclip -o every 700 ms over ${seconds} s: ${loop_ms} ms CPU"
if ((loop_ms > 0)); then
  echo "ratio corvane / xclip loop: $(awk -v a="$app_ms" -v b="$loop_ms" 'BEGIN { printf "%.3f", a / b }')"
fi
