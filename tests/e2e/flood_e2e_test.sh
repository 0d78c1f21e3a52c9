#!/usr/bin/env bash
# A hostile local process against the two sockets of the real program, started with the common soft
# limit of 1,024 descriptors: thousands of idle connections to each socket, then thousands of agent
# frames that announce 262,144 bytes and stop after a few. Meanwhile `cvn read` with Allow and
# `ssh-add -L` still work, the program lives, and its memory grows by less than 50 MB.
set -uo pipefail
SESSION_NAME=flood
source "$(dirname "$0")/console_session.sh"
session_enter "$@"

export SSH_AUTH_SOCK=$HOME/.corvane/ssh-agent.sock
CLI_SOCK=$HOME/.corvane/cli.sock
REF=cv://Work/DB/password
VALUE='flood-proof value'
write_settings '{"commandLine":true,"sshAgent":true}'
# The limit a login session usually gives; the program raises its own soft limit to the hard one.
ulimit -Sn 1024
start_corvane
ulimit -Sn "$(ulimit -Hn)"
check "both sockets exist" test -S "$CLI_SOCK" -a -S "$SSH_AUTH_SOCK"

# A value in the page's test vault and a key in the agent, entered on the page.
keys alt+r
type_text "$REF"
keys Tab
type_text "$VALUE"
keys Return
check "the page saved the reference" wait_out "cv-console: saved $REF" 10
keys alt+k
type_text "Flood key"
keys alt+g
check "the generated key was loaded into the agent" wait_out "loaded 1 SSH key(s) into the agent" 15

rss() { awk '/^VmRSS/ {print $2}' "/proc/$CORVANE_PID/status"; }  # in kB
BEFORE=$(rss)

# The flood, held open while the checks run: the script prints "ready" once every connection is
# made (the program closes the ones beyond its limit; the script keeps going), then waits for EOF
# on its standard input.
flood() {  # flood <mode> <count>
  python3 - "$CLI_SOCK" "$SSH_AUTH_SOCK" "$1" "$2" <<'PY'
import socket, sys
cli, agent, mode, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
held = []
for path in ([cli, agent] if mode == "idle" else [agent]):
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            if mode == "half":
                s.send((262144).to_bytes(4, "big") + b"\x0d\x00")
        except OSError:
            pass
        held.append(s)
print("ready", flush=True)
sys.stdin.read()
PY
}

for round in "idle 2000" "half 4000"; do
  set -- $round
  coproc FLOOD { flood "$1" "$2"; }
  flooder=$FLOOD_PID
  stop_flood=${FLOOD[1]}
  read -r line <&"${FLOOD[0]}"
  check "$1: the flood of $2 connections is in place" test "$line" = ready
  check "$1: the program lives" kill -0 "$CORVANE_PID"

  (cd "$WORK" && exec "$CVN" read "$REF" >"$WORK/read.out" 2>"$WORK/read.err") &
  CVN_PID=$!
  if next_request cli; then
    answer cli "$REQUEST_ID" allow
    wait "$CVN_PID"
    check "$1: cvn read succeeds with Allow" test "$(cat "$WORK/read.out")" = "$VALUE"
  else
    fail "$1: no request was shown for cvn read"; kill "$CVN_PID"
  fi
  check "$1: ssh-add -L lists the key" bash -c 'ssh-add -L | grep -q " Flood key$"'
  GROWN=$(( ($(rss) - BEFORE) / 1024 ))
  if [[ -n ${CORVANE_SANITIZER:-} ]]; then
    # The sanitizer's quarantine and shadow memory grow with every allocation: nothing to read there.
    echo "# $1: memory grew by $GROWN MB, not checked under a sanitizer"
  else
    check "$1: memory grew by less than 50 MB ($GROWN MB)" test "$GROWN" -lt 50
  fi
  eval "exec $stop_flood>&-"
  wait "$flooder"
done

check "the program still answers after the floods" bash -c 'ssh-add -L | grep -q " Flood key$"'
check "the program lives" kill -0 "$CORVANE_PID"
check "no GLib error" bash -c "! grep -q 'GLib-ERROR\|Too many open files' '$OUT'"
if ((failures)); then
  session_dump
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
