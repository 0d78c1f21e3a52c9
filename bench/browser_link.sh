#!/bin/sh
# Request/answer round trips per second through the extension link as a browser drives it: frames into
# a native-messaging host process (`cvn` in host mode), lines over loopback TCP to the link server,
# whose test handler answers at once (browser_link_tool serve), and back. Beside it, in the same run,
# the floor: a bare loopback TCP echo (browser_link_tool echo) of the same message sizes, one message
# in flight at a time. Prints both rates and their ratio per size.
# Usage: bench/browser_link.sh [build folder]   (default: build/default; needs python3)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build/default"}
tool="$build/browser_link_tool"
cvn="$build/cvn"
work=$(mktemp -d /tmp/cv-link-bench-XXXXXX)
server_pid=
echo_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$echo_pid" ] && kill "$echo_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work"
id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa

mkfifo "$work/server.out" "$work/echo.out"
"$tool" serve "$id" >"$work/server.out" & server_pid=$!
read -r _ _ <"$work/server.out"
"$tool" echo >"$work/echo.out" & echo_pid=$!
read -r _ echo_port <"$work/echo.out"

python3 - "$cvn" "chrome-extension://$id/" "$echo_port" <<'PY'
import json, os, socket, struct, subprocess, sys, time

cvn, origin, echo_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
SECONDS = 3.0

def message(size, i):
    head = {"id": "r%08d" % i, "type": "ping", "p": ""}
    pad = size - len(json.dumps(head, separators=(",", ":")))
    head["p"] = "x" * pad
    return json.dumps(head, separators=(",", ":")).encode()

def read_exact(fd, n):
    out = b""
    while len(out) < n:
        chunk = os.read(fd, n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out

def through_host(size):
    host = subprocess.Popen([cvn, origin], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = host.stdout.fileno()
    def one(i):
        payload = message(size, i)
        host.stdin.write(struct.pack("=I", len(payload)) + payload)
        host.stdin.flush()
        answer = read_exact(out, struct.unpack("=I", read_exact(out, 4))[0])
        assert b'"type":"answer"' in answer, answer[:80]
    one(0)  # connects
    n, start = 0, time.monotonic()
    while time.monotonic() - start < SECONDS:
        n += 1
        one(n)
    rate = n / (time.monotonic() - start)
    host.stdin.close()
    host.wait(10)
    return rate

def echo(size):
    s = socket.create_connection(("127.0.0.1", echo_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    def one(i):
        line = message(size, i) + b"\n"
        s.sendall(line)
        got = 0
        while got < len(line):
            chunk = s.recv(65536)
            if not chunk:
                raise EOFError
            got += len(chunk)
    one(0)
    n, start = 0, time.monotonic()
    while time.monotonic() - start < SECONDS:
        n += 1
        one(n)
    rate = n / (time.monotonic() - start)
    s.close()
    return rate

print("%-9s %18s %18s %8s" % ("message", "host+link (rt/s)", "TCP echo (rt/s)", "ratio"))
for size in (100, 1024, 16384, 60000):
    link = through_host(size)
    bare = echo(size)
    print("%-9s %18.0f %18.0f %8.2f" % ("%d B" % size, link, bare, bare / link))
print("ratio: how many echo round trips fit in the time of one round trip through host and link")
PY
