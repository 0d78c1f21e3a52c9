#!/usr/bin/env bash
# The file secret scan against ripgrep: a seeded tree (scan_tree.py) in a throwaway home, scanned by
# sprawl_tool with the quick limits and searched by rg with the same patterns and filters; after
# the scan's own rules are applied to rg's matches (scan_differential.py), the (path, line, rule)
# sets must be equal. Also: the scan leaves every entry of the tree as it was, a FIFO never holds it
# up, and the Trash move lands in the home's Trash.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool="$(dirname "$CORVANE_BIN")/sprawl_tool"
WORK=$(mktemp -d)
source "$here/checks.sh"

export HOME="$WORK/home"
unset XDG_DATA_HOME
python3 "$here/scan_tree.py" "$HOME" --seed 16

listing() { find "$HOME" -printf '%p %s %T@ %m %y\n' | sort; }
before=$(listing)

"$tool" rules >"$WORK/rules.tsv"
check "the tool lists fifteen rules" test "$(wc -l <"$WORK/rules.tsv")" -eq 15

start=$(date +%s)
timeout 120 "$tool" scan --limits quick "$HOME" >"$WORK/report.json"
check "the scan ends without waiting on the FIFO" test $(($(date +%s) - start)) -lt 60
check "the scan changes nothing in the tree" test "$before" == "$(listing)"
# The walk that examines every file itself gives the same report, byte for byte.
"$tool" scan --limits quick --serial "$HOME" >"$WORK/serial.json"
check "the serial scan gives the same report" cmp -s "$WORK/report.json" "$WORK/serial.json"

python3 - "$WORK/report.json" "$HOME" <<'PY' && pass "the report has the planted kinds" || fail "the report misses planted kinds"
import json, sys
report = json.load(open(sys.argv[1]))
home = sys.argv[2]
rules = {f["rule"] for f in report["findings"]}
kinds = {"private_key", "aws_access_key", "aws_secret_key", "github_token", "gitlab_token", "slack_token",
         "stripe_key", "google_api_key", "anthropic_key", "openai_key", "sendgrid_key", "azure_storage_key",
         "database_url", "npm_token", "password_assignment", "password_export", "password_file"}
missing = kinds - rules
paths = {f["path"][len(home) + 1:] for f in report["findings"]}
leaks = [p for p in paths if "leak.env" in p or p.startswith("links/") or "depth9" in p or "big1" in p]
assert not missing, missing
assert not leaks, leaks
assert "deep/d2/d3/d4/d5/d6/d7/depth8.env" in paths
assert "Documents/caf\ufffd.env" in paths
assert report["roots"] == [home] and not report["truncated"] and not report["cancelled"]
PY

if python3 "$here/scan_differential.py" "$WORK/rules.tsv" "$WORK/report.json" "$HOME" >"$WORK/differential.txt"; then
  pass "the scan and rg agree: $(tail -1 "$WORK/differential.txt")"
else
  fail "the scan and rg differ"
  cat "$WORK/differential.txt"
fi

# Entries the scanning user may not read give nothing (as the superuser the test scans as nobody).
locked="$WORK/locked"
mkdir -p "$locked/tree/closed-folder" "$locked/tree/listed-only/inner"
token="ghp_$(printf 'aB3dE5gH7jK9%.0s' 1 2 3)"
for f in open.env closed.env closed-folder/inside.env listed-only/a.env listed-only/b.txt listed-only/inner/c.env; do
  echo "token=$token" >"$locked/tree/$f"
done
# A folder that may be listed but not searched: its entries are named, yet none can be looked at,
# so none counts as a file.
chmod 644 "$locked/tree/listed-only/a.env" "$locked/tree/listed-only/b.txt"
chmod 444 "$locked/tree/listed-only"
chmod 000 "$locked/tree/closed.env" "$locked/tree/closed-folder"
chmod 755 "$WORK" "$locked" "$locked/tree"
chmod 644 "$locked/tree/open.env"
as_user=()
[[ $(id -u) -eq 0 ]] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
"${as_user[@]}" "$tool" scan --limits quick "$locked/tree" >"$WORK/locked.json"
check "unreadable entries give no finding" python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
assert [(f["path"], f["rule"]) for f in report["findings"]] == [(sys.argv[2], "github_token")], report
assert report["filesScanned"] == 2, report' "$WORK/locked.json" "$locked/tree/open.env"
chmod 700 "$locked/tree/closed-folder" "$locked/tree/listed-only" "$WORK"

# The Trash: a reported file moves into the home's Trash with its record; a file outside the scope
# and a folder are refused and stay.
target="$HOME/Documents/passwords.txt"
check "the Trash takes a file in scope" test "$("$tool" trash "$target")" == ok
check "the file left its place" test ! -e "$target"
check "the file is in the Trash" test -f "$HOME/.local/share/Trash/files/passwords.txt"
check "the Trash records where it was" grep -qx "Path=$target" "$HOME/.local/share/Trash/info/passwords.txt.trashinfo"
echo x >"$WORK/outside.txt"
check "a file outside the scope is refused" test "$("$tool" trash "$WORK/outside.txt" || true)" == not_allowed
check "a folder is refused" test "$("$tool" trash "$HOME/Documents" || true)" == not_allowed
check "the refused entries stay" test -f "$WORK/outside.txt" -a -d "$HOME/Documents"

exit $((failures > 0))
