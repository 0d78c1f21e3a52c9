"""Tables of the extension link's two ends, played against the real programs with raw bytes: the
native-messaging host of `cvn` and of `corvane` (frames on standard input and output), and the link
server (lines over TCP) as browser_link_tool runs it. Driven by tests/e2e/browser_link_tables_test.sh.

Usage: browser_link_tables.py CVN CORVANE LINK_TOOL
"""

import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import link_checks
from link_checks import check

CVN, CORVANE, TOOL = sys.argv[1:4]
ALLOWED = "a" * 32
ORIGIN = "chrome-extension://%s/" % ALLOWED


class Home:
    """A fresh HOME with an empty data folder (the desktop program has run there once)."""

    made = []

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="cv-link-tables-")
        Home.made.append(self.path)
        self.data = os.path.join(self.path, "Library/Application Support/com.tarnwick.corvane")
        os.makedirs(self.data, mode=0o700)
        self.env = dict(os.environ, HOME=self.path)
        self.env.pop("XDG_CONFIG_HOME", None)

    def log(self):
        try:
            with open(os.path.join(self.data, "browser-link.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def messages(self):
        return [line.split(" ", 2)[2] for line in self.log().splitlines()]


# --- The host ---------------------------------------------------------------------------------------

class Host:
    """A host process with the browser's two pipes."""

    def __init__(self, program, home, args=None):
        self.process = subprocess.Popen([program] + (args or [ORIGIN]), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=home.env)
        self.buffer = b""

    def send_raw(self, data):
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
            return True
        except BrokenPipeError:
            return False

    def send(self, payload):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload, separators=(",", ":")).encode()
        return self.send_raw(struct.pack("=I", len(payload)) + payload)

    def read(self, n, limit):
        end = time.monotonic() + limit
        fd = self.process.stdout.fileno()
        while len(self.buffer) < n:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def frame(self, limit=5.0):
        """The raw bytes of the next frame (header included), or None."""
        header = self.read(4, limit)
        if header is None:
            return None
        payload = self.read(struct.unpack("=I", header)[0], limit)
        return None if payload is None else header + payload

    def close(self, limit=5.0):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def answer_bytes(request_id):
    payload = json.dumps({"error": "desktop_unavailable", "id": request_id, "type": "error"},
                         separators=(",", ":")).encode()
    return struct.pack("<I", len(payload)) + payload


def host_tables(name, program):
    home = Home()

    # No desktop program: each message is answered at once, its id of any type repeated.
    host = Host(program, home)
    host.send({"id": 7, "type": "x"})
    got = host.frame()
    check(name + ": id 7 answered desktop_unavailable, 53 bytes little-endian",
          got == b"\x35\x00\x00\x00" + b'{"error":"desktop_unavailable","id":7,"type":"error"}', repr(got))
    host.send({"type": "x"})
    check(name + ": without an id the answer's id is null", host.frame() == answer_bytes(None))
    # Frames that are no JSON object get no answer; the next frame is handled as usual.
    for payload in (b"[1]", b"5", b"xyz", b"", b'{"a":'):
        host.send(payload)
    host.send({"id": "after", "type": "x"})
    check(name + ": array, number, invalid JSON and an empty frame get no answer",
          host.frame() == answer_bytes("after"))
    # The longest frame the browser may send is read whole.
    big = b'{"id":"big","p":"' + b"x" * (65536 - 19) + b'"}'
    assert len(big) == 65536
    host.send(big)
    check(name + ": a frame of exactly 65,536 bytes is read", host.frame() == answer_bytes("big"))
    check(name + ": closing its input ends the host with status 0", host.close() == 0)
    check(name + ": it logged its start and its end",
          home.messages()[0] == "host: started for " + ORIGIN and
          home.messages()[-1] == "host: the browser closed the connection", str(home.messages()[:2]))

    # One byte more than the longest frame ends the host at once, without an answer.
    host = Host(program, home)
    started = time.monotonic()
    host.send_raw(struct.pack("=I", 65537))
    try:
        status = host.process.wait(5)
    except subprocess.TimeoutExpired:
        status = None
    check(name + ": a frame announcing 65,537 bytes ends the host with status 0 (%.3f s)" %
          (time.monotonic() - started), status == 0)
    check(name + ": ... and nothing was written", host.process.stdout.read() == b"")
    check(name + ": ... and its last log line says the browser closed",
          home.messages()[-1] == "host: the browser closed the connection")
    host.close()

    # A second origin argument after a malformed first one does not select host mode.
    if program == CVN:
        result = subprocess.run([program, "chrome-extension://abc/", ORIGIN], env=home.env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        check(name + ": only the first argument with the prefix counts (usage error)", result.returncode == 64,
              str(result.returncode))


# --- The link server --------------------------------------------------------------------------------

class Server:
    """browser_link_tool serving the link in its own HOME."""

    started = []

    def __init__(self, home, allowed=(ALLOWED,)):
        self.home = home
        self.process = subprocess.Popen([TOOL, "serve"] + list(allowed), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=home.env)
        Server.started.append(self.process)
        line = self.process.stdout.readline().decode()
        self.port = int(line.split()[1])
        with open(os.path.join(home.data, "browser-link.json"), encoding="utf-8") as f:
            self.endpoint = json.load(f)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.connected_at = time.monotonic()
        self.buffer = b""

    def greet(self, server, origin=ORIGIN, token=None):
        token = server.endpoint["token"] if token is None else token
        self.sock.sendall(json.dumps({"origin": origin, "token": token}, separators=(",", ":")).encode() + b"\n")

    def line(self, limit=5.0):
        end = time.monotonic() + limit
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

    def closed_at(self, limit):
        """Seconds from the connection until the server closed it without sending anything; None when
        it did not within `limit` seconds from now, or sent something."""
        self.sock.settimeout(limit)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return None
        except ConnectionResetError:
            data = b""
        return time.monotonic() - self.connected_at if data == b"" else None

    def close(self):
        self.sock.close()


def wait_logged(home, message, limit=5.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if message in home.messages():
            return True
        time.sleep(0.05)
    return message in home.messages()


def server_tables():
    home = Home()
    server = Server(home)
    check("server: the connection file holds port and token, compact, no newline",
          re.fullmatch(r'\{"port":\d{1,5},"token":"[0-9a-f]{64}"\}',
                       open(os.path.join(home.data, "browser-link.json")).read()) is not None)

    # Lines at and past the limit, and a last line without its newline.
    client = Client(server.port)
    client.greet(server)
    check("server: a right greeting is accepted", wait_logged(home, "app: connection 1 from " + ORIGIN))
    line = b'{"p":"' + b"x" * (65536 - 9) + b'"}\n'
    assert len(line) == 65536
    client.sock.sendall(line + b'{"id":"r1","type":"ping"}\n')
    check("server: a line of 65,536 bytes is read and the link goes on",
          client.line() == {"id": "r1", "type": "answer"})
    client.sock.sendall(b'{"p":"' + b"x" * (65537 - 9) + b'"}\n')
    check("server: a line of 65,537 bytes ends the connection", client.closed_at(5) is not None)
    client = Client(server.port)
    client.greet(server)
    client.sock.sendall(b'{"id":"r2","type":"ping"}')
    client.sock.shutdown(socket.SHUT_WR)
    check("server: a last line without its newline gets no answer and the link ends",
          client.closed_at(5) is not None)

    # Refused greetings: closed without a word, the reason logged (one such line a second at most: each
    # case waits for the second to pass).
    for what, origin, token, logged in (
            ("wrong token", ORIGIN, server.endpoint["token"][:-1] + ("0" if server.endpoint["token"][-1] != "0" else "1"),
             "app: refused a connection (wrong token)"),
            ("origin not allowed", "chrome-extension://%s/" % ("b" * 32), None,
             "app: refused a connection (extension not allowed)")):
        time.sleep(1.1)
        client = Client(server.port)
        client.greet(server, origin, token)
        check("server: %s: closed without an answer" % what, client.closed_at(5) is not None)
        check("server: %s: logged" % what, wait_logged(home, logged))

    # Silent, and one byte a second: closed once the greeting's 5 s are over.
    silent = Client(server.port)
    trickling = Client(server.port)
    stop = threading.Event()

    def trickle():
        for byte in b'{"origin":"' + ORIGIN.encode():
            if stop.is_set():
                return
            try:
                trickling.sock.send(bytes([byte]))
            except OSError:
                return
            time.sleep(1)

    threading.Thread(target=trickle, daemon=True).start()
    silent_after = silent.closed_at(8)
    trickling_after = trickling.closed_at(8)
    stop.set()
    check("server: a silent client is closed after 5 s (%s)" % silent_after,
          silent_after is not None and 4.5 <= silent_after <= 6.0)
    check("server: one byte a second is closed after 5 s too (%s)" % trickling_after,
          trickling_after is not None and trickling_after <= 6.5)
    # Closed together: the one line of that second, and the other counted in a line a second later.
    check("server: both logged as no greeting, the second in the count of the lines left out",
          "app: a connection sent no greeting" in home.messages() and
          wait_logged(home, "app: 1 more refused connections went unlogged"))

    # A client that stops reading while another is answered.
    stuck_id = sum(1 for m in home.messages() if re.fullmatch(r"app: connection \d+ from .*", m)) + 1
    stuck = Client(server.port)
    stuck.greet(server)
    wait_logged(home, "app: connection %d from %s" % (stuck_id, ORIGIN))
    other = Client(server.port)
    other.greet(server)
    big = json.dumps({"id": "flood", "type": "ping", "p": "y" * 60000}, separators=(",", ":")).encode() + b"\n"

    def flood():
        try:
            for _ in range(400):
                stuck.sock.sendall(big)
        except OSError:
            pass

    threading.Thread(target=flood, daemon=True).start()
    time.sleep(1)
    slowest = 0.0
    answered = 0
    for i in range(20):
        started = time.monotonic()
        other.sock.sendall(json.dumps({"id": "o%d" % i, "type": "ping"}).encode() + b"\n")
        if other.line(2) == {"id": "o%d" % i, "type": "answer"}:
            answered += 1
        slowest = max(slowest, time.monotonic() - started)
        time.sleep(0.1)
    check("server: another client is answered at once while one stops reading (slowest %.3f s)" % slowest,
          answered == 20 and slowest < 0.5)
    check("server: the client that stopped reading is cut off after the write limit",
          wait_logged(home, "app: couldn't answer connection %d" % stuck_id, 15), str(home.messages()[-5:]))
    stuck.close()
    other.close()

    # The log starts afresh once it has grown past 65,536 bytes (once the cut-off connection's last
    # lines are in).
    while True:
        size = len(home.log())
        time.sleep(0.5)
        if len(home.log()) == size:
            break
    with open(os.path.join(home.data, "browser-link.log"), "w") as f:
        f.write("x" * 70000)
    client = Client(server.port)
    client.greet(server, token="wrong")
    client.closed_at(5)
    check("server: a log past 65,536 bytes is replaced by the next line",
          re.fullmatch(r"\d+ pid=\d+ app: refused a connection \(wrong token\)\n", home.log()) is not None,
          repr(home.log()[:80]))

    # The host of `cvn` and of `corvane` relays through the real server.
    for name, program in (("cvn", CVN), ("corvane", CORVANE)):
        host = Host(program, home)
        host.send({"id": "h1", "type": "ping", "b": 1, "a": 2})
        got = host.frame()
        check(name + ": host and server answer a request",
              got is not None and json.loads(got[4:]) == {"a": 2, "b": 1, "id": "h1", "type": "answer"}
              and got[4:] == b'{"a":2,"b":1,"id":"h1","type":"answer"}', repr(got))
        check(name + ": host ends with status 0", host.close() == 0)

    server.stop()
    check("server: the connection file is removed when the server ends",
          not os.path.exists(os.path.join(home.data, "browser-link.json")))


def main():
    try:
        host_tables("cvn", CVN)
        host_tables("corvane", CORVANE)
        server_tables()
    finally:
        for process in Server.started:
            if process.poll() is None:
                process.kill()
                process.wait()
        for path in Home.made:
            shutil.rmtree(path, ignore_errors=True)
    print("%d check(s) failed" % link_checks.failures if link_checks.failures else "all checks passed")
    return 1 if link_checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
