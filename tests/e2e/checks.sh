# Sourced by the end-to-end scripts: counting checks, waiting for log lines, fixture pages and their
# answers, and the processes a script starts (killed, with $WORK removed, when it exits).

failures=0
pass() { echo "ok   - $*"; }
fail() { echo "FAIL - $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# Waits up to $2 seconds for the extended regular expression $1 in the file $3.
wait_for() {
  local pattern=$1 limit=$2 file=$3
  for ((i = 0; i < limit * 10; i++)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The fixture program ($BIN, in the caller's environment) on a page that reports each answer as
# "CV-E2E <name>=ok:<json>" and its end as "CV-E2E done=1": waits up to 90 s for the end, then stops
# the program. Sets LOG.
run_page() {
  LOG=$WORK/$1.log
  "$BIN" >"$LOG" 2>&1 &
  local pid=$!
  pids+=($pid)
  check "the $1 page ran to its end" wait_for 'CV-E2E done=1' 90 "$LOG"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# The JSON answer reported as $1 in $LOG ("" when it failed).
answer() { sed -n "s/.*CV-E2E $1=ok:\(.*\)\$/\1/p" "$LOG" | head -n1; }

# Debian's own Python: a version manager's wrapper in PATH costs seconds a call.
PY=$(command -v /usr/bin/python3 || command -v python3)

# Checks the JSON answer $2 with the Python expression $3 over it (v) and the further arguments (args).
json_check() {
  local what=$1 answer=$2 code=$3
  shift 3
  check "$what" "$PY" -c "import json, sys; v = json.loads(sys.argv[1]); args = sys.argv[2:]; sys.exit(0 if ($code) else 1)" \
    "$answer" "$@"
}

# Under the sanitizer build, UndefinedBehaviorSanitizer writes its report to the program's standard
# error, whatever its log_path, and stops the program there. Every script sends the output of the
# programs it starts to files in $WORK: a report in any of them fails the script, whatever the
# script made of the program's end. Prints the reports; false when there is one.
no_sanitizer_reports() {
  [[ -n ${WORK:-} && -d $WORK ]] || return 0
  local files
  files=$(grep -rlaF -D skip -- 'runtime error:' "$WORK" 2>/dev/null)
  [[ -z $files ]] && return 0
  while IFS= read -r f; do
    echo "FAIL - an undefined-behaviour report in ${f#"$WORK"/}:"
    grep -aF -A 8 -- 'runtime error:' "$f" | head -n 40
  done <<<"$files"
  return 1
}

pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
  no_sanitizer_reports || status=1
  # CORVANE_E2E_KEEP=1 keeps the work folder for a look after a failure.
  [[ -n ${WORK:-} && -z ${CORVANE_E2E_KEEP:-} ]] && rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
