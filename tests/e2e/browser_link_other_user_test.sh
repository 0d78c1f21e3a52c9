#!/usr/bin/env bash
# Another local user against the extension link's loopback port: 100 silent connections made as
# nobody (setpriv --reuid=65534) are closed at once and leave at most one log line a second, while the
# paired host's requests, and those of a host that connects meanwhile, are answered at once. Needs
# root for setpriv (skipped otherwise). The steps are in browser_link_load.py.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null; then
    echo "SKIP - needs root and setpriv to connect as another user"
    exit 77
  fi
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
: "${CVN_BIN:?CVN_BIN must name the cvn program}"
WORK=$(mktemp -d /tmp/cv-link-other-user-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
"$PY" "$(dirname "${BASH_SOURCE[0]}")/browser_link_load.py" other-user "$FIXTURE" "$CVN_BIN" "$WORK"
