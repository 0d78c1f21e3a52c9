#!/usr/bin/env bash
# The network snapshot and watcher in the real program (its test build), on a virtual display with a
# session bus, against real sockets: a listener on 0.0.0.0:5900 is an open VNC service; with the
# documentation address 203.0.113.7 put on the loopback device, a connection to its port 4444 is a
# malware port, and a copy of bash named anydesk holding a connection to its port 7070 is a remote
# session of that program; loopback-only sockets are listed and judged harmless. network_snapshot
# answers them, the watcher's first pass raises each event and alert once and its second pass none;
# the first pass's two alerts, raised before the alert window exists, are both shown in it.
# Also: the watcher threads carry their names, in start order.
#
# Needs root (the address on lo); the address is removed and every process stopped by pid on exit.
set -uo pipefail

# The OS names of the watcher threads, in the order the program starts them.
WATCHER_NAMES=(cv-shield-clip cv-shield-env cv-browser-wch cv-net-watch cv-sys-watch cv-usb-watch)

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: adding an address to the loopback device needs root"
  exit 77
fi

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
ADDRESS=203.0.113.7
WORK=$(mktemp -d /tmp/cv-network-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" "$WORK/steps" "$WORK/bin" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=network CORVANE_E2E_STEP_DIR=$WORK/steps

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# Runs the command $2... until it succeeds, for up to $1 seconds.
wait_for_cmd() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

ADDED=0
extra_cleanup() { ((ADDED)) && ip addr del "$ADDRESS/32" dev lo 2>/dev/null; }
if ip addr show dev lo | grep -Fq " $ADDRESS/32 "; then
  echo "$ADDRESS is already on lo: another run is using it"
  exit 1
fi
ip addr add "$ADDRESS/32" dev lo && ADDED=1
check "$ADDRESS was put on lo" test "$ADDED" -eq 1

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# --- The sockets ------------------------------------------------------------------------------------
# One python3 process: listeners on 0.0.0.0:5900, $ADDRESS:4444, $ADDRESS:7070 and a loopback port,
# which accept and hold every connection, and a client of its own loopback listener.
"$PY" - "$ADDRESS" "$WORK/ready" <<'EOF' &
import socket, sys, select, os
address, ready = sys.argv[1], sys.argv[2]
listeners = []
for host, port in (("0.0.0.0", 5900), (address, 4444), (address, 7070), ("127.0.0.1", 0)):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    listeners.append(s)
held = [socket.create_connection(listeners[3].getsockname())]
held.append(listeners[3].accept()[0])
open(ready, "w").write(str(listeners[3].getsockname()[1]))
while True:
    for s in select.select(listeners, [], [])[0]:
        held.append(s.accept()[0])
EOF
pids+=($!)
wait_for . 10 "$WORK/ready" 2>/dev/null || true
check "the listeners are up" test -s "$WORK/ready"
LOOPBACK_PORT=$(cat "$WORK/ready" 2>/dev/null)

# bash itself to the malware port, and a copy of bash named anydesk to 7070; each reads from its
# connection, which never sends, so it holds it without a child process.
bash -c "exec 3<>/dev/tcp/$ADDRESS/4444 && read -r -u 3 line" &
BASH_PID=$!
pids+=($BASH_PID)
cp /bin/bash "$WORK/bin/anydesk"
"$WORK/bin/anydesk" -c "exec 3<>/dev/tcp/$ADDRESS/7070 && read -r -u 3 line" &
ANYDESK_PID=$!
pids+=($ANYDESK_PID)
connected() { ss -Htn state established "( dport = :$1 )" | grep -Fq "$ADDRESS:$1"; }
check "bash is connected to $ADDRESS:4444" wait_for_cmd 10 connected 4444
check "anydesk is connected to $ADDRESS:7070" wait_for_cmd 10 connected 7070

# --- The program ------------------------------------------------------------------------------------
LOG=$WORK/fixture.log
STARTED=$(date +%s)
"$BIN" >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)

page() { grep -o 'CV-E2E .*' "$LOG"; }
reported() { page | grep -F -- "CV-E2E $1=" | head -n1 | sed "s/^CV-E2E $1=//"; }
at_step() {
  wait_for "CV-E2E wait=$1\$" 90 "$LOG" && return 0
  fail "the page reached step $1"
  echo "--- fixture run log"; tail -n 80 "$LOG"
  exit 1
}
proceed() { printf '%s' "${2:-}" >"$WORK/steps/.$1" && mv "$WORK/steps/.$1" "$WORK/steps/$1"; }
# The shield events of kind $1 the page received so far.
events_of() { page | grep -F 'CV-E2E shield=' | sed 's/^CV-E2E shield=//' | jq -c "select(.finding.kind == \"$1\")"; }

# --- 1. The watcher threads carry their names, in start order ----------------------------------------
check "the program set up its main window" wait_for 'CV-E2E wait=first-pass' 60 "$LOG"
thread_names() {
  for task in $(ls /proc/"$RUN"/task | sort -n); do cat "/proc/$RUN/task/$task/comm" 2>/dev/null; done
}
NAMES=$(thread_names | grep -Fx -f <(printf '%s\n' "${WATCHER_NAMES[@]}") | paste -sd' ')
check "the watcher threads are ${WATCHER_NAMES[*]}, in that order ($NAMES)" test "$NAMES" = "${WATCHER_NAMES[*]}"

# --- 2. network_snapshot -----------------------------------------------------------------------------
SNAPSHOT=$(reported snapshot | sed -n 's/^ok://p')
check "network_snapshot answered" test -n "$SNAPSHOT"
json_check "the snapshot is supported, keys in the record's order" "$SNAPSHOT" \
  'v["supported"] is True and list(v) == ["supported", "connections", "findings", "programs", "remoteApps"]'
json_check "the VNC listener is listed with scope any" "$SNAPSHOT" \
  '{"program": "python3", "local": "*:5900", "remote": "", "state": "listening", "scope": "any"}.items() <= next(c for c in v["connections"] if c["local"] == "*:5900").items()'
json_check "the open VNC service is a finding" "$SNAPSHOT" \
  '{"kind": "remote_service_open", "severity": "medium", "title": "VNC is open to the network", "program": "python3", "key": "remote_service_open:python3"} .items() <= next(f for f in v["findings"] if f["key"] == "remote_service_open:python3").items()'
json_check "bash to $ADDRESS:4444 is a malware port finding" "$SNAPSHOT" \
  'any(f["key"] == "malware_port:bash" and args[0] + ":4444" in f["detail"] for f in v["findings"])' "$ADDRESS"
json_check "the anydesk copy is a remote session naming its program file" "$SNAPSHOT" \
  'any(f["key"] == "remote_control:anydesk" and f["title"] == "AnyDesk: a remote session is in progress" and f["detail"].endswith(" Program file: " + args[0] + ".") for f in v["findings"])' \
  "$WORK/bin/anydesk"
json_check "AnyDesk is a remote app in session with its path" "$SNAPSHOT" \
  'next(a for a in v["remoteApps"] if a["label"] == "AnyDesk") == {"label": "AnyDesk", "program": "anydesk", "status": "session", "path": args[0], "detail": "A remote session is in progress: someone may be able to see or control this computer through AnyDesk. If you didn'"'"'t start it, disconnect now."}' \
  "$WORK/bin/anydesk"
json_check "the loopback client and server are listed, loopback, and give no finding" "$SNAPSHOT" \
  'len([c for c in v["connections"] if c["scope"] == "loopback" and c["state"] == "established" and (":" + args[0]) in c["local"] + c["remote"]]) == 2 and not any(f["program"] == "python3" and f["kind"] != "remote_service_open" for f in v["findings"])' \
  "$LOOPBACK_PORT"
json_check "the program's own process is not listed" "$SNAPSHOT" 'all(c["pid"] != int(args[0]) for c in v["connections"])' "$RUN"

# --- 3. The watcher's first pass (20 s after the start), then its second (30 s later) ----------------
first_pass_seen() { [[ -n $(events_of remote_control) && -n $(events_of malware_port) && -n $(events_of remote_service_open) ]]; }
check "the first pass raised the three events" wait_for_cmd 60 first_pass_seen
FIRST=$(($(date +%s) - STARTED))
check "the first pass came about 20 s after the start (${FIRST} s)" test "$FIRST" -ge 18
sleep 3
proceed first-pass
at_step second-pass
# The pass's two alerts came before the alert window had loaded its page: the first opened it, the
# second waited for the page and then arrived as an event. Both are listed.
check "one alert window for the pass's two alerts" test "$(grep -c 'window created: alert' "$LOG")" -eq 1
check "the second alert waited for the alert window's page" grep -Eq 'window alert loaded: [1-9][0-9]* waiting script' "$LOG"
json_check "the alert window shows the two serious findings once each" "$(reported alert-titles-1)" \
  'sorted(t for t in v if t in ("AnyDesk: a remote session is in progress", "bash talks to a port used by malware")) == ["AnyDesk: a remote session is in progress", "bash talks to a port used by malware"]'
json_check "the toast shows the open VNC service once" "$(reported toast-titles-1)" \
  'v.count("VNC is open to the network") == 1'
# Past the second pass: 20 s + 30 s after the start, and the time lsof takes.
LEFT=$((STARTED + 62 - $(date +%s)))
((LEFT > 0)) && sleep "$LEFT"
TOASTS_BEFORE=$(grep -c 'window created: toast' "$LOG")
proceed second-pass
check "the page ran to its end" wait_for 'CV-E2E done=1' 30 "$LOG"
for kind in remote_control malware_port remote_service_open; do
  check "one $kind event after two passes" test "$(events_of "$kind" | grep -c .)" -eq 1
done
json_check "the alert window still shows each serious finding once" "$(reported alert-titles-2)" \
  'v.count("AnyDesk: a remote session is in progress") == 1 and v.count("bash talks to a port used by malware") == 1'
check "no toast window opened at the second pass" test "$(grep -c 'window created: toast' "$LOG")" -eq "$TOASTS_BEFORE"
json_check "the event is the network's shield finding" "$(events_of remote_service_open)" \
  'v == {"finding": {"category": "network", "digest": "", "kind": "remote_service_open", "label": "VNC is open to the network", "preview": "python3", "severity": "medium"}, "network": {"detail": "python3 accepts VNC connections from other computers (port 5900). Turn it off if you don'"'"'t use it, or allow it only through a VPN."}}'

kill -TERM "$RUN" 2>/dev/null
wait "$RUN" 2>/dev/null

if ((failures)); then
  echo "--- page log"; grep -F 'CV-E2E' "$LOG" | cut -c1-600
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
