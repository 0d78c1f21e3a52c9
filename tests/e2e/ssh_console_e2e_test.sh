#!/usr/bin/env bash
# The SSH agent of the real desktop program with its approvals answered on the console page, judged
# by OpenSSH's own tools: keys made and pasted on the page are stored in the secure store and loaded
# into the agent; signatures need Allow, fail after Deny, pass without a click while an approval is
# remembered, and ask again after the vault was locked. A restart loads the stored keys at start, and
# ssh logs in to an sshd on the loopback interface with the agent's key.
set -uo pipefail
SESSION_NAME=ssh-console
source "$(dirname "$0")/console_session.sh"
session_enter "$@"

SOCK=$HOME/.corvane/ssh-agent.sock
export SSH_AUTH_SOCK=$SOCK
write_settings '{"sshAgent":true}'
start_corvane
check "the agent's socket exists" test -S "$SOCK"
check "the agent starts without keys" bash -c '[ "$(ssh-add -L 2>&1)" = "The agent has no identities." ]'

# --- Keys on the page: one generated there, one made by ssh-keygen and pasted ---------------------
keys alt+k
type_text "Generated key"
keys alt+g
check "the generated key was stored and loaded" wait_out "loaded 1 SSH key(s) into the agent (key added)" 15

ssh-keygen -q -t ed25519 -N '' -C 'its own comment' -f "$WORK/pasted"
keys alt+k ctrl+a
type_text "Pasted key"
keys Tab
type_text "$(cat "$WORK/pasted")"
keys Tab Return
check "the pasted key was stored and loaded" wait_out "loaded 2 SSH key(s) into the agent (key added)" 15

ssh-add -L >"$WORK/listed" 2>&1
check "ssh-add -L lists exactly the two keys, named as on the page" bash -c "
  [ \$(wc -l <'$WORK/listed') -eq 2 ] &&
  grep -Eq '^ssh-ed25519 [A-Za-z0-9+/]{68} Generated key\$' '$WORK/listed' &&
  grep -Fxq \"\$(cut -d' ' -f1,2 '$WORK/pasted.pub') Pasted key\" '$WORK/listed'"
grep ' Generated key$' "$WORK/listed" >"$WORK/generated.pub"
cut -d' ' -f1,2 "$WORK/pasted.pub" >"$WORK/pasted-only.pub"
check "the key file lists both public keys" bash -c "grep -c '\"public\"' <(tr '}' '\n' <'$DATA/ssh-agent-keys.json') | grep -qx 2"
check "the secure store holds no key in the clear" bash -c "! grep -rq 'OPENSSH PRIVATE KEY' '$DATA'"

# --- Allow and Deny ---------------------------------------------------------------------------------
ssh-add -T "$WORK/generated.pub" 2>"$WORK/t1.err" &
T=$!
if next_request ssh; then
  id=$REQUEST_ID
  answer ssh "$id" allow
  wait "$T"; status=$?
  check "ssh-add -T succeeds after Allow (status $status)" test "$status" -eq 0
else
  fail "no SSH request was shown for ssh-add -T"; kill "$T" 2>/dev/null; wait "$T"
fi

ssh-add -T "$WORK/pasted-only.pub" 2>"$WORK/t2.err" &
T=$!
if next_request ssh; then
  id=$REQUEST_ID
  answer ssh "$id" deny
  wait "$T"; status=$?
  check "ssh-add -T fails after Deny (status $status)" test "$status" -ne 0
  check "ssh-add says: agent refused operation" grep -Fq 'agent refused operation' "$WORK/t2.err"
else
  fail "no SSH request was shown for the denied ssh-add -T"; kill "$T" 2>/dev/null; wait "$T"
fi

printf 'message to sign\n' >"$WORK/msg"
printf 'me %s\n' "$(cat "$WORK/pasted-only.pub")" >"$WORK/allowed"
sign() {  # sign <name of the signature file>
  rm -f "$WORK/msg.sig"
  ssh-keygen -Y sign -U -f "$WORK/pasted-only.pub" -n file "$WORK/msg" >"$WORK/$1.out" 2>&1
}
verify() {
  ssh-keygen -Y verify -f "$WORK/allowed" -I me -n file -s "$WORK/msg.sig" <"$WORK/msg" >/dev/null 2>&1
}

sign deny-sign &
T=$!
if next_request ssh; then
  id=$REQUEST_ID
  answer ssh "$id" deny
  wait "$T"; status=$?
  check "ssh-keygen -Y sign fails after Deny (status $status)" test "$status" -ne 0
  check "ssh-keygen says: agent refused operation" grep -Fq 'agent refused operation' "$WORK/deny-sign.out"
else
  fail "no SSH request was shown for the denied signature"; kill "$T" 2>/dev/null; wait "$T"
fi

# --- A remembered approval ----------------------------------------------------------------------
sign remember-sign &
T=$!
if next_request ssh; then
  id=$REQUEST_ID
  answer ssh "$id" remember=5
  check "the page remembered the approval" wait_out "ssh-request-$id: allowed, remembered for 5 minute(s)" 5
  wait "$T"; status=$?
  check "ssh-keygen -Y sign succeeds after Allow (status $status)" test "$status" -eq 0
  check "the signature verifies" verify
else
  fail "no SSH request was shown for the remembered signature"; kill "$T" 2>/dev/null; wait "$T"
fi
before=$(shown_requests)
timeout 20 bash -c "$(declare -f sign); WORK='$WORK' sign again-sign"
status=$?
check "the second signature needs no click (status $status)" test "$status" -eq 0
check "no request was shown for it" test "$(shown_requests)" -eq "$before"
check "the second signature verifies" verify

# --- Lock vault: the secrets are gone and the next signature asks again ----------------------------
keys ctrl+l  # the accelerator of the menu item "Lock vault"
check "the page saw the lock" wait_out "cv-console: locked" 10
check "the lock came from the menu item" grep -Fq 'corvane-shell: menu: lock' "$OUT"
sign after-lock &
T=$!
if next_request ssh; then
  id=$REQUEST_ID
  check "the request after the lock says the key is locked" bash -c "[[ '$REQUEST_LINE' == *'(the key is locked)' ]]"
  check "the page loaded the keys again" wait_out "into the agent (a request for a locked key)" 10
  answer ssh "$id" allow
  wait "$T"; status=$?
  check "the signature after the lock succeeds after Allow (status $status)" test "$status" -eq 0
  check "it verifies" verify
else
  fail "the signature after Lock vault did not ask again"; kill "$T" 2>/dev/null; wait "$T"
fi

# --- A restart: the stored keys are loaded at start -------------------------------------------------
stop_corvane
start_corvane
check "the stored keys are loaded at start" wait_out "loaded 2 SSH key(s) into the agent (start)" 10
sign restart-sign &
T=$!
if next_request ssh; then
  id=$REQUEST_ID
  check "the request after the restart is for an unlocked key" bash -c "[[ '$REQUEST_LINE' != *locked* ]]"
  answer ssh "$id" allow
  wait "$T"; status=$?
  check "the signature after the restart succeeds (status $status)" test "$status" -eq 0
else
  fail "no SSH request after the restart"; kill "$T" 2>/dev/null; wait "$T"
fi

# --- ssh logs in to an sshd on the loopback interface with the agent's key -----------------------------
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
cp "$WORK/pasted-only.pub" "$WORK/authorized_keys"
cat >"$WORK/sshd_config" <<CFG
Port $PORT
ListenAddress 127.0.0.1
HostKey $WORK/hostkey
AuthorizedKeysFile $WORK/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PidFile $WORK/sshd.pid
CFG
mkdir -p /run/sshd 2>/dev/null
/usr/sbin/sshd -f "$WORK/sshd_config" -D -e 2>"$WORK/sshd.log" &
session_pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
ssh -F none -p "$PORT" -o IdentityAgent="$SOCK" -o IdentitiesOnly=yes -i "$WORK/pasted-only.pub" \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
  -o PreferredAuthentications=publickey "$(id -un)"@127.0.0.1 echo logged-in >"$WORK/ssh.out" 2>"$WORK/ssh.err" &
T=$!
if next_request ssh 30; then
  answer ssh "$REQUEST_ID" allow
  wait "$T"; status=$?
  check "ssh logs in to the loopback sshd after Allow (status $status)" test "$status" -eq 0
  check "the remote command ran" grep -Fxq logged-in "$WORK/ssh.out"
else
  fail "no SSH request was shown for the ssh login"; kill "$T" 2>/dev/null; wait "$T"
  cat "$WORK/ssh.err" "$WORK/sshd.log"
fi
stop_corvane

if ((failures)); then
  session_dump
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
