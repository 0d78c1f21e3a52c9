#!/bin/sh
# extensions::all over a real Chromium profile beside python3 loading the same Preferences, Secure
# Preferences and extension manifests, side by side in one run (three rounds, best of each), and
# their ratio. Chromium (headless, a throwaway HOME, its default user data folder) first loads eight
# small unpacked extensions, so the profile holds its own component extensions and ours.
# Usage: bench/extensions_bench.sh [path/to/extensions_bench]   (default: build/default/extensions_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-"$here/../build/default/extensions_bench"}
py=$(command -v /usr/bin/python3 || command -v python3)
work=$(mktemp -d /tmp/cv-extensions-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME"

list=
for i in 1 2 3 4 5 6 7 8; do
  ext="$work/ext$i"
  mkdir -p "$ext/_locales/en"
  printf '{"manifest_version":3,"name":"__MSG_n__","default_locale":"en","version":"1.%s","permissions":["storage","tabs"]}' "$i" \
    >"$ext/manifest.json"
  printf '{"n":{"message":"Bench Extension %s"}}' "$i" >"$ext/_locales/en/messages.json"
  list="${list:+$list,}$ext"
done
/usr/bin/chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$XDG_CONFIG_HOME/chromium" \
  --load-extension="$list" --dump-dom about:blank >/dev/null 2>&1

# The same reading in Python: both preference files merged key by key, each listed extension's
# manifest (from the settings, else its folder's newest version or its path) and _locales name.
cat >"$work/inventory.py" <<'PYEOF'
import json, os, sys, time
profile = os.path.join(os.environ["XDG_CONFIG_HOME"], "chromium", "Default")
def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None
def inventory():
    merged = {}
    for name in ("Preferences", "Secure Preferences"):
        prefs = load(os.path.join(profile, name)) or {}
        for k, v in prefs.get("extensions", {}).get("settings", {}).items():
            if isinstance(v, dict):
                merged.setdefault(k, {}).update(v)
    out = []
    for k in sorted(merged):
        v = merged[k]
        if v.get("location") in (0, 5, 10, None):
            continue
        folder = v.get("path") if v.get("location") in (4, 8) else None
        if folder is None:
            base = os.path.join(profile, "Extensions", k)
            versions = sorted(d for d in (os.listdir(base) if os.path.isdir(base) else [])
                              if os.path.isfile(os.path.join(base, d, "manifest.json")))
            folder = os.path.join(base, versions[-1]) if versions else None
        manifest = v.get("manifest") if isinstance(v.get("manifest"), dict) else (load(os.path.join(folder, "manifest.json")) if folder else None) or {}
        name = manifest.get("name", "")
        if name.startswith("__MSG_") and folder:
            msgs = load(os.path.join(folder, "_locales", manifest.get("default_locale", "en"), "messages.json")) or {}
            key = name[6:-2].lower()
            name = next((m.get("message") for mk, m in sorted(msgs.items()) if mk.lower() == key), k)
        out.append((name.lower(), k))
    return sorted(out)
runs = int(sys.argv[1])
start = time.perf_counter()
for _ in range(runs):
    found = inventory()
print((time.perf_counter() - start) / runs * 1e3, len(found))
PYEOF

ours_best=
py_best=
for round in 1 2 3; do
  read -r ours count <<EOF2
$("$bench" --benchmark_filter='^BM_ExtensionsAll' --benchmark_format=json 2>/dev/null |
  "$py" -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"], int(b["extensions"]))')
EOF2
  read -r pyms pycount <<EOF2
$("$py" "$work/inventory.py" 200)
EOF2
  "$py" -c "print(f'round $round: extensions::all {$ours:.3f} ms ($count extensions), python3 {$pyms:.3f} ms ($pycount)')"
  ours_best=$("$py" -c "print(min($ours, ${ours_best:-$ours}))")
  py_best=$("$py" -c "print(min($pyms, ${py_best:-$pyms}))")
done
"$py" -c "
ours, py = $ours_best, $py_best
print(f'one inventory: extensions::all {ours:.3f} ms, python3 {py:.3f} ms')
print(f'ratio (extensions::all / python3): {ours / py:.2f}')
"
