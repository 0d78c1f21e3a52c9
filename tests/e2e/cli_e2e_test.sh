#!/usr/bin/env bash
# The real cvn program, as a user runs it, in the cases that need no desktop program: exit statuses,
# messages, env files and children. The approval road through the desktop program's page is covered by
# the unit tests against the server in-process.
set -u
: "${CVN_BIN:?CVN_BIN must name the cvn program}"

fails=0
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"

check() {  # name expected actual
  if [[ "$2" == "$3" ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    echo "  expected: $(printf %q "$2")"
    echo "  actual:   $(printf %q "$3")"
    fails=$((fails + 1))
  fi
}

out=$("$CVN_BIN" bogus 2>&1); status=$?
check "unknown command: status" 64 "$status"
check "unknown command: message" 'cvn: unknown command. Run `cvn help`.' "$out"

"$CVN_BIN" read >/dev/null 2>&1; check "read without a reference" 64 "$?"
"$CVN_BIN" read cv://a/b cv://c/d >/dev/null 2>&1; check "read with two references" 64 "$?"

check "version" "cvn $CORVANE_VERSION" "$("$CVN_BIN" -V)"
check "help lines" 13 "$("$CVN_BIN" help extra | wc -l)"

out=$("$CVN_BIN" read cv://Work/DB/password 2>&1); status=$?
check "not running: status" 1 "$status"
check "not running: message" \
  "cvn: Corvane desktop isn't running, or its command-line tool is off (Settings > This computer > Command-line tool)." \
  "$out"
out=$(env -u HOME "$CVN_BIN" read cv://Work/DB/password 2>&1)
check "no HOME: message" \
  "cvn: Corvane desktop isn't running, or its command-line tool is off (Settings > This computer > Command-line tool)." \
  "$out"
out=$(DB_PASS=cv://Work/DB/password "$CVN_BIN" run -- printenv DB_PASS 2>&1); status=$?
check "run with an environment reference, not running" 1 "$status"

"$CVN_BIN" run -- sh -c 'exit 3'; check "child status passes through" 3 "$?"
"$CVN_BIN" run -- sh -c 'kill -TERM $$'; check "child ended by SIGTERM: 128+15, as shells say" 143 "$?"
out=$("$CVN_BIN" run -- no-such-program-x 2>&1); status=$?
check "could not start: status" 1 "$status"
check "could not start: message" "cvn: could not start no-such-program-x" "$out"
out=$("$CVN_BIN" run --env DB_PASS=cv://x/y 2>&1); status=$?
check "nothing to run" "1 cvn: nothing to run. Example: cvn run --env DB_PASSWORD=cv://Work/Database/password -- npm start" \
  "$status $out"

cat >"$home/app.env" <<'ENV'
# settings
export X=1
Y='a b'
bad-name=1
Q="x" # c
ENV
check "env file and plain values" "1|a b|\"x\" # c|plain" \
  "$("$CVN_BIN" run --env-file "$home/app.env" --env P=plain -- sh -c 'printf "%s|%s|%s|%s" "$X" "$Y" "$Q" "$P"')"

if ((fails > 0)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
