#!/usr/bin/env bash
# Runs a command on a virtual X display of its own and returns its status:
#   on_display.sh [-s "<Xvfb screen options>"] command [argument...]
# Xvfb picks a free display number itself and tells it (-displayfd), so tests started side by side
# never race for one, as two `xvfb-run -a` searching the lock files at once can. The display listens
# on its local socket only. Stopped with the command, and with this script on SIGTERM or SIGINT.
# The command starts with a home of its own (below).
set -uo pipefail

screen="-screen 0 1280x1024x24"
if [[ "${1:-}" == "-s" ]]; then
  screen=$2
  shift 2
fi
(($#)) || { echo "usage: on_display.sh [-s options] command..." >&2; exit 2; }

dir=$(mktemp -d /tmp/cv-display-XXXXXX)
xvfb=
child=
stop() {
  [[ -n "$child" ]] && kill "$child" 2>/dev/null
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap 'stop; exit 143' TERM
trap 'stop; exit 130' INT

# shellcheck disable=SC2086 # the screen options are words of their own
Xvfb -displayfd 3 -nolisten tcp $screen 3>"$dir/number" 2>"$dir/xvfb.log" &
xvfb=$!
# Xvfb writes the number and its newline in one write once it accepts clients.
for ((i = 0; i < 300; i++)); do
  [[ -s "$dir/number" ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
number=$(<"$dir/number")
if [[ ! "$number" =~ ^[0-9]+$ ]]; then
  echo "on_display.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  stop
  exit 1
fi

# The command's home until it sets its own: what its session bus starts on demand (a keyring
# daemon, for one) keeps its files there, apart from those of the tests running beside it.
mkdir -m 0700 "$dir/home"
export HOME=$dir/home

# In the background, so that a signal to this script is handled while the command runs; with this
# script's standard input, which a background command would otherwise lose.
exec {input}<&0
DISPLAY=:$number "$@" <&"$input" &
child=$!
wait "$child"
status=$?
child=
stop
exit "$status"
