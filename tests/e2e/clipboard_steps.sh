# Sourced by the end-to-end scripts whose page waits for the test between steps while the test acts
# as the user's other programs on the clipboard (xclip). Needs LOG and WORK (with WORK/steps, named
# by CORVANE_E2E_STEP_DIR), and checks.sh sourced before.

# The page's console lines, and a check that it reported exactly $1=$2.
page() { grep -o 'CV-E2E .*' "$LOG"; }
expect() { check "$1 = $2" grep -Fxq -- "CV-E2E $1=$2" <(page); }
# Waits until the page waits for step $1; a page that never gets there ends the test.
at_step() {
  wait_for "CV-E2E wait=$1\$" 60 "$LOG" && return 0
  fail "the page reached step $1"
  echo "--- fixture run log"; grep -v 'fd limit' "$LOG" | tail -n 80
  exit 1
}
# Lets the page go on from step $1, handing it the content $2.
proceed() {
  printf '%s' "${2:-}" >"$WORK/steps/.$1" && mv "$WORK/steps/.$1" "$WORK/steps/$1"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Sleeps until $1 ms after the instant $2 (in ms).
sleep_until() {
  local left=$(($2 + $1 - $(now_ms)))
  ((left > 0)) && sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"
}
# What the clipboard holds, as xclip reads it. xclip serves one transfer in pieces at a time and
# drops a request that comes meanwhile (the clipboard watcher may be reading a large text just
# then), so a read that got no answer gives up after 5 s instead of hanging the test.
clip_out() { timeout 5 xclip -selection clipboard -o "$@" 2>/dev/null; }
clip_is() { [[ "$(clip_out)" == "$1" ]]; }
# The user copies $1 in another program (xclip, kept in the foreground and stopped by its pid, which
# USER_PID holds).
user_copy() {
  printf '%s' "$1" | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
  USER_PID=$!
  pids+=($USER_PID)
  for ((i = 0; i < 50; i++)); do clip_is "$1" && return 0; sleep 0.1; done
  return 1
}
# Waits up to 5 s for the process $1 to end.
gone() { for ((i = 0; i < 50; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
