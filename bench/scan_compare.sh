#!/usr/bin/env bash
# The file secret scan beside ripgrep, on a generated tree of about 200,000 files and on /usr/share.
# Each round runs, one after the other, the unbounded scan (sprawl_tool), `rg -j1 -P` and `rg -P` with
# its default threads, with the same 15 patterns and the same filters (no links followed, hidden
# files, 2 MiB size limit, the scan's candidate names and skipped folders); every run's wall-clock
# time and peak RSS come from /usr/bin/time -v, its files and bytes from the tool itself. One run of
# the serial walk (each file examined on the walk's own thread) on each root must give the same
# report byte for byte; runs of the quick preset show that it ends inside its own limits (60,000
# files, 500 findings, 90 s) and where the serial walk ends.
# Ratios use the unbounded runs only: the median time of the scan over the median of each rg. The
# machine's load (uptime) is printed before and after, since every contender shares the processors.
# Usage: bench/scan_compare.sh [ROUNDS] [BUILD_DIR]   (defaults: 5, build/default)
#   CORVANE_SCAN_TREE=DIR keeps the generated tree there between runs (default: a folder under /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${1:-5}
build=${2:-"$here/../build/default"}
tool="$build/sprawl_tool"
tree=${CORVANE_SCAN_TREE:-/tmp/corvane-scan-bench-tree}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The marker names the generator's arguments, so that a tree made with others is made afresh.
made_with="seed 16 files 200000 $(sha256sum "$here/../tests/e2e/scan_tree.py" | cut -c1-16)"
if [[ "$(cat "$tree/.complete" 2>/dev/null)" != "$made_with" ]]; then
  echo "generating $tree (about 200,000 files) ..."
  rm -rf "$tree"
  python3 "$here/../tests/e2e/scan_tree.py" "$tree" --seed 16 --files 200000
  echo "$made_with" >"$tree/.complete"
fi

echo "load before: $(uptime)"
"$tool" rules | cut -f4 >"$work/patterns"
exts="env,txt,json,yml,yaml,ini,cfg,conf,config,properties,toml,xml,ps1,sh,bash,zsh,bat,cmd,py,js,ts,mjs,cjs,rb,php,go,java,cs,tf,tfvars,pem,key,csv,md,sql,ipynb,npmrc,pypirc,netrc"
skip=".hg,.m2,.git,.svn,venv,dist,.npm,Pods,.venv,build,.next,.nuxt,target,.cache,.cargo,vendor,.Trash,.rustup,Library,AppData,.gradle,coverage,.terraform,__pycache__,node_modules,site-packages,bower_components"
skip_any_case='Windows,Program Files,Program Files (x86),ProgramData,$Recycle.Bin,System Volume Information,Recovery,PerfLogs,Config.Msi,$WINDOWS.~BT,$WinREAgent,MSOCache,.Spotlight-V100,.fseventsd,.Trashes,.DocumentRevisions-V100,Backups.backupdb'
rg_filters=(--no-config --no-ignore --hidden --no-follow --max-filesize 2M -m 20 -n --stats
  --iglob "*.{$exts}" --iglob '.env*' --iglob 'id_*' --iglob '{.netrc,.npmrc,config,.pypirc,credentials,.git-credentials}'
  -g "!{$skip}/" --iglob "!{$skip_any_case}/" -g '!.Trash-[0-9]*/' -f "$work/patterns")

# run NAME ROOT COMMAND...: one timed run; appends "name root seconds rss_kb files bytes" to results.
run() {
  local name=$1 root=$2
  shift 2
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>"$work/err" || true
  local secs rss files bytes
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  if [[ $name == scan* ]]; then
    read -r _ files _ _ _ bytes _ _ <"$work/err"
    files="$files seen, $(awk '{print $4}' "$work/err") read"
  else
    files="$(awk '/files searched/ {print $1}' "$work/out") searched"
    bytes=$(awk '/bytes searched/ {print $1}' "$work/out")
  fi
  printf '%-18s %-26s %8.2f s %8d KB  files %s  bytes %s\n' "$name" "$root" "$secs" "$rss" "$files" "$bytes"
  echo "$name $root $secs $rss" >>"$work/results"
}

for root in "$tree" /usr/share; do
  # Warm the page cache for every contender alike.
  "$tool" scan --limits unbounded "$root" >/dev/null
  rg -j1 -P "${rg_filters[@]}" "$root" >/dev/null 2>&1 || true
  for ((i = 1; i <= rounds; i++)); do
    run scan "$root" "$tool" scan --limits unbounded --stats "$root"
    cp "$work/out" "$work/scan.json"
    run "rg -j1 -P" "$root" rg -j1 -P "${rg_filters[@]}" "$root"
    run "rg -P" "$root" rg -P "${rg_filters[@]}" "$root"
  done
  # The walk that examines every file itself, once: its report must be the threaded scan's.
  run "scan (serial)" "$root" "$tool" scan --limits unbounded --stats --serial "$root"
  same=no
  cmp -s "$work/out" "$work/scan.json" && same=yes
  echo "$root: the serial walk's report equals the threaded scan's: $same"
done
# The quick preset ends inside its own limits (60,000 files, 500 findings, 90 s), where the serial
# walk ends.
for root in "$tree" /usr/share; do
  run "scan (quick)" "$root" "$tool" scan --limits quick --stats "$root"
  cp "$work/out" "$work/quick.json"
  "$tool" scan --limits quick --serial "$root" >"$work/quick-serial.json"
  python3 - "$work/quick.json" "$work/quick-serial.json" "$root" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
same = open(sys.argv[1], "rb").read() == open(sys.argv[2], "rb").read()
print("quick preset on %s: filesScanned %d, findings %d, truncated %s; the serial walk's report is the same: %s" % (
    sys.argv[3], report["filesScanned"], len(report["findings"]), report["truncated"], "yes" if same else "no"))
PY
done

echo
python3 - "$work/results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    *name, root, secs, rss = line.split()
    runs.setdefault((" ".join(name), root), []).append((float(secs), int(rss)))
for root in sorted({r for _, r in runs}):
    if ("scan", root) not in runs:
        continue
    scan = statistics.median(s for s, _ in runs[("scan", root)])
    peak = max(r for _, r in runs[("scan", root)])
    print("%s: scan median %.2f s, peak RSS %.1f MB" % (root, scan, peak / 1024))
    for name in ("rg -j1 -P", "rg -P"):
        if (name, root) in runs:
            theirs = statistics.median(s for s, _ in runs[(name, root)])
            print("  %-10s median %.2f s, peak RSS %.1f MB; scan / %s = %.2f" % (
                name, theirs, max(r for _, r in runs[(name, root)]) / 1024, name, scan / theirs))
PY
echo "load after: $(uptime)"
