#!/usr/bin/env bash
# How long `corvane` takes from its start to a console ready for use, beside a bare WebKitGTK window
# (bench/bare_webkit.c, built here) loading the same page and files, in one run on a virtual display
# with a session bus and an unlocked keyring. The two start in turn, a round each, after one round
# of each to warm the caches:
#   corvane  from the exec to the console's "cv-console: ready" (its page loaded, its scripts run and
#            their first native calls answered), with the time its main window's page loaded;
#   bare     from the exec to its page's load finishing.
# Prints the median of each and their ratio.
# Usage: bench/startup.sh [build folder] [rounds]   (default: build/default, 15)
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  here=$(cd "$(dirname "$0")" && pwd)
  build=$(cd "${1:-$here/../build/default}" && pwd)
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" --inner "$build" "${2:-15}" "$here"
fi
build=$2
rounds=$3
here=$4
work=$(mktemp -d /tmp/cv-startup-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/bare_webkit" "$here/bare_webkit.c" $(pkg-config --cflags --libs webkit2gtk-4.1) ||
  { echo "cannot build the bare WebKitGTK window"; exit 1; }

export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
printf '%s' throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
data="$HOME/Library/Application Support/com.tarnwick.corvane"
mkdir -p "$data"
# Not a first start: no background-protection notice, no autostart entry.
printf '1' >"$data/background-protection-1.7"
printf '{"autoStart":false}' >"$data/settings.json"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$build/corvane" "$work/bare_webkit" "$here/../web" "$rounds" <<'PYEOF'
import os, statistics, subprocess, sys, threading, time

corvane, bare, web, rounds = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3]), int(sys.argv[4])

def run(cmd, marks, env=None):
    """Milliseconds from the exec to the first output line holding each of `marks`; the last ends it."""
    started = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    killer = threading.Timer(60, p.kill)
    killer.start()
    seen = {}
    for line in p.stdout:
        now = (time.monotonic() - started) * 1000
        for mark in marks:
            if mark not in seen and mark.encode() in line:
                seen[mark] = now
        if marks[-1] in seen:
            break
    p.terminate()
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    killer.cancel()
    time.sleep(1)  # its web processes go too
    if marks[-1] not in seen:
        sys.exit("%s never printed %r" % (cmd[0], marks[-1]))
    return [seen.get(m) for m in marks]

traced = dict(os.environ, CORVANE_SHELL_TRACE="1")
def one_corvane():
    return run([corvane], ["window main loaded", "cv-console: ready"], traced)
def one_bare():
    return run([bare, "app://localhost/index.html", web], ["bare: loaded"])

one_corvane(), one_bare()  # warm-up
ours, loaded, theirs = [], [], []
for i in range(rounds):
    for first in ((one_corvane, one_bare) if i % 2 == 0 else (one_bare, one_corvane)):
        got = first()
        if first is one_corvane:
            loaded.append(got[0])
            ours.append(got[1])
        else:
            theirs.append(got[0])
m = statistics.median
print("corvane: console ready in %.0f ms (median of %d; %.0f-%.0f), main page loaded at %.0f ms" %
      (m(ours), rounds, min(ours), max(ours), m(loaded)))
print("bare WebKitGTK window: page loaded in %.0f ms (median of %d; %.0f-%.0f)" %
      (m(theirs), rounds, min(theirs), max(theirs)))
print("ratio: %.2fx (goal <= 1.05x)" % (m(ours) / m(theirs)))
PYEOF
