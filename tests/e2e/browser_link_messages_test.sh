#!/usr/bin/env bash
# A flood of 100,000 messages from the paired host into the desktop program run under
# `ulimit -n 1024`: every request is answered (by the page, or by the program once the page missed
# it), the link's log tells how many the page missed, and within a minute of the flood the
# program's resident set is back within 20 MB of its start. The steps are in browser_link_load.py
# (mode "messages").
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
: "${CVN_BIN:?CVN_BIN must name the cvn program}"
WORK=$(mktemp -d /tmp/cv-link-messages-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
"$PY" "$(dirname "${BASH_SOURCE[0]}")/browser_link_load.py" messages "$FIXTURE" "$CVN_BIN" "$WORK"
