#!/usr/bin/env bash
# The extension link's two ends against raw bytes from a Python client: the native-messaging host of
# `cvn` and of `corvane` (frames), and the link server (lines) run by browser_link_tool. The tables
# are in browser_link_tables.py.
set -uo pipefail
: "${CVN_BIN:?CVN_BIN must name the cvn program}"
: "${CORVANE_BIN:?CORVANE_BIN must name the corvane program}"
TOOL=$(dirname "$CORVANE_BIN")/browser_link_tool
[[ -x "$TOOL" ]] || { echo "FAIL - $TOOL is not built"; exit 1; }
exec timeout 240 python3 "$(dirname "${BASH_SOURCE[0]}")/browser_link_tables.py" "$CVN_BIN" "$CORVANE_BIN" "$TOOL"
