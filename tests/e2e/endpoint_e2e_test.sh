#!/usr/bin/env bash
# The endpoint checks through the real desktop program (its test build, whose page asks as the
# endpoint screen does), on a virtual display with a session bus, for a new user: the program list
# shows the desktop entry the user put into their own data folder and leaves out one marked
# NoDisplay; the posture names this system as /etc/os-release does and reads disk encryption and
# automatic updates from the real tools; with fake tools in the tool table it reports what they say.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 180 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
WORK=$(mktemp -d /tmp/cv-endpoint-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
unset XDG_DATA_DIRS
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=endpoint

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# The user's own programs: one shown, one marked NoDisplay.
APPS=$XDG_DATA_HOME/applications
mkdir -p "$APPS"
printf '[Desktop Entry]\nType=Application\nName=Corvane Test Tool\nExec=/bin/true\n' >"$APPS/org.example.CvTool.desktop"
printf '[Desktop Entry]\nType=Application\nName=Corvane Quiet Helper\nNoDisplay=true\nExec=/bin/true\n' \
  >"$APPS/org.example.CvQuiet.desktop"

# What this computer's own tools say, worked out here the way the posture should.
expected_values() {
  "$PY" - <<'EOF'
import subprocess
def run(args):
    try:
        p = subprocess.run(args, capture_output=True, text=True, timeout=10)
    except Exception:
        return None
    return p.stdout if p.returncode == 0 else None
def unescape(s):
    import re
    return re.sub(r'\\([0-3][0-7][0-7])', lambda m: chr(int(m.group(1), 8)), s)
source = None
for line in open('/proc/self/mountinfo'):
    f = line.split()
    if len(f) > 6 and '-' in f[6:] and unescape(f[4]) == '/':
        sep = f.index('-', 6)
        source = unescape(f[sep + 2])
disk = None
if source and source.startswith('/'):
    out = run(['/usr/bin/lsblk', '-n', '-s', '-o', 'TYPE', source])
    types = [t.strip() for t in (out or '').splitlines() if t.strip()]
    disk = True if 'crypt' in types else (False if types else None)
updates = None
out = run(['/usr/bin/apt-config', 'dump', 'APT::Periodic::Unattended-Upgrade'])
for line in (out or '').splitlines():
    if line.startswith('APT::Periodic::Unattended-Upgrade "') and line.endswith('";'):
        value = line[len('APT::Periodic::Unattended-Upgrade "'):-2]
        updates = True if value == '1' else (False if value == '0' else None)
        break
import json
print(json.dumps([disk, updates]))
EOF
}

# --- 1. A new user with the system's own tools ---------------------------------------------------
run_page real
POSTURE=$(answer posture)
INVENTORY=$(answer inventory)
check "endpoint_posture answered a record" test -n "$POSTURE"
check "endpoint_inventory answered a list" test -n "$INVENTORY"

VERSION_ID=$(. /etc/os-release && printf '%s' "${VERSION_ID:-}")
NAME=$(. /etc/os-release && printf '%s' "${NAME:-Linux}")
json_check "the posture's keys come in the record's order" "$POSTURE" \
  'list(v) == ["os", "osName", "osVersion", "osBuild", "diskEncrypted", "firewall", "antivirus", "autoUpdates", "gatekeeper"]'
json_check "the posture says os linux" "$POSTURE" 'v["os"] == "linux"'
json_check "osVersion is the VERSION_ID of /etc/os-release ($VERSION_ID)" "$POSTURE" 'v["osVersion"] == args[0]' "$VERSION_ID"
json_check "osName is the NAME of /etc/os-release ($NAME)" "$POSTURE" 'v["osName"] == args[0][:40].strip()' "$NAME"
json_check "osBuild, firewall, antivirus and gatekeeper are unknown" "$POSTURE" \
  'all(v[k] is None for k in ("osBuild", "firewall", "antivirus", "gatekeeper"))'
EXPECTED=$(expected_values)
json_check "diskEncrypted and autoUpdates agree with lsblk and apt-config ($EXPECTED)" "$POSTURE" \
  '[v["diskEncrypted"], v["autoUpdates"]] == json.loads(args[0])' "$EXPECTED"

json_check "the user's desktop entry is listed as a program" "$INVENTORY" \
  '{"name": "Corvane Test Tool", "version": "", "publisher": "org.example.CvTool"} in v'
json_check "the entry marked NoDisplay is not listed" "$INVENTORY" \
  'not any(p["name"] == "Corvane Quiet Helper" or p["publisher"] == "org.example.CvQuiet" for p in v)'
json_check "every program has its three keys in order" "$INVENTORY" \
  'all(list(p) == ["name", "version", "publisher"] for p in v)'
json_check "the list is in name order, case ignored" "$INVENTORY" \
  'all(a["name"].lower() <= b["name"].lower() for a, b in zip(v, v[1:]))'
SYSTEM_ENTRIES=$(find /usr/local/share/applications /usr/share/applications -maxdepth 1 -type f -name '*.desktop' 2>/dev/null |
  xargs -r grep -l '^Type=Application' 2>/dev/null | xargs -r grep -L -E '^(NoDisplay|Hidden)=true' 2>/dev/null |
  xargs -r -n1 basename | sort -u | wc -l)
json_check "the system's own entries are listed too ($SYSTEM_ENTRIES of them)" "$INVENTORY" \
  'len(v) == int(args[0]) + 1' "$SYSTEM_ENTRIES"

# --- 2. The test build's tool table pointed at fake tools ----------------------------------------
TOOLS=$WORK/tools
mkdir -p "$TOOLS"
printf '27 1 254:3 / / rw,relatime - ext4 /dev/mapper/cv-root rw\n' >"$TOOLS/mountinfo"
printf '#!/bin/sh\necho "$*" > %s/lsblk.args\nprintf "crypt\\npart\\ndisk\\n"\n' "$TOOLS" >"$TOOLS/lsblk"
printf '#!/bin/sh\necho '"'"'APT::Periodic::Unattended-Upgrade "1";'"'"'\n' >"$TOOLS/apt-config"
chmod 755 "$TOOLS/lsblk" "$TOOLS/apt-config"
CORVANE_E2E_TOOLS=$TOOLS run_page fake
POSTURE=$(answer posture)
json_check "with the fake tools the disk is encrypted and updates are on" "$POSTURE" \
  'v["diskEncrypted"] is True and v["autoUpdates"] is True'
json_check "the real os-release still names the system" "$POSTURE" 'v["osVersion"] == args[0]' "$VERSION_ID"
check "lsblk was asked about the root's device" test "$(cat "$TOOLS/lsblk.args" 2>/dev/null)" = "-n -s -o TYPE /dev/mapper/cv-root"

if ((failures)); then
  echo "--- page log (real)"; grep -F 'CV-E2E' "$WORK/real.log" | cut -c1-400
  echo "--- page log (fake)"; grep -F 'CV-E2E' "$WORK/fake.log" | cut -c1-400
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
