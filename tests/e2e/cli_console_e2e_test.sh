#!/usr/bin/env bash
# cvn against the real desktop program, as a user runs it: the request shows on the console page,
# Allow hands over the value from the page's test vault (entered through the page and kept in the
# secure store), Deny refuses; the run command passes the value and the child's status through; a
# copy of cvn elsewhere is refused; the settings panel switches the server off and on; a locked
# console refuses; a locked keyring is asked to unlock, and when it stays locked the page says that
# secrets are kept in memory only; with the program gone cvn says so.
set -uo pipefail
SESSION_NAME=cli-console
source "$(dirname "$0")/console_session.sh"
session_enter "$@"

# WebKit draws without its compositing layer, so that a screenshot of the X display sees the page.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
REF=cv://Work/DB/password
VALUE='s3cret value+/=!'
SOCK=$HOME/.corvane/cli.sock
write_settings '{"commandLine":true}'
start_corvane
check "the command-line socket exists" test -S "$SOCK"
# A picture of the console as the user sees it, kept with the build (never committed).
ARTIFACTS=${CORVANE_ARTIFACT_DIR:-$PWD/artifacts}
sleep 1
mkdir -p "$ARTIFACTS"
check "a screenshot of the console is kept as $ARTIFACTS/console.png" import -window root "$ARTIFACTS/console.png"

# --- The test vault, entered on the page -----------------------------------------------------------
keys alt+r
type_text "$REF"
keys Tab
type_text "$VALUE"
keys Return
check "the page saved the reference in its test vault" wait_out "cv-console: saved $REF" 10
check "the secure store holds no value in the clear" bash -c "! grep -rqF 's3cret' '$DATA'"

# Runs cvn in the background: cvn_bg <name> <cvn program> <args...>; its output goes to $WORK/<name>.*
cvn_bg() {
  local name=$1 program=$2
  shift 2
  (cd "$WORK" && exec "$program" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err") &
  CVN_PID=$!
}
finish() {  # finish <name>: waits for cvn and sets STATUS
  wait "$CVN_PID"
  STATUS=$?
}

# --- read: Allow --------------------------------------------------------------------------------------
cvn_bg read-allow "$CVN" read "$REF"
if next_request cli; then
  check "the request is from the verified cvn with one reference" \
    bash -c "[[ '$REQUEST_LINE' == *'(1 reference(s) for cvn, verified)' ]]"
  check "cvn blocks while the request waits" kill -0 "$CVN_PID"
  answer cli "$REQUEST_ID" allow
  finish
  check "cvn read exits 0 after Allow (status $STATUS)" test "$STATUS" -eq 0
  check "cvn read prints the value" test "$(cat "$WORK/read-allow.out")" = "$VALUE"
  check "cvn asked for the approval" grep -Fxq 'cvn: approve the request in Corvane…' "$WORK/read-allow.err"
else
  fail "no request was shown for cvn read"; kill "$CVN_PID"
fi

# --- read: Deny ---------------------------------------------------------------------------------------
cvn_bg read-deny "$CVN" read "$REF"
if next_request cli; then
  answer cli "$REQUEST_ID" deny
  finish
  check "cvn read exits 1 after Deny (status $STATUS)" test "$STATUS" -eq 1
  check "cvn says the request was declined" grep -Fxq 'cvn: the request was declined in Corvane' "$WORK/read-deny.err"
  check "nothing is printed on standard output" test ! -s "$WORK/read-deny.out"
else
  fail "no request was shown for the denied cvn read"; kill "$CVN_PID"
fi

# --- read: a reference the vault does not hold ----------------------------------------------------------
cvn_bg read-missing "$CVN" read cv://Work/DB/nothing
if next_request cli; then
  answer cli "$REQUEST_ID" allow
  finish
  check "an allowed read of an unknown reference exits 1 (status $STATUS)" test "$STATUS" -eq 1
  check "cvn says the reference matched nothing" \
    grep -Fxq 'cvn: a reference did not match any item or field' "$WORK/read-missing.err"
else
  fail "no request was shown for the unknown reference"; kill "$CVN_PID"
fi

# --- run: the value in the child's environment, the child's status passed through ----------------------
cvn_bg run-printenv "$CVN" run --env DB_PASS=$REF -- printenv DB_PASS
if next_request cli; then
  answer cli "$REQUEST_ID" allow
  finish
  check "cvn run printenv exits 0 (status $STATUS)" test "$STATUS" -eq 0
  check "the child printed the value" test "$(cat "$WORK/run-printenv.out")" = "$VALUE"
else
  fail "no request was shown for cvn run"; kill "$CVN_PID"
fi

cvn_bg run-status "$CVN" run --env DB_PASS=$REF -- sh -c 'test "$DB_PASS" = "$0" && exit 7; exit 1' "$VALUE"
if next_request cli; then
  answer cli "$REQUEST_ID" allow
  finish
  check "cvn run passes the child's exit status through (status $STATUS)" test "$STATUS" -eq 7
else
  fail "no request was shown for the second cvn run"; kill "$CVN_PID"
fi

# --- Peers: a copy elsewhere is refused, a link to the real one is accepted --------------------------
mkdir -p "$WORK/elsewhere" "$WORK/linked"
cp "$CVN" "$WORK/elsewhere/cvn"
ln -s "$CVN" "$WORK/linked/cvn"
before=$(shown_requests)
timeout 20 "$WORK/elsewhere/cvn" read "$REF" >"$WORK/copy.out" 2>"$WORK/copy.err"
STATUS=$?
check "a copy of cvn elsewhere exits 1 (status $STATUS)" test "$STATUS" -eq 1
check "the copy is refused as an untrusted client" grep -Fxq \
  'cvn: Corvane only answers the cvn installed with the app; run that cvn (or a link to it)' "$WORK/copy.err"
check "the copy's request never reached the page" test "$(shown_requests)" -eq "$before"

cvn_bg linked "$WORK/linked/cvn" read "$REF"
if next_request cli; then
  check "a link to the installed cvn is verified" bash -c "[[ '$REQUEST_LINE' == *', verified)' ]]"
  answer cli "$REQUEST_ID" deny
  finish
else
  fail "no request was shown for the linked cvn"; kill "$CVN_PID"
fi

# --- A restart keeps the test vault (keyring and session.json) -----------------------------------------
stop_corvane
start_corvane
cvn_bg after-restart "$CVN" read "$REF"
if next_request cli; then
  answer cli "$REQUEST_ID" allow
  finish
  check "after a restart the value comes from the stored test vault" test "$(cat "$WORK/after-restart.out")" = "$VALUE"
else
  fail "no request was shown after the restart"; kill "$CVN_PID"
fi

# --- The settings panel: the Command-line tool off and on again from the page --------------------------
# The settings follow the SSH key form, "This computer" first: from the key name (Alt+K), Tab passes
# the key text and the form's two buttons; the 4th Tab reaches "Command-line tool" (commandLine). The
# page reports which switch changed to what.
keys alt+k Tab Tab Tab Tab space
check "the page switched commandLine off" wait_out "cv-console: commandLine: false" 10
timeout 20 "$CVN" read "$REF" >/dev/null 2>"$WORK/off.err"
STATUS=$?
check "with commandLine off cvn exits 1 (status $STATUS)" test "$STATUS" -eq 1
check "with commandLine off cvn finds nobody listening" grep -Fq "isn't running, or its command-line tool is off" "$WORK/off.err"
check "with commandLine off the socket is gone" test ! -e "$SOCK"
keys space
check "the page switched commandLine on again" wait_out "cv-console: commandLine: true" 10
check "the settings file holds the change" grep -Eq '"commandLine": *true' "$DATA/settings.json"
cvn_bg on-again "$CVN" read "$REF"
if next_request cli; then
  answer cli "$REQUEST_ID" allow
  finish
  check "with commandLine on again cvn read gets the value" test "$(cat "$WORK/on-again.out")" = "$VALUE"
else
  fail "no request was shown after commandLine was switched on again"; kill "$CVN_PID"
fi

# --- A copied card number fills the console's shield findings ----------------------------------------
printf '%s' '4111 1111 1111 1111' | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
XCLIP_PID=$!
session_pids+=($XCLIP_PID)
check "a card number copied in another program is listed under Shield findings" \
  wait_out "cv-console: shield finding: high Payment card number" 10
kill "$XCLIP_PID" 2>/dev/null

# --- A locked console refuses at once -----------------------------------------------------------------
keys ctrl+l  # the accelerator of the menu item "Lock vault"
check "the page saw the lock" wait_out "cv-console: locked" 10
before=$(shown_requests)
timeout 20 "$CVN" read "$REF" >"$WORK/locked.out" 2>"$WORK/locked.err"
STATUS=$?
check "cvn read against a locked console exits 1 (status $STATUS)" test "$STATUS" -eq 1
check "cvn says to unlock Corvane" grep -Fxq 'cvn: unlock Corvane and try again' "$WORK/locked.err"
check "a locked console hands out nothing" test ! -s "$WORK/locked.out"
check "a locked console shows no request to allow" test "$(shown_requests)" -eq "$before"

# --- A locked keyring: the program asks the keyring to unlock before it falls back to memory --------
stop_corvane
session_before=$(sha256sum "$DATA/session.json")
lock_keyring
launch_corvane
PROMPT=$(wait_unlock_prompt 30)
check "the locked keyring asks for its password" test -n "$PROMPT"
[[ -n $PROMPT ]] && answer_unlock_prompt "$PROMPT"
await_console
check "unlocked, the page says nothing of memory only" bash -c "! grep -Fq 'in memory only' '$OUT'"
cvn_bg unlocked "$CVN" read "$REF"
if next_request cli; then
  answer cli "$REQUEST_ID" allow
  finish
  check "after the unlock the value comes from the stored test vault" test "$(cat "$WORK/unlocked.out")" = "$VALUE"
else
  fail "no request was shown after the keyring was unlocked"; kill "$CVN_PID"
fi

stop_corvane
lock_keyring
launch_corvane
PROMPT=$(wait_unlock_prompt 30)
check "the keyring asks again when it is locked again" test -n "$PROMPT"
[[ -n $PROMPT ]] && answer_unlock_prompt "$PROMPT" dismiss
await_console
check "it stayed locked: the page says secrets are kept in memory only" \
  wait_out "cv-console: secrets are kept in memory only" 10
keys alt+r
type_text cv://Work/DB/other
keys Tab
type_text other
keys Return
check "what is saved now is saved in memory only, and the page says so" \
  wait_out "cv-console: saved cv://Work/DB/other (in memory only: lost when Corvane quits)" 10
check "the file of the secure store is left as it was" test "$(sha256sum "$DATA/session.json")" = "$session_before"

# --- Without the program ------------------------------------------------------------------------------
stop_corvane
timeout 20 "$CVN" read "$REF" >"$WORK/gone.out" 2>"$WORK/gone.err"
STATUS=$?
check "with corvane not running cvn exits 1 (status $STATUS)" test "$STATUS" -eq 1
check "cvn says the desktop program is not running" grep -Fxq \
  "cvn: Corvane desktop isn't running, or its command-line tool is off (Settings > This computer > Command-line tool)." \
  "$WORK/gone.err"

"$CVN" bogus >/dev/null 2>"$WORK/bogus.err"
STATUS=$?
check "cvn bogus exits 64 (status $STATUS)" test "$STATUS" -eq 64
check "cvn bogus names the unknown command" grep -Fxq 'cvn: unknown command. Run `cvn help`.' "$WORK/bogus.err"

if ((failures)); then
  session_dump
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
