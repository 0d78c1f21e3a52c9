#!/usr/bin/env bash
# Every file and folder the desktop program creates under a fresh HOME is private to the user (700 or
# 600), the web engine's storage and caches among them, and folders that an earlier version left open
# to others are closed at the next start.
set -uo pipefail
SESSION_NAME=modes
source "$(dirname "$0")/console_session.sh"
session_enter "$@"

# Folders an earlier version left open to others (their parents as the program would make them).
(umask 077 && mkdir -p "$DATA" "$XDG_DATA_HOME/corvane" "$XDG_CACHE_HOME/corvane")
chmod 0755 "$DATA" "$XDG_DATA_HOME/corvane" "$XDG_CACHE_HOME/corvane"

# Whatever changes under HOME from here on is the program's (or its web engine's), but for what the
# session's other programs write (below).
touch "$WORK/stamp"
sleep 0.05
start_corvane
# The first start switches autostart on (its entries). A value saved to the test vault (session.json);
# from the settings (settings.json): the Command-line tool and the SSH agent (both sockets) and the
# browser link (the host manifests and the link's connection file).
keys alt+r
type_text cv://Work/DB/password
keys Tab
type_text 'a value'
keys Return
check "the page saved the test vault" wait_out "cv-console: saved cv://Work/DB/password" 10
# From the key name (Alt+K), Tab passes the key text and the key form's two buttons; then come the
# Command-line tool, the SSH agent, lockOnBlur, lockOnHide, hotkeyEnabled, clipboardSeconds,
# autoStart, offlineAccess and browserIntegration. Each switch is used on its own, once the page
# has drawn the form again.
switch_on() {  # switch_on <Tabs from the key name> <setting>
  keys alt+k $(printf 'Tab %.0s' $(seq "$1")) space
  check "the page switched $2 on" wait_out "cv-console: $2: true" 10
}
switch_on 4 commandLine
switch_on 5 sshAgent
switch_on 12 browserIntegration
check "the command-line socket exists" test -S "$HOME/.corvane/cli.sock"
check "the agent socket exists" test -S "$HOME/.corvane/ssh-agent.sock"
sleep 2  # the web engine writes its storage as the page runs
stop_corvane

# Every entry under HOME made or changed from the start to the program's end (its status change
# time is later than the stamp: a new entry, a write, a change of mode; an entry whose time was set
# back is still seen), wherever the program, its web engine or the libraries they load put it
# (mesa's shader cache among them). Left out, each made by a program of the test's session that a
# desktop runs before and without this one, with modes that are not ours to set:
# - HOME itself: the test made it, with the test's own umask;
# - $XDG_CACHE_HOME/openbox: the window manager's log, which it writes as windows come (0644);
# - $XDG_DATA_HOME/keyrings: the keyring daemon's, which stores the secure store's key there.
listing() {
  find "$HOME" -mindepth 1 \( -path "$XDG_CACHE_HOME/openbox" -o -path "$XDG_DATA_HOME/keyrings" \) -prune \
    -o -cnewer "$WORK/stamp" -printf '%m %y %p\n' 2>/dev/null
}
LIST=$(listing)
check "the program wrote under HOME ($(wc -l <<<"$LIST") entries)" test "$(wc -l <<<"$LIST")" -ge 8
check "the listing holds the program's own places" bash -c \
  'for p in "$@"; do grep -qF " $p" <<<"$0" || exit 1; done' "$LIST" "$HOME/.corvane" "$DATA/session.json" \
  "$XDG_DATA_HOME/corvane" "$XDG_CACHE_HOME/corvane" "$XDG_CONFIG_HOME/autostart/com.tarnwick.corvane.desktop"
OPEN=$(awk '!(($2 == "d" && $1 == "700") || ($2 != "d" && $1 == "600"))' <<<"$LIST")
check "every folder is 700, every file and socket 600" test -z "$OPEN"
[[ -z "$OPEN" ]] || echo "$OPEN"
check "autostart wrote its entry" test -f "$XDG_CONFIG_HOME/autostart/com.tarnwick.corvane.desktop"
check "the data folder left open is closed" test "$(stat -c %a "$DATA")" = 700
check "the web engine's storage folder left open is closed" test "$(stat -c %a "$XDG_DATA_HOME/corvane")" = 700

echo "$failures failure(s)"
((failures == 0))
