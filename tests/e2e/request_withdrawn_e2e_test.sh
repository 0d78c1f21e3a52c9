#!/usr/bin/env bash
# A request whose asker is gone, against the real desktop program: a waiting `cvn read` and a waiting
# `ssh-keygen -Y sign` are killed; the prompt on the console page is withdrawn within a second, and an
# Allow pressed on it as the asker goes is answered "withdrawn", never "allowed". A request whose asker
# stays is answered as before.
set -uo pipefail
SESSION_NAME=request-withdrawn
source "$(dirname "$0")/console_session.sh"
session_enter "$@"

CLI_SOCK=$HOME/.corvane/cli.sock
export SSH_AUTH_SOCK=$HOME/.corvane/ssh-agent.sock
REF=cv://Work/DB/password
write_settings '{"commandLine":true,"sshAgent":true}'
start_corvane
check "both sockets exist" test -S "$CLI_SOCK" -a -S "$SSH_AUTH_SOCK"

keys alt+r
type_text "$REF"
keys Tab
type_text "value"
keys Return
check "the page saved the reference in its test vault" wait_out "cv-console: saved $REF" 10

ssh-keygen -q -t ed25519 -N '' -C 'race key' -f "$WORK/key"
keys alt+k ctrl+a
type_text "Key"
keys Tab
type_text "$(cat "$WORK/key")"
keys Tab Return
check "the key was stored and loaded" wait_out "loaded 1 SSH key(s) into the agent (key added)" 15
cut -d' ' -f1,2 "$WORK/key.pub" >"$WORK/only.pub"  # no private key beside it: the agent signs
printf 'message to sign\n' >"$WORK/msg"

now_ms() { date +%s%3N; }

# withdrawn <kind> <pid of the asker> <what>: kills the asker while its request waits, the Allow key
# pressed right after the kill; the page must note the withdrawal within a second, never "allowed".
withdrawn() {
  local kind=$1 asker=$2 what=$3
  if ! next_request "$kind"; then
    fail "no request was shown for $what"; kill "$asker" 2>/dev/null; wait "$asker" 2>/dev/null
    return
  fi
  local id=$REQUEST_ID
  keys shift+Tab  # Allow has the focus; Return presses it, or nothing once the prompt has gone
  local start
  start=$(now_ms)
  kill -9 "$asker"
  keys Return &  # pressed as the asker goes; the clock runs meanwhile
  local presser=$!
  if wait_out "cv-console: $kind-request-$id: withdrawn" 3; then
    local took=$(($(now_ms) - start))
    check "$what: the request is withdrawn within 1 s (${took} ms)" test "$took" -le 1000
  else
    fail "$what: the request was not withdrawn within 1 s"
  fi
  wait "$asker" "$presser" 2>/dev/null
  sleep 0.5  # an answer that was still on its way
  check "$what: the page never says allowed" bash -c "! grep -Fq 'cv-console: $kind-request-$id: allowed' '$OUT'"
  check "$what: the prompt is gone" bash -c "grep -F 'cv-console: $kind-request-$id:' '$OUT' | tail -1 | grep -Fq withdrawn"
}

(cd "$WORK" && exec "$CVN" read "$REF" >"$WORK/read.out" 2>/dev/null) &
withdrawn cli $! "cvn read"
check "the killed cvn printed nothing" test ! -s "$WORK/read.out"

ssh-keygen -Y sign -U -f "$WORK/only.pub" -n file "$WORK/msg" >/dev/null 2>&1 &
withdrawn ssh $! "ssh-keygen -Y sign"
check "the killed ssh-keygen left no signature" test ! -e "$WORK/msg.sig"

# The requests of askers that stay are answered as before.
(cd "$WORK" && exec "$CVN" read "$REF" >"$WORK/read2.out" 2>/dev/null) &
T=$!
if next_request cli; then
  answer cli "$REQUEST_ID" allow
  wait "$T"; status=$?
  check "a cvn read that waits gets the value after Allow (status $status)" test "$(cat "$WORK/read2.out")" = value
else
  fail "no request was shown for the second cvn read"; kill "$T" 2>/dev/null; wait "$T"
fi
ssh-keygen -Y sign -U -f "$WORK/only.pub" -n file "$WORK/msg" >/dev/null 2>&1 &
T=$!
if next_request ssh; then
  answer ssh "$REQUEST_ID" allow
  wait "$T"; status=$?
  check "an ssh-keygen -Y sign that waits signs after Allow (status $status)" test "$status" -eq 0 -a -s "$WORK/msg.sig"
else
  fail "no request was shown for the second signature"; kill "$T" 2>/dev/null; wait "$T"
fi

if ((failures)); then
  session_dump
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
