# Shared by the console end-to-end tests (sourced, not run): the real desktop program on a virtual
# display with openbox, a private session bus and a throwaway unlocked keyring, driven through its
# console page with the keyboard.
#
# How buttons are reached: a new approval request gives its Deny button the focus, so the tests press
# Return to deny, Shift+Tab then Return to allow (Allow comes just before Deny), and Shift+Tab twice
# to reach an SSH request's "remember for N minutes" field. The test vault and key forms are reached
# by their access keys (Alt+R, Alt+K, Alt+G). The page writes a status line per request and answer
# to the console, which the program prints when CORVANE_SHELL_TRACE=1.
#
# The caller sets: SESSION_NAME (for the work folder) and calls session_enter "$@" first.

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"  # its trap is replaced by session_enter's
source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"

session_enter() {
  if [[ "${1:-}" != "--inner" ]]; then
    exec timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner
  fi
  BIN=${CORVANE_BIN:?CORVANE_BIN is not set}
  CVN=${CVN_BIN:?CVN_BIN is not set}
  WORK=$(mktemp -d "/tmp/cv-${SESSION_NAME}-XXXXXX")
  export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_DATA_HOME=$WORK/home/.local/share
  export XDG_CACHE_HOME=$WORK/home/.cache XDG_CONFIG_HOME=$WORK/home/.config
  export CORVANE_SHELL_TRACE=1
  mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
  DATA="$HOME/Library/Application Support/com.tarnwick.corvane"
  failures=0
  session_pids=()
  trap session_cleanup EXIT

  start_keyring
  openbox --sm-disable >/dev/null 2>&1 &
  session_pids+=($!)
}

session_cleanup() {
  local status=$?
  for p in "${session_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  no_sanitizer_reports || status=1
  rm -rf "$WORK"
  exit "$status"
}

pass() { echo "ok   - $*"; }
fail() { echo "FAIL - $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# Personal settings given before the start, as a JSON object.
write_settings() {
  mkdir -p "$DATA"
  printf '%s' "$1" >"$DATA/settings.json"
}

# Starts the program and waits for its console; OUT holds what it prints, the page's console included.
start_corvane() {
  launch_corvane
  await_console
}

# Starts the program without waiting for anything.
launch_corvane() {
  RUN=$((${RUN:-0} + 1))
  OUT=$WORK/out.$RUN
  "$BIN" >"$OUT" 2>&1 &
  CORVANE_PID=$!
  session_pids+=($CORVANE_PID)
  SEEN=0
}

# Waits for the console page to be ready and finds the main window (WID).
await_console() {
  if ! wait_out 'cv-console: ready' 30; then
    echo "the console did not come up"; session_dump; exit 1
  fi
  WID=$(xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null | head -n1)
  [[ -n "$WID" ]] || { echo "no main window"; session_dump; exit 1; }
}

stop_corvane() {
  kill -TERM "$CORVANE_PID" 2>/dev/null
  wait "$CORVANE_PID" 2>/dev/null
}

session_dump() {
  echo "--- page console (run ${RUN:-0})"; grep -F 'cv-console' "$OUT" 2>/dev/null
  echo "--- program output (last lines)"; grep -v 'fd limit' "$OUT" 2>/dev/null | tail -n 40
}

# Waits up to $2 seconds for the fixed text $1 in the page's console output.
wait_out() {
  local text=$1 limit=$2
  for ((i = 0; i < limit * 10; i++)); do
    grep -Fq -- "$text" "$OUT" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits for the next request of kind $1 ("cli" or "ssh") that the page shows, up to $2 seconds;
# sets REQUEST_ID and REQUEST_LINE. Requests are counted, so each call waits for one more.
next_request() {
  local kind=$1 limit=${2:-20} line
  REQUEST_ID=
  REQUEST_LINE=
  for ((i = 0; i < limit * 10; i++)); do
    line=$(grep -Eo "cv-console: (cli|ssh)-request-[0-9a-f]{24}: waiting for an answer.*" "$OUT" 2>/dev/null |
      sed -n "$((SEEN + 1))p")
    if [[ -n "$line" ]]; then
      SEEN=$((SEEN + 1))
      [[ $line == "cv-console: $kind-request-"* ]] || return 1
      REQUEST_LINE=$line
      REQUEST_ID=$(sed -E "s/^cv-console: $kind-request-([0-9a-f]{24}).*/\1/" <<<"$line")
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Counts the requests the page has shown so far.
shown_requests() { grep -Ec 'cv-console: (cli|ssh)-request-[0-9a-f]{24}: waiting for an answer' "$OUT"; }

# Keys to the main window, made active first (XTest events, as a person typing).
keys() {
  xdotool windowactivate --sync "$WID" 2>/dev/null
  xdotool key --clearmodifiers --delay 60 "$@"
}
type_text() {
  xdotool windowactivate --sync "$WID" 2>/dev/null
  xdotool type --clearmodifiers --delay 4 -- "$1"
}

# Answers the request with id $2 of kind $1 ("cli" or "ssh"): allow, deny, or remember=N (SSH:
# allow and remember for N minutes); then waits for the page to report the answer sent.
answer() {
  local kind=$1 id=$2 how=$3
  case $how in
    deny) keys Return ;;
    allow) keys shift+Tab Return ;;
    remember=*)
      keys shift+Tab shift+Tab ctrl+a
      type_text "${how#remember=}"
      keys Tab Return
      ;;
  esac
  wait_out "cv-console: $kind-request-$id: $( [[ $how == deny ]] && echo denied || echo allowed)" 15 ||
    wait_out "cv-console: $kind-request-$id: answered" 1
}
