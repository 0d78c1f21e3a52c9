#!/usr/bin/env bash
# The updater end to end: a probe program on the GTK shell runs update checks against a local HTTPS
# feed (127.0.0.1, a certificate of a CA made for this test and trusted through CURL_CA_BUNDLE in
# this test's environment only), answers the real dialog through the keyboard, and opens the
# installer with the shell's opener (pointed at a recording script through CORVANE_OPENER).
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" dbus-run-session -- bash "$0" --inner
fi

PROBE=${CORVANE_UPDATES_PROBE:?CORVANE_UPDATES_PROBE is not set}
SOURCE=${CORVANE_SOURCE_DIR:?CORVANE_SOURCE_DIR is not set}
WORK=$(mktemp -d /tmp/cv-updates-e2e-XXXXXX)
FEED=$WORK/feed
WWW=$FEED/www
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run TMPDIR=$WORK/tmp
export CORVANE_OPENER=$WORK/opener
mkdir -p "$HOME" "$TMPDIR" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> %s/opened\n' "$WORK" > "$CORVANE_OPENER" && chmod 755 "$CORVANE_OPENER"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

extra_cleanup() { [[ -f $FEED/pid ]] && kill "$(cat "$FEED/pid")" 2>/dev/null; }

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

ORIGIN=$(bash "$SOURCE/tests/fixtures/updates/feed.sh" "$FEED") || { echo "the feed did not start"; exit 1; }
export CURL_CA_BUNDLE=$FEED/ca.pem

# publish VERSION INSTALLER_BYTES [STATED_BYTES]: the installer under its path, and a manifest that
# describes STATED_BYTES (the installer itself by default).
publish() {
  local version=$1 bytes=$2 stated=${3:-$2}
  rm -rf "$WWW" && mkdir -p "$WWW/releases" "$WWW/downloads/desktop/$version"
  printf '%s' "$bytes" > "$WWW/downloads/desktop/$version/corvane.deb"
  # An element for another platform comes first and is skipped.
  python3 - "$version" "$stated" > "$WWW/releases/desktop-latest.json" <<'EOF'
import hashlib, json, sys
version, stated = sys.argv[1], sys.argv[2].encode()
def element(platform, name, size):
    return {"platform": platform, "version": version, "filename": name,
            "url": "/downloads/desktop/%s/%s" % (version, name),
            "sha256": hashlib.sha256(stated).hexdigest(), "bytes": size}
print(json.dumps({"version": version, "platforms": [element("macos-universal", "x.dmg", 1),
                                                    element("linux-x86_64", "corvane.deb", len(stated))]}))
EOF
}

# run_probe MODE [KEYS]: runs one check; when KEYS is given, waits for the dialog and types them.
# Sets LOG and STATUS; resets the request log, the opener's record and the download folder.
run_probe() {
  local mode=$1 keys=${2:-}
  : > "$FEED/requests.log"
  rm -f "$WORK/opened" && rm -rf "${TMPDIR:?}"/*
  LOG=$WORK/probe-$mode-$RANDOM.log
  "$PROBE" "$ORIGIN" "$mode" 2> "$LOG" &
  local p=$!
  pids+=($p)
  DIALOG=
  if [[ -n $keys ]]; then
    for ((i = 0; i < 200; i++)); do
      DIALOG=$(xdotool search --onlyvisible --name '^Update Corvane$' 2>/dev/null | head -n1)
      [[ -n $DIALOG ]] && break
      sleep 0.1
    done
    if [[ -n $DIALOG ]]; then
      xdotool windowactivate --sync "$DIALOG"
      xdotool key $keys
    fi
  fi
  wait "$p"
  STATUS=$?
}
probe_says() { grep -Eq "^PROBE [0-9]+ $1\$" "$LOG"; }
ms_of() { grep -E "^PROBE [0-9]+ $1\$" "$LOG" | head -n1 | cut -d' ' -f2; }
requests() { tr '\n' ' ' < "$FEED/requests.log"; }
folders() { find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d | wc -l; }
files() { find "$TMPDIR" -type f | wc -l; }

# --- A newer release, "Update now": download, check, lock, open, exit ----------------------------
publish 1.18.7 "the installer's bytes"
run_probe asked "Tab Return"
check "the dialog was shown" test -n "$DIALOG"
check "the check answered installing" probe_says "result installing"
check "the probe ended with status 0 (status $STATUS)" test "$STATUS" -eq 0
check "the manifest, then the installer at the manifest's path, were fetched" \
  test "$(requests)" = "/releases/desktop-latest.json /downloads/desktop/1.18.7/corvane.deb "
FOLDER=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d -name 'corvane-update-*' | head -n1)
check "the download folder is named corvane-update-<24 hex digits>" \
  bash -c "basename '$FOLDER' | grep -Eqx 'corvane-update-[0-9a-f]{24}'"
check "the download folder has mode 0700" test "$(stat -c %a "$FOLDER")" = 700
check "the installer holds the published bytes" test "$(cat "$FOLDER/corvane.deb")" = "the installer's bytes"
check "the opener received the installer's path" test "$(cat "$WORK/opened" 2>/dev/null)" = "$FOLDER/corvane.deb"
check "the vault was locked once" test "$(grep -c ' lock$' "$LOG")" -eq 1
LOCK_MS=$(ms_of lock)
EXIT_MS=$(ms_of "run-event exit")
check "the program ended about 1.5 s after the lock (${LOCK_MS:-?} -> ${EXIT_MS:-?} ms)" \
  test -n "$LOCK_MS" -a -n "$EXIT_MS" -a $((EXIT_MS - LOCK_MS)) -ge 1500 -a $((EXIT_MS - LOCK_MS)) -lt 4000

# --- "Later" (Return on the dialog's first button) --------------------------------------------------
run_probe asked "Return"
check "Later on an asked check: declined" probe_says "result declined"
check "  and nothing downloaded, locked or opened" \
  test "$(requests)" = "/releases/desktop-latest.json " -a "$(folders)" -eq 0 -a ! -e "$WORK/opened"
check "  and the program runs on (status 10, not an install)" test "$STATUS" -eq 10
run_probe unasked "Escape"
check "Escape on the start-up check: none" probe_says "result none"
run_probe menu "Return"
check "Later on a menu check shows no toast and opens nothing" \
  bash -c "test -n '$DIALOG' && ! grep -q ' toast ' '$LOG' && test ! -e '$WORK/opened'"

# --- The installer's digest differs -----------------------------------------------------------------
publish 1.18.7 "the installer's bytes" "the installer's bytez"
run_probe asked "Tab Return"
check "a wrong digest: failed" probe_says "result failed"
check "  the installer was downloaded" \
  test "$(requests)" = "/releases/desktop-latest.json /downloads/desktop/1.18.7/corvane.deb "
check "  the file is deleted and the folder stays" test "$(folders)" -eq 1 -a "$(files)" -eq 0
check "  no lock, no opener" bash -c "! grep -q ' lock$' '$LOG' && test ! -e '$WORK/opened'"

# --- The installer one byte short -----------------------------------------------------------------
publish 1.18.7 "the installer's bytes" "the installer's bytes!"
run_probe asked "Tab Return"
check "one byte short: failed" probe_says "result failed"
check "  the file is deleted, no lock" bash -c "test $(files) -eq 0 && ! grep -q ' lock$' '$LOG'"

# --- Manifests that are refused ---------------------------------------------------------------------
publish 1.18.7 "x"
python3 - "$WWW/releases/desktop-latest.json" <<'EOF'
import json, sys
path = sys.argv[1]
m = json.load(open(path))
m["padding"] = ""
m["padding"] = "x" * (65537 - len(json.dumps(m, separators=(",", ":"))))
text = json.dumps(m, separators=(",", ":"))
assert len(text) == 65537
open(path, "w").write(text)
EOF
touch "$WWW/releases/desktop-latest.json.chunked"
run_probe asked
check "a manifest over 65,536 bytes sent without its size: unavailable" probe_says "result unavailable"
check "  no installer was fetched" test "$(requests)" = "/releases/desktop-latest.json "

publish 1.18.7-beta "x"
run_probe asked
check "version 1.18.7-beta: unavailable" probe_says "result unavailable"
publish 1.18.6 "x"
run_probe asked
check "the same version: none" probe_says "result none"

# --- The feed is down: the menu road warns and opens the download page --------------------------------
rm -rf "$WWW/releases"
run_probe menu
check "the failure toast" grep -Fq "toast {\"detail\":\"Corvane couldn't reach 127.0.0.1:" "$LOG"
check "the download page was opened" test "$(cat "$WORK/opened" 2>/dev/null)" = "$ORIGIN/download"

if ((failures)); then
  echo "--- last probe log"; cat "$LOG"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
