#!/usr/bin/env bash
# The write-then-exec attack against the real command-line server and the real SSH agent, with the
# real cvn and OpenSSH's ssh-add (tests/tools/exec_race.cpp): 50 tries of every variant as they race
# and 50 with the server paused around the write. No try may reach a verified prompt, get the secret
# or get a signature without a prompt; cvn read, ssh-add -T and ssh-keygen -Y sign must still work.
set -uo pipefail
TOOL=$(dirname "${CORVANE_BIN:?CORVANE_BIN is not set}")/exec_race
TRIES=${EXEC_RACE_TRIES:-50}

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

check "cvn: no forged request is shown as verified or answered" timeout 300 "$TOOL" cli "$TRIES"
"$TOOL" ssh 0 >/dev/null
if [[ $? -eq 77 ]]; then
  echo "skip - OpenSSH's tools are not installed"
else
  check "ssh-agent: no forged request is signed without a prompt" timeout 300 "$TOOL" ssh "$TRIES"
fi
exit $((failures > 0))
