#!/usr/bin/env bash
# The extension link of the real desktop program under load, run by hand (about five minutes, so not
# among the ctest tests): in one program under `ulimit -n 1024`, the connection floods of
# browser_link_floods_test.sh, the 100,000 messages of browser_link_messages_test.sh, and then 5,000
# messages of 60 KB from the paired host, with the same checks: the paired host answered at once
# throughout, under 1,024 descriptors and 50 MB of growth, and within a minute of each message flood the
# program's memory back within 20 MB of its start. The steps and the figures they print are in
# browser_link_load.py (mode "stress").
# Usage: tests/e2e/browser_link_stress.sh [build folder]   (default: build/default)
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  build=${1:-"$(cd "$(dirname "$0")/../.." && pwd)/build/default"}
  export CORVANE_FIXTURE_BIN=${CORVANE_FIXTURE_BIN:-$build/corvane_fixture} CVN_BIN=${CVN_BIN:-$build/cvn}
  exec timeout 900 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

WORK=$(mktemp -d /tmp/cv-link-stress-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
# The flood opens thousands of sockets from this side.
ulimit -n "$(ulimit -Hn)"
"$PY" "$(dirname "${BASH_SOURCE[0]}")/browser_link_load.py" stress "$CORVANE_FIXTURE_BIN" "$CVN_BIN" "$WORK"
