#!/usr/bin/env bash
# Every way out of the real desktop program takes the one quit road: Ctrl+Q, the application menu's
# Quit, the tray's Quit, SIGTERM, SIGINT and SIGHUP. The program runs with every watcher on and both
# socket servers on, on a virtual display with a window manager, a tray host and a keyring; each way
# out must end it with status 0 within 1 s, with no socket left in ~/.corvane, every service thread
# seen running before, and nothing from a sanitizer on standard error (CORVANE_BIN may name the
# AddressSanitizer build of the program).
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_BIN:?CORVANE_BIN is not set}
# In the AddressSanitizer build the leak scan at exit alone takes 1-2 s; the 1 s bound is the program's.
# Leaks are checked by every other end-to-end test of that build.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
WORK=$(mktemp -d /tmp/cv-quit-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
DATA="$HOME/Library/Application Support/com.tarnwick.corvane"
mkdir -p "$DATA"
# Every watcher and both servers on; the background-protection marker is there, so that no first-
# start toast or autostart change comes in between.
cat >"$DATA/settings.json" <<'JSON'
{"sshAgent":true,"commandLine":true,"clipboardShield":true,"linkCheck":true,"presentationAuto":true,
 "stickyScan":true,"wifiCheck":true,"networkWatch":true,"systemWatch":true,"downloadProtection":true}
JSON
printf 1 >"$DATA/background-protection-1.7"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
trayer --edge top >/dev/null 2>&1 &
pids+=($!)
sleep 1

SERVICES="cv-lock-guard cv-scan-sched cv-shield-clip cv-shield-env cv-browser-wch cv-net-watch cv-sys-watch cv-usb-watch"
SOCKETS=("$HOME/.corvane/cli.sock" "$HOME/.corvane/ssh-agent.sock")
threads() { cat /proc/"$1"/task/*/comm 2>/dev/null; }
all_services() {
  local names
  names=$(threads "$1")
  for s in $SERVICES; do grep -qx "$s" <<<"$names" || return 1; done
}
sockets_up() { [[ -S ${SOCKETS[0]} && -S ${SOCKETS[1]} ]]; }
no_sockets() { [[ -z $(find "$HOME/.corvane" -type s 2>/dev/null) ]]; }
main_window() { xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null | head -n1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Starts the program and waits until its services run and both sockets answer. Sets PID and LOG.
start_program() {
  LOG=$WORK/$(tr -c 'A-Za-z0-9\n' '-' <<<"$1").log
  "$BIN" 2>"$LOG" >/dev/null &
  PID=$!
  pids+=($PID)
  for ((i = 0; i < 300; i++)); do
    sockets_up && all_services "$PID" && [[ -n $(main_window) ]] && return 0
    sleep 0.1
  done
  return 1
}

# The checks after a way out taken at $2 (ms) for the program started as $1. A program still running
# 5 s later is killed (status 137).
after_quit() {
  local road=$1 since=$2 took status watchdog
  (sleep 5; kill -KILL "$PID" 2>/dev/null) &
  watchdog=$!
  wait "$PID"
  status=$?
  took=$(($(now_ms) - since))
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  echo "# $road: ended after $took ms"
  check "$road: status 0 (status $status)" test "$status" -eq 0
  check "$road: ended within 1 s ($took ms)" test "$took" -lt 1000
  check "$road: no socket is left in ~/.corvane" no_sockets
  SSH_AUTH_SOCK=${SOCKETS[1]} ssh-add -l >/dev/null 2>&1
  check "$road: ssh-add finds no agent" test $? -eq 2
  check "$road: nothing from a sanitizer" bash -c "! grep -Eq 'Sanitizer|runtime error:' '$LOG'"
}

# Runs the way out named $1: $2 is the command that prepares it, $3 the command that takes it.
road() {
  local name=$1 prepare=$2 take=$3 since
  if ! start_program "$name"; then
    fail "$name: the program started with its services and both sockets"
    echo "--- threads"; threads "$PID"; echo "--- log"; cat "$LOG"
    kill -KILL "$PID" 2>/dev/null
    wait "$PID" 2>/dev/null
    return
  fi
  pass "$name: the program runs every service ($(threads "$PID" | grep -c '^cv-') named threads) and both sockets"
  eval "$prepare" || fail "$name: the way out was made ready (the tray icon or the menu found)"
  since=$(now_ms)
  eval "$take"
  after_quit "$name" "$since"
}

focus_main() { xdotool windowactivate --sync "$(main_window)"; sleep 0.2; }
# The application menu's first submenu, with its ninth item (Quit) chosen.
open_menu_at_quit() {
  focus_main
  xdotool key F10
  sleep 0.4
  for ((k = 0; k < 9; k++)); do xdotool key Down; done
}
# The tray menu, with its sixth item (Quit Corvane) chosen.
open_tray_at_quit() {
  local icon=
  # The icon is embedded in the tray after the main window shows: waited for.
  for ((i = 0; i < 100; i++)); do
    icon=$(xdotool search --class 'com.tarnwick.corvane' 2>/dev/null | head -n1)
    [[ -n $icon ]] && break
    sleep 0.1
  done
  [[ -n $icon ]] || return 1
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  sleep 0.5
  for ((k = 0; k < 6; k++)); do xdotool key Down; done
}

road "SIGTERM" ":" 'kill -TERM "$PID"'
road "SIGINT" ":" 'kill -INT "$PID"'
road "SIGHUP" ":" 'kill -HUP "$PID"'
road "Ctrl+Q" "focus_main" 'xdotool key ctrl+q'
road "the menu's Quit" "open_menu_at_quit" 'xdotool key Return'
road "the tray's Quit" "open_tray_at_quit" 'xdotool key Return'

if ((failures)); then
  echo "--- last log"; cat "$LOG"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
