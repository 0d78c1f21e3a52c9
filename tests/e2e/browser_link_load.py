"""The extension link of the real desktop program under load, with this script as the browser: it
starts native-messaging hosts (`cvn` in host mode) for the test extension, pairs one through the
fixture page (which answers "pair" and "ping"), and then, while floods run against the link's
loopback port, checks that the paired host's requests are still answered at once and how the
program's memory (resident set, from /proc) behaves.

  other-user   100 silent connections from another user (setpriv --reuid=65534): closed at once, at
               most one log line a second, and both the paired host and a host that connects meanwhile
               answered.
  floods       the program under `ulimit -n 1024` (soft and hard): 2,000 idle connections, 4,000
               greetings cut short, 4,000 greeted connections with a line cut short. After each flood the
               paired host is answered at once, the program holds under 1,024 descriptors, has grown by
               less than 50 MB (not checked under a sanitizer) and has no thread per connection; a host that connects afterwards is
               answered too.
  messages     the program under `ulimit -n 1024`: 100,000 messages from the paired host. Each request
               is answered (by the page, or by the program once the page missed it), the log tells how
               many the page missed, and within a minute the program's resident set is back within 20 MB
               of where it started.
  stress       all of floods and messages in one program, then 5,000 messages of 60 KB with the same
               checks (by hand: about five minutes).

Driven by tests/e2e/browser_link_{other_user,floods,messages}_test.sh and tests/e2e/browser_link_stress.sh,
which set up the display, the session bus, the keyring and HOME.

Usage: browser_link_load.py MODE FIXTURE_BIN CVN_BIN WORK
"""

import json
import os
import queue
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import link_checks
from link_checks import check

MODE, FIXTURE, CVN, WORK = sys.argv[1:5]
HOME = os.environ["HOME"]
DATA = os.path.join(HOME, "Library/Application Support/com.tarnwick.corvane")
EXTENSION_ID = "jfnemdiodploobmhkaekigdenommpgce"
ORIGIN = "chrome-extension://%s/" % EXTENSION_ID
# "At once": far below the 6 s after which the program answers an unanswered request itself.
AT_ONCE = 1.0


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def wait_until(condition, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def log_lines():
    return [line.split(" ", 2)[2] for line in (read(os.path.join(DATA, "browser-link.log")) or "").splitlines()
            if line.count(" ") >= 2]


def timed_log_lines():
    """(whole second, message) of each line of the link's log."""
    out = []
    for line in (read(os.path.join(DATA, "browser-link.log")) or "").splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0].isdigit():
            out.append((int(parts[0]), parts[2]))
    return out


def status_kb(pid, field):
    for line in (read("/proc/%d/status" % pid) or "").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def rss_mb(pid):
    return status_kb(pid, "VmRSS") / 1024.0


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def page_rss_mb(pid):
    """The largest resident set among the program's WebKit web processes (its pages)."""
    best = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read("/proc/%s/stat" % entry) or ""
        try:
            parent = int(stat.rsplit(")", 1)[1].split()[1])
        except (IndexError, ValueError):
            continue
        if parent == pid and "WebKitWebProcess" in (read("/proc/%s/cmdline" % entry) or ""):
            best = max(best, rss_mb(int(entry)))
    return best


class Host:
    """A host process with the browser's two pipes; a thread takes every frame it writes."""

    def __init__(self, name):
        self.name = name
        self.process = subprocess.Popen([CVN, ORIGIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.frames = queue.Queue()
        self.count = 0
        self.waiting = {}
        self.lock = threading.Lock()
        # The answers to flood requests (ids "f..."): which were answered, and how often each kind came.
        self.flood_answered = set()
        self.flood_kinds = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        fd = self.process.stdout.fileno()
        buffer = b""
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return
            buffer += chunk
            at = 0
            while len(buffer) - at >= 4:
                (length,) = struct.unpack_from("=I", buffer, at)
                if len(buffer) - at - 4 < length:
                    break
                body = json.loads(buffer[at + 4:at + 4 + length])
                at += 4 + length
                request = body.get("id") if isinstance(body, dict) else None
                with self.lock:
                    self.count += 1
                    if isinstance(request, str) and request.startswith("f"):
                        self.flood_answered.add(request)
                        kind = body.get("error") or body.get("type")
                        self.flood_kinds[kind] = self.flood_kinds.get(kind, 0) + 1
                    wanted = self.waiting.get(request)
                if wanted is not None:
                    wanted.put((time.monotonic(), body))
            buffer = buffer[at:]

    def send(self, message):
        payload = json.dumps(message, separators=(",", ":")).encode()
        self.process.stdin.write(struct.pack("=I", len(payload)) + payload)
        self.process.stdin.flush()

    def ask(self, message, limit=10.0):
        """Sends a request and waits for the frame with its id: (seconds taken, frame) or (None, None)."""
        box = queue.Queue()
        with self.lock:
            self.waiting[message["id"]] = box
        started = time.monotonic()
        self.send(message)
        try:
            at, body = box.get(timeout=limit)
            return at - started, body
        except queue.Empty:
            return None, None
        finally:
            with self.lock:
                self.waiting.pop(message["id"], None)

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def ping_at_once(host, what, n=3):
    """n pings answered with a pong each, every one at once; returns the slowest."""
    slowest = 0.0
    ok = True
    for i in range(n):
        request = "%s-%d-%d" % (host.name, i, time.monotonic_ns())
        took, body = host.ask({"id": request, "type": "ping"})
        ok = ok and took is not None and body.get("type") == "pong"
        slowest = max(slowest, took if took is not None else 99.0)
    check("%s: the %s host's pings are answered at once (slowest %.3f s)" % (what, host.name, slowest),
          ok and slowest < AT_ONCE)
    return slowest


def start_fixture(limit_descriptors):
    out_path = os.path.join(WORK, "fixture.out")
    os.makedirs(DATA, exist_ok=True)
    os.makedirs(os.path.join(os.environ["XDG_CONFIG_HOME"], "chromium"), exist_ok=True)
    with open(os.path.join(DATA, "settings.json"), "w") as f:
        f.write('{"browserIntegration":true,"autoStart":false}')
    with open(os.path.join(DATA, "background-protection-1.7"), "w") as f:
        f.write("1")
    env = dict(os.environ, CORVANE_E2E_SCENARIO="browser-link", CORVANE_SHELL_TRACE="1")

    def limit():
        if limit_descriptors:
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    out = open(out_path, "w")
    process = subprocess.Popen([FIXTURE], stdout=out, stderr=subprocess.STDOUT, env=env, preexec_fn=limit)
    ready = wait_until(lambda: "CV-E2E ready=1" in (read(out_path) or ""), 60)
    check("the desktop program's fixture page is ready", ready)
    check("the link's connection file is published",
          wait_until(lambda: read(os.path.join(DATA, "browser-link.json")) is not None, 10))
    return process


def endpoint():
    return json.loads(read(os.path.join(DATA, "browser-link.json")))


def paired_host(name):
    host = Host(name)
    took, body = host.ask({"id": "pair-" + name, "type": "pair"}, 15)
    check("the %s host pairs through the page (%s s)" % (name, "%.3f" % took if took else "-"),
          body == {"id": "pair-" + name, "ok": True, "type": "pair-result"}, str(body))
    return host


# --- Another user ---------------------------------------------------------------------------------

FLOODER = r"""
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        pass
    held.append(s)
started = time.monotonic()
print("ready", flush=True)
# How many the program closed within 2 s (each read sees the end), long before a greeting's 5 s.
closed = 0
for s in held:
    s.settimeout(max(0.01, 2.0 - (time.monotonic() - started)))
    try:
        closed += s.recv(1) == b""
    except OSError:
        pass
print("closed %d" % closed, flush=True)
sys.stdin.read()
"""


def other_user():
    fixture = start_fixture(limit_descriptors=False)
    try:
        paired = paired_host("paired")
        ping_at_once(paired, "before the flood")
        flood = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                  "-c", FLOODER, str(endpoint()["port"]), "100"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        check("another user's 100 silent connections are made", flood.stdout.readline().strip() == "ready")
        # While they are open: the paired host, and a host that connects now.
        ping_at_once(paired, "during the flood")
        fresh = Host("fresh")
        ping_at_once(fresh, "during the flood")
        closed = flood.stdout.readline().strip()
        check("the program closed all 100 at once (%s within 2 s)" % closed, closed == "closed 100")
        ping_at_once(paired, "after the flood")
        flood.stdin.close()
        flood.wait(10)
        fresh.close()

        # One line at once, the rest counted in one line a second later; never two in one second.
        counted = re.compile(r"app: (\d+) more refused connections went unlogged$")
        check("the refused connections left their count in the log",
              wait_until(lambda: any(counted.match(m) for _, m in timed_log_lines()), 5))
        refusals = [(at, m) for at, m in timed_log_lines()
                    if m.startswith("app: refused a connection") or m == "app: a connection sent no greeting" or
                    counted.match(m)]
        seconds = [at for at, _ in refusals]
        told = sum(int(counted.match(m).group(1)) if counted.match(m) else 1 for _, m in refusals)
        check("the refusals took %d log lines, at most one a second, and tell of all %d connections" %
              (len(refusals), told),
              refusals and refusals[0][1] == "app: refused a connection (from another user)" and
              len(set(seconds)) == len(seconds) and told == 100, str(refusals))
        check("the log was not pushed out by the flood", "app: connection 1 from " + ORIGIN in log_lines())
        check("the program lives", fixture.poll() is None)
        paired.close()
    finally:
        stop(fixture)


# --- Stress -----------------------------------------------------------------------------------------

def hold_connections(kind, count, port, token):
    """Opens `count` connections of `kind` and keeps them; returns them."""
    held = []
    greeting = json.dumps({"origin": ORIGIN, "token": token}, separators=(",", ":")).encode() + b"\n"
    for _ in range(count):
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            if kind == "half-greeting":
                s.send(greeting[:30])
            elif kind == "half-line":
                s.send(greeting + b'{"id":"half","type":"ping","p":"' + b"x" * 1000)
        except OSError:
            pass
        held.append(s)
    return held


def connection_floods(fixture, paired):
    pid = fixture.pid
    before = rss_mb(pid)
    threads = status_kb(pid, "Threads")
    print("# program before the connection floods: %.1f MB, %d descriptors, %d threads" %
          (before, descriptors(pid), threads))
    port, token = endpoint()["port"], endpoint()["token"]
    for kind, count in (("idle", 2000), ("half-greeting", 4000), ("half-line", 4000)):
        started = time.monotonic()
        held = hold_connections(kind, count, port, token)
        made = time.monotonic() - started
        check("%s: the program lives after %d connections (made in %.1f s)" % (kind, count, made),
              fixture.poll() is None)
        ping_at_once(paired, kind)
        fds = descriptors(pid)
        grown = rss_mb(pid) - before
        check("%s: the program holds %d descriptors (< 1,024)" % (kind, fds), 0 < fds < 1024)
        if os.environ.get("CORVANE_SANITIZER"):
            # The sanitizer's quarantine and shadow memory grow with every allocation: nothing to read there.
            print("# %s: memory grew by %.1f MB, not checked under a sanitizer" % (kind, grown))
        else:
            check("%s: memory grew by less than 50 MB (%.1f MB)" % (kind, grown), grown < 50)
        now = status_kb(pid, "Threads")
        check("%s: no thread per connection (%d threads, %d before)" % (kind, now, threads), now <= threads + 8)
        for s in held:
            s.close()
    time.sleep(6)  # the last greetings' time runs out
    ping_at_once(paired, "after the connection floods")
    fresh = Host("fresh")
    ping_at_once(fresh, "after the connection floods")
    fresh.close()


def message_flood(fixture, paired, what, count, pad):
    pid = fixture.pid
    time.sleep(2)
    start = rss_mb(pid)
    page_start = page_rss_mb(pid)
    with paired.lock:
        paired.flood_answered.clear()
        paired.flood_kinds.clear()
    peak = start
    page_peak = page_start
    sampling = threading.Event()

    told = []

    def sample():
        nonlocal peak, page_peak
        while not sampling.is_set():
            peak = max(peak, rss_mb(pid))
            page_peak = max(page_peak, page_rss_mb(pid))
            # The line about dropped messages, before the program's later lines push it out of the log.
            told.extend(m for m in log_lines() if m.startswith("app: the vault pages fell behind: dropped "))
            time.sleep(0.5)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    started = time.monotonic()
    padding = "x" * pad
    for i in range(count):
        paired.send({"id": "f%d" % i, "type": "ping", "p": padding})
    sent = time.monotonic() - started
    # Every request gets an answer: the page's, or the program's own when the page did not get to it in
    # time (an early "desktop_no_reply" may precede a late answer). Wait until they stop coming.
    last, stable_since = -1, time.monotonic()
    while time.monotonic() - stable_since < 8 and time.monotonic() - started < 300:
        now = paired.count
        if now != last:
            last, stable_since = now, time.monotonic()
        time.sleep(0.5)
    drained = time.monotonic() - started
    sampling.set()
    sampler.join()
    with paired.lock:
        answered = len(paired.flood_answered)
        kinds = dict(paired.flood_kinds)
    print("# %s: sent in %.1f s, answers done by %.1f s %s; program %.1f MB at start, peak %.1f MB; page %.1f MB"
          " at start, peak %.1f MB" % (what, sent, drained, kinds, start, peak, page_start, page_peak))
    check("%s: every request was answered, none by the host for a lost link (%d of %d)" % (what, answered, count),
          answered == count and "desktop_unavailable" not in kinds)
    check("%s: the log told how many messages the pages missed (%s)" % (what, told[-1] if told else "-"), told)
    ping_at_once(paired, what)
    if os.environ.get("CORVANE_SANITIZER"):
        # The sanitizer's quarantine keeps freed memory: the resident set tells nothing of ours there.
        print("# %s: %.1f -> %.1f MB, not checked under a sanitizer" % (what, start, rss_mb(pid)))
        return
    # Within a minute of the flood the program gives back what it took.
    settled = time.monotonic()
    after = rss_mb(pid)
    while after - start >= 20 and time.monotonic() - settled < 60:
        time.sleep(0.5)
        after = rss_mb(pid)
    check("%s: within a minute the program's memory is back within 20 MB of its start (%.1f -> %.1f MB, %.0f s)" %
          (what, start, after, time.monotonic() - settled), after - start < 20)
    print("# %s: page %.1f MB" % (what, page_rss_mb(pid)))


def limited_fixture():
    fixture = start_fixture(limit_descriptors=True)
    check("the program runs with at most 1,024 descriptors",
          "1024" in (read("/proc/%d/limits" % fixture.pid) or "").split("Max open files", 1)[-1].split("\n")[0])
    return fixture


def floods():
    fixture = limited_fixture()
    try:
        paired = paired_host("paired")
        ping_at_once(paired, "before the floods")
        connection_floods(fixture, paired)
        check("the program lives", fixture.poll() is None)
        paired.close()
    finally:
        stop(fixture)


def messages():
    fixture = limited_fixture()
    try:
        paired = paired_host("paired")
        ping_at_once(paired, "before the flood")
        message_flood(fixture, paired, "100,000 messages", 100000, 0)
        check("the program lives", fixture.poll() is None)
        paired.close()
    finally:
        stop(fixture)


def stress():
    fixture = limited_fixture()
    try:
        paired = paired_host("paired")
        ping_at_once(paired, "before the floods")
        connection_floods(fixture, paired)
        message_flood(fixture, paired, "100,000 messages", 100000, 0)
        message_flood(fixture, paired, "5,000 messages of 60 KB", 5000, 60000)
        check("the program lives", fixture.poll() is None)
        paired.close()
    finally:
        stop(fixture)


def stop(fixture):
    if fixture.poll() is None:
        fixture.send_signal(signal.SIGTERM)
        try:
            fixture.wait(30)
        except subprocess.TimeoutExpired:
            fixture.kill()
            fixture.wait()


def main():
    modes = {"other-user": other_user, "floods": floods, "messages": messages, "stress": stress}
    if MODE in modes:
        modes[MODE]()
    else:
        print("unknown mode " + MODE)
        return 2
    if link_checks.failures:
        print("--- fixture output (last lines)")
        print("\n".join((read(os.path.join(WORK, "fixture.out")) or "").splitlines()[-30:]))
        print("--- browser-link.log (last lines)")
        print("\n".join((read(os.path.join(DATA, "browser-link.log")) or "(none)").splitlines()[-40:]))
    print("%d check(s) failed" % link_checks.failures if link_checks.failures else "all checks passed")
    return 1 if link_checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
