# Sourced by the end-to-end scripts: counting checks, waiting for log lines, and the processes a
# script starts (killed, with $WORK removed, when it exits).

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

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
  # CORVANE_E2E_KEEP=1 keeps the work folder for a look after a failure.
  [[ -n ${WORK:-} && -z ${CORVANE_E2E_KEEP:-} ]] && rm -rf "$WORK"
}
trap cleanup EXIT
