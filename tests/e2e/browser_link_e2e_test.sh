#!/usr/bin/env bash
# The extension link with a real browser as its peer: a headless Chromium (Debian's chromium, run as
# the tests run, kept off the network) loads the test extension and starts our native-messaging host
# from the manifest that the test build of the desktop program writes; messages reach the fixture
# page, answers come back, an unanswered request gets "desktop_no_reply", a refusal comes while the
# setting is off, and the host answers by itself once the desktop program has stopped. The steps are
# in browser_link_e2e.py.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

FIXTURE=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
SOURCE=${CORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
if ! command -v chromium >/dev/null; then
  echo "FAIL - chromium is not installed (scripts/setup.sh installs it)"
  exit 1
fi

WORK=$(mktemp -d /tmp/cv-browser-link-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
# Chromium's default data folder, there before the desktop program writes the manifests.
mkdir -p "$XDG_CONFIG_HOME/chromium"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

python3 "$(dirname "${BASH_SOURCE[0]}")/browser_link_e2e.py" "$FIXTURE" "$SOURCE" "$WORK"
