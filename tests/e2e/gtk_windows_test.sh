#!/usr/bin/env bash
# The GTK shell's windows on a virtual display with a window manager and a session bus: runs
# corvane_gtk_tests (tests/gtk/), whose windows really become active, so that an attention request on
# the active window can be told from one on a window behind it.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  if ! command -v openbox >/dev/null; then
    echo "SKIP - needs openbox as the window manager"
    exit 77
  fi
  exec timeout 120 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

TESTS=$(dirname "${CORVANE_BIN:?CORVANE_BIN is not set}")/corvane_gtk_tests
WORK=$(mktemp -d /tmp/cv-gtk-windows-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
# The window manager is running once it has named its check window on the root window.
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
for ((i = 0; i < 100; i++)); do
  wm_running && break
  sleep 0.1
done

check "the window manager runs" wm_running
check "the GTK shell's window tests pass" "$TESTS"
exit $((failures > 0))
