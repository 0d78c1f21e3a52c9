#!/usr/bin/env bash
# The secret scan through the real desktop program (its test build, whose page uses the scan
# commands as the scan screen does), on a virtual display with a session bus, for a new user whose
# home holds an AWS key in projects/app/.env and a password export in Documents/export.csv: a quick
# scan started from the page ends with corvane:scan-done and, the main window being hidden, a
# toast; system-check.json holds the compact report; the key can be extracted and its file moved to
# the Trash; after a restart the same report comes back and the export can be read without a new
# scan; a corrupt system-check.json is left as it was and gives the empty report.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 240 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
WORK=$(mktemp -d /tmp/cv-scans-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
unset XDG_DATA_DIRS
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1
DATA="$HOME/Library/Application Support/com.tarnwick.corvane"
REPORT_FILE=$DATA/system-check.json

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# A key and an export where a user leaves them.
AKIA=AKIA$(printf 'Q7NW2XK4PL9RT5VB')
mkdir -p "$HOME/projects/app" "$HOME/Documents"
printf 'AWS_ACCESS_KEY_ID=%s\nDEBUG=1\n' "$AKIA" >"$HOME/projects/app/.env"
EXPORT=$'name,url,username,password\nmail,https://mail.example,me@example.org,Zq9pLk2wXr7\n'
printf '%s' "$EXPORT" >"$HOME/Documents/export.csv"

# --- 1. A quick scan from the page -------------------------------------------------------------------
CORVANE_E2E_SCENARIO=scans run_page first
START=$(answer start)
DONE=$(sed -n 's/.*CV-E2E scan-done=\(.*\)$/\1/p' "$LOG" | head -n1)
json_check "scan_start answered the status of a manual quick scan" "$START" \
  'v["progress"]["mode"] == "quick" and v["progress"]["trigger"] == "manual" and v["schedule"] == "off"'
json_check "corvane:scan-done carried the summary: 2 findings, 1 high" "$DONE" \
  'v["findings"] == 2 and v["high"] == 1 and v["mode"] == "quick" and not v["cancelled"]'
check "with the main window hidden the toast says what was found" \
  grep -Fq 'CV-E2E toast-titles=["Secret scan (Quick): 2 secrets found in plain files"' "$LOG"

STORED=$(cat "$REPORT_FILE" 2>/dev/null)
check "system-check.json is one line with no trailing newline" test "$(wc -l <"$REPORT_FILE")" -eq 0
json_check "system-check.json holds the members in the report's order" "$STORED" \
  'list(v) == ["summary", "findings", "lastFullAt", "lastScheduledAttempt"] and list(v["summary"]) == ["mode", "trigger", "startedAt", "finishedAt", "durationMs", "filesScanned", "findings", "critical", "high", "medium", "low", "truncated", "cancelled", "roots"] and v["lastFullAt"] == 0'
check "system-check.json is compact" "$PY" -c \
  'import json, sys; t = open(sys.argv[1]).read(); sys.exit(0 if t == json.dumps(json.loads(t), separators=(",", ":"), ensure_ascii=False) else 1)' \
  "$REPORT_FILE"
check "system-check.json is private" test "$(stat -c %a "$REPORT_FILE")" = 600
check "scan_report answered the file's bytes" test "$(answer report)" = "$STORED"
json_check "sprawl_extract answered the key" "$(answer extract)" 'v == args[0]' "$AKIA"
json_check "sprawl_read_export answered the export" "$(answer export)" 'v == args[0]' "$EXPORT"
json_check "sprawl_trash answered null" "$(answer trash)" 'v is None'
check "the .env is gone from the project" test ! -e "$HOME/projects/app/.env"
check "the .env is in the Trash" test -f "$XDG_DATA_HOME/Trash/files/.env"
check "with its .trashinfo" grep -q "^Path=$HOME/projects/app/.env\$" "$XDG_DATA_HOME/Trash/info/.env.trashinfo"

# --- 2. After a restart --------------------------------------------------------------------------------
CORVANE_E2E_SCENARIO=scans-report run_page restart
check "after a restart scan_report answers the same bytes" test "$(answer report)" = "$STORED"
json_check "the export is read without a new scan" "$(answer export)" 'v == args[0]' "$EXPORT"
check "no scan ran after the restart" bash -c "! grep -q 'Secret scan (' \"\$1\"" _ "$LOG"
check "system-check.json was not rewritten" test "$(cat "$REPORT_FILE")" = "$STORED"

# --- 3. A corrupt report ------------------------------------------------------------------------------
printf '{"summary":null,"findings":[],"findings":[]}' >"$REPORT_FILE"
BEFORE=$(sha256sum "$REPORT_FILE")
CORVANE_E2E_SCENARIO=scans-report run_page corrupt
json_check "a corrupt system-check.json gives the empty report" "$(answer report)" \
  'v == {"summary": None, "findings": [], "lastFullAt": 0, "lastScheduledAttempt": 0}'
check "the corrupt file is left as it was" test "$(sha256sum "$REPORT_FILE")" = "$BEFORE"

if ((failures)); then
  for run in first restart corrupt; do
    echo "--- page log ($run)"; grep -E 'CV-E2E|toast' "$WORK/$run.log" | cut -c1-400
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
