#!/usr/bin/env bash
# The browser-extension inventory through the real desktop program (its test build, whose page asks
# as the endpoint screen does), on a virtual display with a session bus, for a new user. A real
# Chromium (headless, its default user data folder under the throwaway HOME) loads a small unpacked
# extension named through _locales; endpoint_extensions then answers that profile's extensions as
# Chromium's own files list them, and [] for a HOME without browsers.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
fi

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
CHROMIUM=/usr/bin/chromium
WORK=$(mktemp -d /tmp/cv-browsers-e2e-XXXXXX)
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

# A fresh user: HOME and the XDG folders under $WORK/$1.
new_user() {
  export HOME=$WORK/$1 XDG_RUNTIME_DIR=$WORK/$1-run XDG_CONFIG_HOME=$WORK/$1/.config
  export XDG_DATA_HOME=$WORK/$1/.local/share XDG_CACHE_HOME=$WORK/$1/.cache
  mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
}

# --- 1. A user whose Chromium loaded a test extension --------------------------------------------
new_user chromium
EXT=$WORK/ext
mkdir -p "$EXT/_locales/en"
printf '%s' '{"manifest_version":3,"name":"__MSG_extName__","default_locale":"en","version":"2.0.1","permissions":["storage"]}' \
  >"$EXT/manifest.json"
printf '%s' '{"extName":{"message":"Corvane E2E Extension"}}' >"$EXT/_locales/en/messages.json"
"$CHROMIUM" --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$XDG_CONFIG_HOME/chromium" \
  --load-extension="$EXT" --dump-dom about:blank >"$WORK/chromium.out" 2>"$WORK/chromium.err"
check "chromium ran and wrote its preferences" test -s "$XDG_CONFIG_HOME/chromium/Default/Preferences"

CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=browsers run_page chromium
LIST=$(answer extensions)
check "endpoint_extensions answered a list" test -n "$LIST"

# What Chromium's own files say: every extension of the profile's settings at a location that is
# listed (not 0, 5 or 10), and the profile's name in Local State.
EXPECTED=$("$PY" - "$XDG_CONFIG_HOME/chromium" <<'PYEOF'
import json, sys
folder = sys.argv[1]
ids = set()
for name in ("Preferences", "Secure Preferences"):
    try:
        settings = json.load(open(f"{folder}/Default/{name}"))["extensions"]["settings"]
    except (OSError, ValueError, KeyError):
        continue
    for k, v in settings.items():
        loc = v.get("location")
        if isinstance(loc, int) and loc not in (0, 5, 10) and "theme" not in v.get("manifest", {}):
            ids.add(k.lower())
name = json.load(open(f"{folder}/Local State"))["profile"]["info_cache"]["Default"]["name"]
print(json.dumps({"ids": sorted(ids), "name": name}))
PYEOF
)
json_check "the records list what Chromium's preferences hold ($EXPECTED)" "$LIST" \
  'sorted(e["id"] for e in v) == json.loads(args[0])["ids"]' "$EXPECTED"
json_check "every record is of the chromium Default profile with its Local State name" "$LIST" \
  'all((e["browser"], e["profile"], e["profileName"]) == ("chromium", "Default", json.loads(args[0])["name"]) for e in v)' \
  "$EXPECTED"
json_check "the test extension has its localised name, source and fields in order" "$LIST" \
  '[{k: e[k] for k in e if k != "id"} for e in v if e["name"] == "Corvane E2E Extension"] == [{"browser": "chromium", "profile": "Default", "profileName": json.loads(args[0])["name"], "name": "Corvane E2E Extension", "version": "2.0.1", "enabled": True, "source": "unpacked", "permissions": ["storage"], "allSites": False, "signed": None, "defaultInstall": False}] and all(list(e) == ["browser", "profile", "profileName", "id", "name", "version", "enabled", "source", "permissions", "allSites", "signed", "defaultInstall"] for e in v)' \
  "$EXPECTED"

# --- 2. A user without browsers --------------------------------------------------------------------
new_user plain
CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=browsers run_page plain
check "endpoint_extensions answers [] without browsers" test "$(answer extensions)" = "[]"

if ((failures)); then
  echo "--- page log (chromium)"; grep -F 'CV-E2E' "$WORK/chromium.log" | cut -c1-600
  echo "--- page log (plain)"; grep -F 'CV-E2E' "$WORK/plain.log" | cut -c1-400
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
