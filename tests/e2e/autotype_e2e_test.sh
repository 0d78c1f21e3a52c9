#!/usr/bin/env bash
# Auto-type in the real program (its test build) on a virtual display: the chord over a small GTK
# login form (corvane_autotype_entry) tells the page of the window, auto_type_perform types a user
# name, Tab, a password with a quote, a backslash and a euro sign, and Return into it through XTest
# (no process's command line ever holds the password), quick access ends hidden, the program's own
# clipboard secret is cleared and a text the user copied stays; a window that takes the front during
# a pause stops the run; bad step lists are refused and leave the target takeable; the chord over the
# program's own window does nothing. With Chromium in front and a fake tab-script tool (as in
# siteblock_e2e_test.sh): the target carries the tab's host, another host stops the run before
# anything is typed, and excluded browsers use the token up. The sign-in notice's Fill and Save, and
# their refusal from the alert window. Then, on a display without a window manager: the chord shows
# the main window with "accessibility_required"; and auto_type_info while another client holds the
# chord. Every program the test starts is stopped by its pid.
set -uo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  status=0
  for phase in desktop nowm; do
    echo "# --- $phase"
    timeout 300 bash "$(dirname "${BASH_SOURCE[0]}")/on_display.sh" -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$0" --inner "$phase" || status=1
  done
  exit $status
fi
PHASE=$2

BIN=${CORVANE_FIXTURE_BIN:?CORVANE_FIXTURE_BIN is not set}
ENTRY=${CORVANE_AUTOTYPE_ENTRY:?CORVANE_AUTOTYPE_ENTRY is not set}
PROBE=${CORVANE_MENUS_PROBE:?CORVANE_MENUS_PROBE is not set}
HERE=$(dirname "${BASH_SOURCE[0]}")
WORK=$(mktemp -d /tmp/cv-autotype-e2e-XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config
export XDG_DATA_HOME=$WORK/home/.local/share XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME" "$WORK/steps" "$WORK/tools" "$WORK/tab" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export CORVANE_SHELL_TRACE=1 CORVANE_E2E_SCENARIO=autotype CORVANE_E2E_STEP_DIR=$WORK/steps
export CORVANE_E2E_TOOLS=$WORK/tools

source "$HERE/checks.sh"
source "$HERE/keyring.sh"
source "$HERE/clipboard_steps.sh"
start_keyring
LOG=$WORK/fixture.log
skipped=()

# --- Talking to the page ------------------------------------------------------------------------------
CALLS=0
# Has the page call the command $2 with the arguments $3 (JSON text) and report its answer as $1.
# The step file is written by the shell itself: no process's command line carries the arguments.
send() {
  CALLS=$((CALLS + 1))
  at_step "call-$CALLS"
  proceed "call-$CALLS" "$(printf '{"name":"%s","command":"%s","args":%s}' "$1" "$2" "$3")"
}
# The answer the page reported as $1 ("ok:<json>" or "error:<code>"), waiting up to $2 s (30).
answer_of() {
  wait_for "CV-E2E $1=" "${2:-30}" "$LOG" || return 1
  page | grep -F -- "CV-E2E $1=" | head -n1 | sed "s/^CV-E2E $1=//"
}
# send, then the answer in ANSWER (the empty text when none came).
call() { send "$1" "$2" "$3"; ANSWER=$(answer_of "$1" "${4:-30}"); }
# Checks that the answer to the call $2 $3 $4 is exactly $5; $1 says what it shows.
expect_call() {
  call "$2" "$3" "$4" "${6:-30}"
  check "$1 ($2: $5)" test "$ANSWER" = "$5"
  [[ $ANSWER == "$5" ]] || echo "    got: $ANSWER"
}
events() { page | sed -n 's/^CV-E2E auto-type=//p'; }
event_count() { events | grep -c .; }
last_event() { events | tail -n1; }
# Waits up to $2 s (10) until the page has had $1 corvane:auto-type events.
wait_events() {
  for ((i = 0; i < ${2:-10} * 10; i++)); do [[ $(event_count) -ge $1 ]] && return 0; sleep 0.1; done
  return 1
}
# Runs the command $2... until it succeeds, for up to $1 seconds.
wait_cmd() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
count_in_log() { grep -Fc -- "$1" "$LOG"; }
# xdotool search, retried when a window that went away during the search made it fail (Xlib ends
# the program on the error, and an empty answer would read as "no such window").
xsearch() {
  local out
  for ((try = 0; try < 20; try++)); do
    out=$(xdotool search "$@" 2>"$WORK/xsearch.err")
    grep -q 'X Error' "$WORK/xsearch.err" || { printf '%s\n' "$out" | grep .; return; }
    sleep 0.1
  done
  return 1
}
# Waits up to $1 s for a window that `xsearch ${@:2}` finds; its id in FOUND.
wait_window() {
  local limit=$1
  shift
  FOUND=
  for ((i = 0; i < limit * 10; i++)); do
    FOUND=$(xsearch "$@" | head -n1)
    [[ -n $FOUND ]] && return 0
    sleep 0.1
  done
  return 1
}
# The main window when shown. The corner notice carries the same title; it is 168 pixels high.
main_window() {
  local w h
  for w in $(xsearch --all --onlyvisible --name '^Corvane$'); do
    h=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null | sed -n 's/^HEIGHT=//p')
    [[ ${h:-0} -gt 300 ]] && { echo "$w"; return 0; }
  done
  return 0
}
main_hidden() { [[ -z $(main_window) ]]; }
main_shown() { [[ -n $(main_window) ]]; }
active_is() { [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]]; }
activate() { xdotool windowactivate --sync "$1" >/dev/null 2>&1; wait_cmd 5 active_is "$1"; }
# Presses the auto-type chord until the program's shortcut trace shows that it came, at most three
# times: on a loaded machine a synthetic key press now and then never reaches the grab. Each press
# waits 5 s for its trace, so a slow one is never pressed twice.
chord() {
  local seen try
  seen=$(grep -c '^corvane-shell: shortcut: Ctrl+Alt+A$' "$LOG")
  for try in 1 2 3; do
    xdotool key --clearmodifiers ctrl+alt+a
    wait_cmd 5 bash -c '(($(grep -c "^corvane-shell: shortcut: Ctrl+Alt+A\$" "$1") > $2))' _ "$LOG" "$seen" && return 0
  done
  return 1
}

# --- The login form -------------------------------------------------------------------------------
ENTRY_TITLE='Sign in to Example'
ENTRY_RUNS=0
# Starts a new login form, waits for its window (EWIN) and makes it active.
start_entry() {
  ENTRY_RUNS=$((ENTRY_RUNS + 1))
  ENTRY_OUT=$WORK/entry.$ENTRY_RUNS
  "$ENTRY" "$ENTRY_TITLE" >"$ENTRY_OUT" 2>&1 &
  ENTRY_PID=$!
  pids+=($ENTRY_PID)
  wait_for '^ENTRY ready' 20 "$ENTRY_OUT" || { fail "the login form started"; return 1; }
  wait_window 20 --all --onlyvisible --pid "$ENTRY_PID" --name "^$ENTRY_TITLE\$" || { fail "the login form's window was found"; return 1; }
  EWIN=$FOUND
  activate "$EWIN"
}
stop_entry() { kill -TERM "$ENTRY_PID" 2>/dev/null; wait "$ENTRY_PID" 2>/dev/null; }
# The form's fields as JSON, asked for with SIGUSR1.
fields() {
  local before
  before=$(grep -c '^ENTRY fields ' "$ENTRY_OUT")
  kill -USR1 "$ENTRY_PID"
  for ((i = 0; i < 50; i++)); do
    if [[ $(grep -c '^ENTRY fields ' "$ENTRY_OUT") -gt $before ]]; then
      grep '^ENTRY fields ' "$ENTRY_OUT" | tail -n1 | sed 's/^ENTRY fields //'
      return 0
    fi
    sleep 0.1
  done
  return 1
}
user_field_is() { [[ $(fields | jq -r .user) == "$1" ]]; }
# Presses the chord with the window $1 active and waits for the page's next event.
capture() {
  local n
  n=$(event_count)
  activate "$1"
  chord
  wait_events $((n + 1)) 15 || { fail "the chord reached the page"; return 1; }
  TOKEN=$(last_event | jq -r '.token // empty')
}

finish() {
  ((${#skipped[@]})) && printf 'skipped: %s\n' "${skipped[@]}"
  if ((failures)); then
    echo "--- page log"; page | cut -c1-400 | tail -n 80
    echo "--- program log"; grep -v 'CV-E2E\|fd limit' "$LOG" | tail -n 40
    echo "$failures check(s) failed ($PHASE)"
    exit 1
  fi
  echo "all checks passed ($PHASE)"
  exit 0
}

# === Without a window manager ==========================================================================
if [[ $PHASE == nowm ]]; then
  "$BIN" --hidden >"$LOG" 2>&1 &
  RUN=$!
  pids+=($RUN)
  call hide-main e2e_hide '{"label":"main"}'
  check "the main window is hidden" wait_cmd 5 main_hidden
  chord
  check "the chord reached the page" wait_events 1 15
  check "the event is {\"error\":\"accessibility_required\"}" test "$(last_event)" = '{"error":"accessibility_required"}'
  check "the main window was shown" wait_cmd 5 main_shown
  expect_call "with the chord free, auto_type_info says active" info auto_type_info '{}' \
    'ok:{"enabled":true,"active":true,"shortcut":"Ctrl+Alt+A","requirement":"accessibility"}'
  send done done '{}'
  check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"
  kill -TERM "$RUN" 2>/dev/null
  wait "$RUN" 2>/dev/null

  # Another client holds the chord before the program starts.
  PROBE_LOG=$WORK/probe.log
  "$PROBE" 2>"$PROBE_LOG" &
  pids+=($!)
  check "the other client registered the auto-type chord" wait_for 'PROBE hotkeys .*autotype=1' 30 "$PROBE_LOG"
  LOG=$WORK/fixture-2.log
  CALLS=0
  "$BIN" --hidden >"$LOG" 2>&1 &
  RUN=$!
  pids+=($RUN)
  expect_call "with the chord taken, auto_type_info says inactive" info auto_type_info '{}' \
    'ok:{"enabled":true,"active":false,"shortcut":"Ctrl+Alt+A","requirement":"accessibility"}'
  send done done '{}'
  check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"
  kill -TERM "$RUN" 2>/dev/null
  wait "$RUN" 2>/dev/null
  finish
fi

# === On a desktop with a window manager ================================================================
# The tab-script tool is looked for when the program starts: a fake one that answers the front tab's
# address from a file the test writes.
SCRIPTS=$WORK/scripts.log
cat >"$WORK/tools/osascript" <<FAKE
#!/bin/sh
s=\$(cat)
printf '%s\n' "\$s" >>"$SCRIPTS"
case "\$s" in
'tell application id "Chromium" to get URL of active tab of front window')
  [ -f "$WORK/tab/url" ] && exec cat "$WORK/tab/url"; exit 1;;
esac
exit 1
FAKE
chmod 755 "$WORK/tools/osascript"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
"$BIN" --hidden >"$LOG" 2>&1 &
RUN=$!
pids+=($RUN)
call hide-main-first e2e_hide '{"label":"main"}'
check "the main window is hidden" wait_cmd 5 main_hidden
start_entry

# --- 1. The chord over the login form ------------------------------------------------------------------
capture "$EWIN"
EVENT=$(last_event)
check "the event's keys are token, title, app (no site)" test "$(jq -c keys_unsorted <<<"$EVENT")" = '["token","title","app"]'
check "the token is 24 lowercase hex digits" grep -Eqx '[0-9a-f]{24}' <<<"$TOKEN"
check "the title is the form's window title" test "$(jq -r .title <<<"$EVENT")" = "$ENTRY_TITLE"
check "the app is its executable's name" test "$(jq -r .app <<<"$EVENT")" = "$(basename "$ENTRY")"
check "the main window was not raised" main_hidden
check "the form is still active" active_is "$EWIN"
expect_call "auto_type_info" info auto_type_info '{}' \
  'ok:{"enabled":true,"active":true,"shortcut":"Ctrl+Alt+A","requirement":"accessibility"}'

# --- 2. Bad step lists: refused, the target stays takeable ---------------------------------------------
steps41=$(printf '{"type":"key","key":"tab"},%.0s' {1..41})
steps41="[${steps41%,}]"
while IFS='|' read -r name steps; do
  expect_call "refused: $name" "bad-$name" auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":$steps}" \
    'error:invalid_sequence'
done <<EOF
41-steps|$steps41
line-feed|[{"type":"text","value":"a\nb"}]
key-Tab|[{"type":"key","key":"Tab"}]
delay-5001|[{"type":"delay","ms":5001}]
EOF
call bad-type auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"click\"}]}"
unknown=$ANSWER
check "an unknown step type is refused by the command layer" \
  bash -c '[[ $1 == error:* && $1 != error:invalid_sequence && $1 != error:expired ]]' _ "$unknown"
echo "    (its answer: $unknown)"
check "nothing was typed by the refused calls" user_field_is ''

# --- 3. Typing: quick access ends hidden, the password never on a command line, the clipboard -----------
xdotool key --clearmodifiers ctrl+shift+space
check "quick access showed the main window" wait_cmd 10 main_shown
expect_call "the program copies a secret" copy clipboard_copy '{"text":"copied-secret-1","clearSeconds":60}' 'ok:null'
check "the clipboard holds it" clip_is 'copied-secret-1'
SECRET='p"a\ss €'
printf '%s' "$SECRET" >"$WORK/secret"
# Every /proc/*/cmdline, again and again until the stop file appears: how many passes, how many hits.
"$PY" -c '
import glob, os, sys
secret = open(sys.argv[1], "rb").read()
passes = hits = 0
while not os.path.exists(sys.argv[2]):
    for p in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            data = open(p, "rb").read()
        except OSError:
            continue
        if secret in data or b"ss \xe2\x82\xac" in data:
            hits += 1
    passes += 1
print(passes, hits)
' "$WORK/secret" "$WORK/scan-stop" >"$WORK/scan.out" 2>&1 &
SCANNER=$!
pids+=($SCANNER)
reported=$(grep -c '^ENTRY fields ' "$ENTRY_OUT")
STEPS='[{"type":"text","value":"user"},{"type":"key","key":"tab"},{"type":"text","value":"p\"a\\ss €"},{"type":"key","key":"enter"}]'
expect_call "the four steps were typed" perform auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":$STEPS}" 'ok:null' 60
touch "$WORK/scan-stop"
wait "$SCANNER"
read -r passes hits <"$WORK/scan.out"
check "the /proc/*/cmdline scan ran during the typing ($passes passes)" test "${passes:-0}" -gt 0
check "no command line held the password ($hits hits)" test "${hits:-1}" -eq 0
check "Return in the password field: the form reports both fields" \
  wait_cmd 10 bash -c '[[ $(grep -c "^ENTRY fields " "$1") -gt $2 ]]' _ "$ENTRY_OUT" "$reported"
FIELDS=$(grep '^ENTRY fields ' "$ENTRY_OUT" | sed -n "$((reported + 1))s/^ENTRY fields //p")
json_check "user is exactly \"user\", the password exactly $SECRET" "$FIELDS" \
  'v == {"user": "user", "password": open(args[0], encoding="utf-8").read()}' "$WORK/secret"
check "quick access ended with the main window hidden" wait_cmd 5 main_hidden
check "the program's secret was taken off the clipboard" wait_cmd 5 bash -c '! [[ $(timeout 5 xclip -selection clipboard -o 2>/dev/null) == copied-secret-1 ]]'
expect_call "the used token" used auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"text\",\"value\":\"x\"}]}" \
  'error:expired'

# A text the user copied stays on the clipboard.
capture "$EWIN"
check "the user copies a text" user_copy 'copied by the user'
expect_call "one more text was typed" perform-2 auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"text\",\"value\":\"x\"}]}" 'ok:null' 30
check "the user's text is still on the clipboard" clip_is 'copied by the user'
kill "$USER_PID" 2>/dev/null
stop_entry

# --- 4. Another window takes the front during a pause: target_changed ------------------------------------
start_entry
xmessage -name other -title other "another program" >/dev/null 2>&1 &
OTHER_PID=$!
pids+=($OTHER_PID)
wait_window 20 --all --onlyvisible --name "^other$" || fail "the other program's window was found"
OTHER=$FOUND
capture "$EWIN"
send pause auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"text\",\"value\":\"a\"},{\"type\":\"delay\",\"ms\":2000},{\"type\":\"text\",\"value\":\"b\"}]}"
check "the text before the pause arrived" wait_cmd 10 user_field_is a
activate "$OTHER"
check "the run stopped: target_changed" test "$(answer_of pause 10)" = 'error:target_changed'
check "nothing after the pause was typed" user_field_is a

# --- 5. The chord over the program's own window does nothing ---------------------------------------------
xdotool key --clearmodifiers ctrl+shift+space
check "quick access showed the main window" wait_cmd 10 main_shown
# Quick access puts the main window in front; more than one window may carry its title while it
# opens, so the active window is checked by its title.
main_in_front() { [[ $(xdotool getactivewindow getwindowname 2>/dev/null) == Corvane ]]; }
check "the main window is active" wait_cmd 5 main_in_front
before=$(event_count)
# The chord reached the program (its trace) and its capture had a second to run, with the main
# window still in front, before the form comes to the front: a capture still waiting then would see
# the form. The next chord, over the form, must bring the page exactly one event, the form's.
check "the chord over the main window reached the program" chord
sleep 1
# The chord's key grab takes the keyboard for a moment: that is no loss of focus, which would end
# quick access.
check "the main window is still active" main_in_front
check "the chord over the main window raised no event" test "$(event_count)" -eq "$before"
capture "$EWIN"
check "only the chord over the form raised an event" test "$(event_count)" -eq $((before + 1))
check "and it names the form" test "$(jq -r .title <<<"$(last_event)")" = "$ENTRY_TITLE"
stop_entry
call hide-main-again e2e_hide '{"label":"main"}'
check "the main window is hidden again" wait_cmd 5 main_hidden

# --- 6. Chromium in front ----------------------------------------------------------------------------
CHROMIUM=$(command -v chromium || true)
if [[ -z $CHROMIUM ]]; then
  skipped+=("the Chromium checks (site, site_changed, blocked_browser): no chromium here")
else
  tab() { printf '%s' "$1" >"$WORK/tab/url"; }
  # A field with the focus; what is typed into it becomes the window's title.
  cat >"$WORK/form.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>cv form</title></head>
<body><input id="f" autofocus style="position:fixed;inset:0;width:100%;height:100%;font-size:40px"
 oninput="document.title = 'typed:' + this.value"></body></html>
HTML
  "$CHROMIUM" --no-sandbox --disable-gpu --no-first-run --password-store=basic --user-data-dir="$WORK/chromium" \
    "file://$WORK/form.html" >"$WORK/chromium.out" 2>&1 &
  pids+=($!)
  check "Chromium's window was found" wait_window 60 --all --onlyvisible --name '^cv form'
  CWIN=$FOUND
  chromium_title() { xdotool getwindowname "$CWIN" 2>/dev/null; }
  check "Chromium shows the form" wait_cmd 30 bash -c "[[ \$(xdotool getwindowname '$CWIN' 2>/dev/null) == 'cv form'* ]]"
  # The field fills the page: a click in the middle of the window gives it the focus.
  activate "$CWIN"
  eval "$(xdotool getwindowgeometry --shell "$CWIN" 2>/dev/null)"
  xdotool mousemove --window "$CWIN" $((WIDTH / 2)) $((HEIGHT / 2)) click 1
  tab https://shop.a.b/
  capture "$CWIN"
  EVENT=$(last_event)
  check "the target names Chromium's window, the site is shop.a.b" \
    test "$(jq -c '[.title, .app, .site]' <<<"$EVENT")" = "[\"$(chromium_title)\",\"chromium\",\"shop.a.b\"]"
  check "and the keys are token, title, app, site" test "$(jq -c keys_unsorted <<<"$EVENT")" = '["token","title","app","site"]'
  tab https://other.c.d/
  expect_call "another host in the tab" site-moved auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"text\",\"value\":\"no\"}]}" \
    'error:site_changed' 30
  check "nothing was typed into the page" test "$(chromium_title)" = "$(jq -r .title <<<"$EVENT")"
  # The same with the host unchanged types: the check above could have seen a typed text.
  tab https://shop.a.b/
  capture "$CWIN"
  expect_call "the same host" site-same auto_type_perform "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"text\",\"value\":\"ok\"}]}" 'ok:null' 30
  check "the text reached the page" wait_cmd 10 bash -c "[[ \$(xdotool getwindowname '$CWIN' 2>/dev/null) == typed:ok* ]]"
  call exclude desktop_settings_patch '{"patch":{"autoTypeBlockBrowsers":true}}'
  check "browsers are excluded (autoTypeBlockBrowsers on)" bash -c '[[ $1 == ok:* ]]' _ "$ANSWER"
  capture "$CWIN"
  expect_call "a browser target while browsers are excluded" blocked auto_type_perform \
    "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"text\",\"value\":\"no\"}]}" 'error:blocked_browser'
  expect_call "the refused browser target was used up" blocked-again auto_type_perform \
    "{\"token\":\"$TOKEN\",\"steps\":[{\"type\":\"text\",\"value\":\"no\"}]}" 'error:expired'
  check "nothing more was typed into the page" wait_cmd 1 bash -c "[[ \$(xdotool getwindowname '$CWIN' 2>/dev/null) == typed:ok\ * ]]"
fi


# --- 7. The sign-in notice: Fill and Save close it and refuse; the alert window is refused -------------
# The notice closes before an answer could reach its page: its answers show in the program's trace
# ("answer <command> error:<code>"), with the lack of any effect (no auto-type target, no quick access,
# no save event); the alert window, which stays, gets its answers.
# Waits up to 10 s until the program's log holds the fixed text $1 more than $2 times.
wait_more() { wait_cmd 10 bash -c '[[ $(grep -Fc -- "$1" "$2") -gt $3 ]]' _ "$1" "$LOG" "$2"; }
SIGNIN='{"title":"Sign in to Example?","detail":"A sign-in field","site":"","action":"signin"}'
TOASTS=0
# Shows the sign-in notice and checks that it offers Fill and Save.
signin_toast() {
  TOASTS=$((TOASTS + 1))
  PROBES=0
  call "toast-$TOASTS" e2e_alert "{\"kind\":\"toast\",\"alert\":$SIGNIN}"
  check "notice $TOASTS offers Fill and Save" wait_cmd 15 offers_fill_and_save
}
# Whether the corner notice shows both buttons. A notice a watcher raised meanwhile may still be
# open: the alert is then shown in it rather than in a new window.
offers_fill_and_save() {
  PROBES=$((PROBES + 1))
  local name="buttons-$TOASTS-$PROBES"
  call "toast-eval-$TOASTS-$PROBES" e2e_eval "{\"label\":\"toast\",\"script\":\"console.log('CV-E2E $name=' + JSON.stringify(['fill', 'save'].map((b) => document.getElementById(b).hidden)))\"}"
  [[ $ANSWER == ok:true && $(answer_of "$name" 3) == '[false,false]' ]]
}
# Presses the notice's button $1 ("fill" or "save") and checks that the notice closed.
press_button() {
  local closed
  closed=$(count_in_log 'window destroyed: toast')
  call "press-$TOASTS" e2e_eval "{\"label\":\"toast\",\"script\":\"document.getElementById('$1').click()\"}"
  check "$1 on notice $TOASTS closed it" wait_more 'window destroyed: toast' "$closed"
}
# Calls the command $2 from the window $1 and reports its answer as $3.
call_from() {
  call "from-$3" e2e_eval "{\"label\":\"$1\",\"script\":\"window.__CV_INVOKE__('$2').then((v) => console.log('CV-E2E $3=ok:' + JSON.stringify(v)), (e) => console.log('CV-E2E $3=error:' + e.message))\"}"
}
# Presses the button $1 of a new notice and checks that the program answered $2 "error:$3".
press_answers() {
  local line="answer $2 error:$3" before
  before=$(count_in_log "$line")
  signin_toast
  press_button "$1"
  check "$1 answered $2 error:$3" wait_more "$line" "$before"
}
events_before=$(event_count)
press_answers fill signin_fill expired

call type-off desktop_settings_patch '{"patch":{"autoType":false}}'
check "auto-type switched off" bash -c '[[ $1 == ok:* ]]' _ "$ANSWER"
press_answers fill signin_fill disabled
call type-on desktop_settings_patch '{"patch":{"autoType":true}}'
check "auto-type switched on" bash -c '[[ $1 == ok:* ]]' _ "$ANSWER"

press_answers save signin_save expired
check "no fill raised an auto-type event" test "$(event_count)" -eq "$events_before"
check "no save raised corvane:signin-save" bash -c '! grep -Fq "CV-E2E signin-save=" "$1"' _ "$LOG"
check "the main window stayed hidden (no quick access)" main_hidden

shown=$(count_in_log 'window created: alert')
call alert e2e_alert "{\"kind\":\"alert\",\"alert\":$SIGNIN}"
check "the alert window opened" wait_more 'window created: alert' "$shown"
call_from alert signin_fill alert-fill
call_from alert signin_save alert-save
check "signin_fill from the alert window: invalid" test "$(answer_of alert-fill 10)" = 'error:invalid'
check "signin_save from the alert window: invalid" test "$(answer_of alert-save 10)" = 'error:invalid'
call alert-still e2e_eval '{"label":"alert","script":"1"}'
check "the alert window stays open" test "$ANSWER" = 'ok:true'

send done done '{}'
check "the page ran to its end" wait_for 'CV-E2E done=1' 10 "$LOG"
kill -TERM "$RUN" 2>/dev/null
wait "$RUN" 2>/dev/null
finish
