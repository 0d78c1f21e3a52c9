#!/usr/bin/env bash
# Browser protection through the test build of the desktop program, on a virtual display with a
# session bus: downloads fetched by curl from a local HTTP server into a downloads folder that
# user-dirs.dirs names (listed with their digest and addresses, moved aside, the folder followed when
# the user renames it), files revealed through the opener or a file manager on the bus, a profile
# with the product's extension, and the browser sign-in hand-over with its listener's hostile cases.
# The page makes each call the test hands it (fixtures/shell/protect.js).
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
HERE=$(dirname "${BASH_SOURCE[0]}")
WORK=$(mktemp -d /tmp/cv-protect-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$WORK/steps" "$WORK/srv" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=protect CORVANE_E2E_STEP_DIR=$WORK/steps
# The opener records what it is handed.
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened"\n' "$WORK" >"$WORK/opener"
chmod +x "$WORK/opener"
export CORVANE_OPENER=$WORK/opener

source "$HERE/checks.sh"
source "$HERE/clipboard_steps.sh"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

DL=$HOME/Téléchargements
mkdir -p "$DL"
printf 'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"

# A local web server for the downloads.
head -c 10485760 /dev/urandom >"$WORK/srv/setup.EXE"
printf '<a href="setup.EXE">setup</a>' >"$WORK/srv/page"
"$PY" - "$WORK/srv" "$WORK/port" <<'PYEOF' >/dev/null 2>&1 &
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
PYEOF
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -s $WORK/port ]] && break; sleep 0.1; done
P=$(cat "$WORK/port")

LOG=$WORK/fixture.log
"$BIN" >"$LOG" 2>&1 &
pids+=($!)

# Hands the page the call $2 with the arguments $3 (JSON), reported as $1; waits for its answer.
n=0
call() {
  n=$((n + 1))
  at_step "call-$n"
  proceed "call-$n" "$("$PY" -c 'import json, sys; print(json.dumps({"name": sys.argv[1], "command": sys.argv[2], "args": json.loads(sys.argv[3])}))' "$1" "$2" "$3")"
  wait_for "CV-E2E $1=" 30 "$LOG" || fail "the page answered $1"
}
# The answer the page reported for $1, and the same without its "ok:".
result() { page | grep -F -- "CV-E2E $1=" | head -n1 | sed "s/^CV-E2E $1=//"; }
ok_value() { result "$1" | sed -n 's/^ok://p'; }
path_arg() { "$PY" -c 'import json, sys; print(json.dumps({"path": sys.argv[1]}))' "$1"; }

# --- 1. A download is listed first with its digest and both addresses ---------------------------------
check "curl fetched setup.EXE with its addresses" \
  curl -sf --xattr -e "http://127.0.0.1:$P/page" -o "$DL/setup.EXE" "http://127.0.0.1:$P/setup.EXE"
touch -d '-1 day' "$WORK/srv/setup.EXE"
DIGEST=$(sha256sum "$DL/setup.EXE" | cut -d' ' -f1)
call recent downloads_recent '{"sinceMs":0}'
json_check "downloads_recent lists setup.EXE first with sha256sum's digest and both addresses" "$(ok_value recent)" \
  'v[0] == {"path": args[0], "name": "setup.EXE", "size": 10485760, "modifiedMs": v[0]["modifiedMs"], "sha256": args[1], "sourceUrl": args[2], "referrerUrl": args[3]} and list(v[0]) == ["path", "name", "size", "modifiedMs", "sha256", "sourceUrl", "referrerUrl"]' \
  "$DL/setup.EXE" "$DIGEST" "http://127.0.0.1:$P/setup.EXE" "http://127.0.0.1:$P/page"

# --- 2. Quarantine, twice; a path outside moves nothing ---------------------------------------------
call quarantine-1 download_quarantine "$(path_arg "$DL/setup.EXE")"
check "the first quarantine answers setup.EXE.blocked" test "$(ok_value quarantine-1)" = "\"$DL/setup.EXE.blocked\""
check "the file was renamed" test -f "$DL/setup.EXE.blocked" -a ! -e "$DL/setup.EXE"
cp "$DL/setup.EXE.blocked" "$DL/setup.EXE"
call quarantine-2 download_quarantine "$(path_arg "$DL/setup.EXE")"
check "the second quarantine answers setup.EXE.2.blocked" test "$(ok_value quarantine-2)" = "\"$DL/setup.EXE.2.blocked\""
printf 'x' >"$WORK/outside.exe"
call quarantine-out download_quarantine "$(path_arg "$WORK/outside.exe")"
expect quarantine-out 'error:not_found'
check "the file outside stayed" test -f "$WORK/outside.exe" -a ! -e "$WORK/outside.exe.blocked"

# --- 3. A folder renamed in user-dirs.dirs counts at the next call ---------------------------------
mkdir -p "$HOME/Incoming"
printf 'y' >"$HOME/Incoming/new.zip"
printf 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
call recent-moved downloads_recent '{"sinceMs":0}'
json_check "downloads_recent lists the renamed folder" "$(ok_value recent-moved)" \
  '[f["path"] for f in v] == [args[0]]' "$HOME/Incoming/new.zip"
printf 'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"

# --- 4. Revealing ----------------------------------------------------------------------------------------
call reveal-opener reveal_path "$(path_arg "$DL/setup.EXE.blocked")"
expect reveal-opener 'ok:null'
check "without a file manager the opener got the download's folder" wait_for "^$DL\$" 5 "$WORK/opened"
"$PY" "$HERE/file_manager_stub.py" "$WORK/shown" >"$WORK/stub.log" 2>&1 &
pids+=($!)
exists_within() { for ((i = 0; i < $2 * 10; i++)); do [[ -e $1 ]] && return 0; sleep 0.1; done; return 1; }
check "the stub file manager owns its name" exists_within "$WORK/shown.ready" 10
call reveal-fm reveal_path "$(path_arg "$DL/setup.EXE.blocked")"
expect reveal-fm 'ok:null'
URI=$("$PY" -c 'import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())' "$DL/setup.EXE.blocked")
check "the file manager was asked to show the download's URI" \
  test "$(cat "$WORK/shown" 2>/dev/null)" = "[\"ShowItems\", [\"$URI\"], \"\"]"
check "the opener was not used again" test "$(wc -l <"$WORK/opened")" = 1
call reveal-passwd reveal_path '{"path":"/etc/passwd"}'
expect reveal-passwd 'error:not_allowed'

# --- 5. A Chromium profile with the product's extension ----------------------------------------------
mkdir -p "$XDG_CONFIG_HOME/chromium/Default/Extensions/pgnonnhddhodkoafpnmelpjagohjkmfo/1.0"
call browsers endpoint_browsers '{}'
json_check "chromium's Default profile is protected" "$(ok_value browsers)" \
  '[b["browser"] for b in v] == ["chrome", "edge", "brave", "chromium"] and v[3] == {"browser": "chromium", "installed": True, "protected": True, "checked": True, "profiles": [{"dir": "Default", "name": "Default profile", "protected": True}]} and not any(b["installed"] for b in v[:3])'

# --- 6. Sign-in hand-over ----------------------------------------------------------------------------------
TOKEN=e2e-state_token-0123456789abcdef
CODE=$(printf 'c%.0s' $(seq 1 40))-_9
# The main window, leaving out the tray icon (named after the program too, and tray-sized).
main_visible() {
  local w width
  for w in $(xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null); do
    width=$(xwininfo -id "$w" 2>/dev/null | awk '/^ *Width/ {print $2}')
    ((${width:-0} > 64)) && return 0
  done
  return 1
}
main_hidden() { for ((i = 0; i < 30; i++)); do main_visible || return 0; sleep 0.1; done; return 1; }
call hide e2e_hide '{"label":"main"}'
check "the main window is hidden before the hand-over" main_hidden
call listen-bad sign_in_listen '{"stateToken":"short.token"}'
expect listen-bad 'error:invalid'
call listen sign_in_listen "{\"stateToken\":\"$TOKEN\"}"
PORT=$(ok_value listen)
check "sign_in_listen answered a port" test "${PORT:-0}" -gt 0
check "the port listens on 127.0.0.1" bash -c "ss -ltnH 'sport = :$PORT' | grep -Fq '127.0.0.1:$PORT'"
"$PY" - "$PORT" "$TOKEN" "$CODE" "$WORK" <<'PYEOF'
import socket, subprocess, sys, time
port, token, code, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
# A second connection, taken by the listener before the hand-over, asks the same after it.
early = socket.create_connection(("127.0.0.1", port))
time.sleep(0.4)
url = f"http://127.0.0.1:{port}/callback?state={token}&code={code}"
with open(work + "/first", "wb") as f:
    f.write(subprocess.run(["curl", "-sD", "-", url], capture_output=True).stdout)
early.sendall(f"GET /callback?state={token}&code={code} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
answer = b""
while chunk := early.recv(4096):
    answer += chunk
with open(work + "/again", "wb") as f:
    f.write(answer)
refused = False
for _ in range(50):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
    except ConnectionRefusedError:
        refused = True
        break
    time.sleep(0.05)
with open(work + "/refused", "w") as f:
    f.write("yes" if refused else "no")
PYEOF
BODY='<!doctype html><meta charset=utf-8><title>Corvane</title><body style="font-family:system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0"><main style="max-width:420px;text-align:center"><h1>You'"'"'re signed in</h1><p>Return to the Corvane app. You can close this tab.</p></main>'
NOT_FOUND='<!doctype html><meta charset=utf-8><title>Corvane</title><p>This link is not valid. Start again from the Corvane app.</p>'
head_of() {  # the status line and headers of a response for $1 and body $2
  printf 'HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src '"'"'none'"'"'; style-src '"'"'unsafe-inline'"'"'\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n' "$1" "${#2}"
}
{ head_of "200 OK" "$BODY"; printf '%s' "$BODY"; } >"$WORK/first.expected"
{ head_of "404 Not Found" "$NOT_FOUND"; printf '%s' "$NOT_FOUND"; } >"$WORK/again.expected"
check "the callback got 200, the seven headers and the page byte for byte" cmp "$WORK/first" "$WORK/first.expected"
check "the same request again got 404" cmp "$WORK/again" "$WORK/again.expected"
check "then the port refuses" test "$(cat "$WORK/refused")" = yes
check "the page got corvane:handoff with the code and state" wait_for "CV-E2E handoff-1=" 10 "$LOG"
expect handoff-1 "{\"code\":\"$CODE\",\"state\":\"$TOKEN\"}"
check "the page got it once" test "$(page | grep -c 'CV-E2E handoff-')" = 1
main_shown() { for ((i = 0; i < 50; i++)); do main_visible && return 0; sleep 0.1; done; return 1; }
check "the hand-over showed the main window" main_shown

at_step "call-$((n + 1))"
proceed "call-$((n + 1))" end
check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"

if ((failures)); then
  echo "--- page log"; page | cut -c1-600
  echo "--- run log"; grep -v 'fd limit' "$LOG" | tail -n 60
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
