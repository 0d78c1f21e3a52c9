#!/usr/bin/env bash
# Connection floods against the extension link of the desktop program run under `ulimit -n 1024`:
# 2,000 idle connections, 4,000 greetings cut short and 4,000 greeted connections with a line cut
# short. After each, the paired host is still answered at once, the program holds under 1,024
# descriptors, has grown by less than 50 MB (not checked under a sanitizer) and runs no thread per
# connection. The steps are in browser_link_load.py (mode "floods"); about half a minute.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
: "${CVN_BIN:?CVN_BIN must name the cvn program}"
WORK=$(mktemp -d /tmp/cv-link-floods-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
# The floods open thousands of sockets from this side; the program gets its own limit of 1,024.
ulimit -n "$(ulimit -Hn)"
"$PY" "$(dirname "${BASH_SOURCE[0]}")/browser_link_load.py" floods "$FIXTURE" "$CVN_BIN" "$WORK"
