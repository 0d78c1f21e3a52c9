"""The browser extension's road end to end, driven by tests/e2e/browser_link_e2e_test.sh (which sets up
the display, the session bus, HOME and the work folder): a real headless Chromium loads the test
extension, whose `connectNative` makes Chromium start our host from the manifest that the desktop
program wrote; the messages reach the fixture page of the test build as `corvane:browser-link`, and
the page's answers come back to the extension, which reports every frame to this script's HTTP
listener.

Usage: browser_link_e2e.py FIXTURE_BIN SOURCE_DIR WORK
"""

import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

import link_checks
from link_checks import check

FIXTURE, SOURCE, WORK = sys.argv[1:4]
HOME = os.environ["HOME"]
CONFIG = os.environ["XDG_CONFIG_HOME"]
DATA = os.path.join(HOME, "Library/Application Support/com.tarnwick.corvane")
EXTENSION_ID = "jfnemdiodploobmhkaekigdenommpgce"
ORIGIN = "chrome-extension://%s/" % EXTENSION_ID



class Steering:
    """What the extension is told to do next, and what it reported, with the time each report came."""

    def __init__(self):
        self.steps = queue.Queue()
        self.reports = []
        self.changed = threading.Condition()

    def report(self, entry):
        with self.changed:
            self.reports.append((time.monotonic(), entry))
            self.changed.notify_all()

    def wait_for(self, match, limit, after=0):
        """The first report from index `after` on that `match` accepts, within `limit` seconds."""
        end = time.monotonic() + limit
        with self.changed:
            while True:
                for i in range(after, len(self.reports)):
                    if match(self.reports[i][1]):
                        return i, self.reports[i]
                left = end - time.monotonic()
                if left <= 0:
                    return None, None
                self.changed.wait(left)

    def count(self):
        with self.changed:
            return len(self.reports)


steering = Steering()


class Listener(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/next":
            return self.send_error(404)
        try:
            step = steering.steps.get(timeout=20)
        except queue.Empty:
            step = {"action": "wait"}
        self.reply(step)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        entry = json.loads(self.rfile.read(length) or b"null")
        steering.report(entry)
        self.reply({})


def step(action, **kwargs):
    """Gives the extension a step and waits for its report of it. Returns the number of reports before
    the step, where a search for its answer starts (the extension posts its reports concurrently, so an
    answer the host gives at once can be reported before the step itself), and the index of the step's
    report, or None."""
    before = steering.count()
    kind = {"connect": "connected", "send": "sent", "disconnect": "disconnected"}[action]
    steering.steps.put(dict(action=action, **kwargs))
    index, _ = steering.wait_for(lambda r: r["kind"] == kind, 30, before)
    return before, index


def frame_for(request_id, limit, after):
    """The next frame from the host whose id is `request_id`, with the time it arrived."""
    index, found = steering.wait_for(lambda r: r["kind"] == "frame" and r["body"].get("id") == request_id,
                                     limit, after)
    return (found[0], found[1]["body"]) if found else (None, None)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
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
    return [line.split(" ", 2)[2] for line in (read(os.path.join(DATA, "browser-link.log")) or "").splitlines()]


def start_fixture(out_path):
    env = dict(os.environ, CORVANE_E2E_SCENARIO="browser-link", CORVANE_SHELL_TRACE="1")
    out = open(out_path, "w")
    process = subprocess.Popen([FIXTURE], stdout=out, stderr=subprocess.STDOUT, env=env)
    ready = wait_until(lambda: "CV-E2E ready=1" in (read(out_path) or ""), 60)
    return process, ready


def main():
    listener = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Listener)
    threading.Thread(target=listener.serve_forever, daemon=True).start()

    extension = os.path.join(WORK, "extension")
    shutil.copytree(os.path.join(SOURCE, "tests/e2e/fixtures/extension"), extension)
    with open(os.path.join(extension, "config.json"), "w") as f:
        json.dump({"listener": "http://127.0.0.1:%d" % listener.server_address[1]}, f)

    # The desktop program with the setting on; Chromium's data folder exists before it starts.
    os.makedirs(DATA, exist_ok=True)
    with open(os.path.join(DATA, "settings.json"), "w") as f:
        f.write('{"browserIntegration":true,"autoStart":false}')
    with open(os.path.join(DATA, "background-protection-1.7"), "w") as f:
        f.write("1")
    fixture_out = os.path.join(WORK, "fixture.out")
    fixture, ready = start_fixture(fixture_out)
    check("the desktop program's fixture page is ready", ready)
    check("the link's connection file is published",
          wait_until(lambda: read(os.path.join(DATA, "browser-link.json")) is not None, 10))

    manifest_path = os.path.join(CONFIG, "chromium/NativeMessagingHosts/com.tarnwick.corvane.json")
    manifest = json.loads(read(manifest_path) or "{}")
    check("the manifest in Chromium's folder names the test build and allows the test extension",
          manifest.get("path") == os.path.realpath(FIXTURE) and ORIGIN in manifest.get("allowed_origins", []),
          str(manifest))
    check("no manifest for browsers that are not there",
          not os.path.exists(os.path.join(CONFIG, "google-chrome")))

    chromium_out = open(os.path.join(WORK, "chromium.out"), "w")
    chromium = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + os.path.join(CONFIG, "chromium"),
         "--disable-extensions-except=" + extension, "--load-extension=" + extension, "about:blank"],
        stdout=chromium_out, stderr=subprocess.STDOUT)
    try:
        run_scenarios(fixture, fixture_out)
    finally:
        chromium.send_signal(signal.SIGTERM)
        try:
            chromium.wait(20)
        except subprocess.TimeoutExpired:
            chromium.kill()
            chromium.wait()
        if fixture.poll() is None:
            fixture.send_signal(signal.SIGTERM)
            fixture.wait(20)
        listener.shutdown()
    if link_checks.failures:
        print("--- fixture output (last lines)")
        print("\n".join((read(fixture_out) or "").splitlines()[-30:]))
        print("--- browser-link.log")
        print(read(os.path.join(DATA, "browser-link.log")) or "(none)")
        print("--- chromium (last lines)")
        print("\n".join((read(os.path.join(WORK, "chromium.out")) or "").splitlines()[-30:]))
    print("%d check(s) failed" % link_checks.failures if link_checks.failures else "all checks passed")
    return 1 if link_checks.failures else 0


def run_scenarios(fixture, fixture_out):
    # The extension comes up and asks for its first step.
    _, connected = step("connect")
    check("the extension started and connected to the native host", connected is not None)
    if connected is None:
        return
    check("Chromium started our host for the test extension",
          wait_until(lambda: "host: started for " + ORIGIN in log_lines(), 20), str(log_lines()))

    # A request reaches the page, and the page's answer reaches the extension.
    after, _ = step("send", message={"id": "r1", "type": "ping", "n": 1})
    _, pong = frame_for("r1", 15, after)
    check("the page's answer reaches the extension",
          pong == {"got": {"id": "r1", "n": 1, "type": "ping"}, "id": "r1", "origin": ORIGIN, "type": "pong"},
          str(pong))
    page = read(fixture_out) or ""
    check("the page got it as corvane:browser-link",
          'CV-E2E link={"connection":1,"message":{"id":"r1","n":1,"type":"ping"},"origin":"%s"}' % ORIGIN in page)

    # A request the page leaves unanswered gets the watchdog's answer after 6 s.
    after, sent = step("send", message={"id": "r2", "type": "silent"})
    sent_at = steering.reports[sent][0]
    at, answer = frame_for("r2", 12, after)
    check("an unanswered request gets desktop_no_reply",
          answer == {"error": "desktop_no_reply", "id": "r2", "type": "error"}, str(answer))
    if at is not None:
        check("... after 6 s (%.2f s)" % (at - sent_at), 5.8 <= at - sent_at <= 8.0)

    # The page switches the setting off; the same link then gets the native side's refusal.
    after, _ = step("send", message={"id": "r3", "type": "integration-off"})
    _, ok = frame_for("r3", 15, after)
    check("the page answered before switching the setting off", ok == {"id": "r3", "type": "ok"}, str(ok))
    check("the setting is off", wait_until(lambda: "CV-E2E integration=off" in (read(fixture_out) or ""), 15))
    after, _ = step("send", message={"id": "r4", "type": "ping"})
    _, refused = frame_for("r4", 10, after)
    check("with browserIntegration off the answer is browser_integration_off",
          refused == {"error": "browser_integration_off", "id": "r4", "type": "error"}, str(refused))

    # The extension lets go: the host ends.
    step("disconnect")
    check("the host ends when the extension disconnects",
          wait_until(lambda: "host: the browser closed the connection" in log_lines(), 15), str(log_lines()))

    # Without the desktop program the host answers by itself, at once.
    fixture.send_signal(signal.SIGTERM)
    try:
        status = fixture.wait(30)
    except subprocess.TimeoutExpired:
        status = None
    check("the desktop program stopped (status %s)" % status, status == 0)
    check("its connection file went with it", not os.path.exists(os.path.join(DATA, "browser-link.json")))
    step("connect")
    after, sent = step("send", message={"id": 7, "type": "ping"})
    sent_at = steering.reports[sent][0]
    at, unavailable = frame_for(7, 10, after)
    check("with the desktop program stopped the host answers desktop_unavailable",
          unavailable == {"error": "desktop_unavailable", "id": 7, "type": "error"}, str(unavailable))
    if at is not None:
        check("... at once (%.2f s)" % (at - sent_at), at - sent_at < 2.0)
    step("disconnect")


if __name__ == "__main__":
    sys.exit(main())
