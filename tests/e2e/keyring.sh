# Sourced by the end-to-end scripts that need a desktop keyring: starts a throwaway gnome-keyring,
# unlocked, in the script's private session bus; locks it and answers its unlock prompt.
KEYRING_PASSWORD=throwaway-password

start_keyring() {
  printf '%s' "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  # Wait until the daemon owns its bus name, so that no second daemon is activated on demand.
  for _ in $(seq 50); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && return 0
    sleep 0.1
  done
  return 1
}

# Locks the keyring's default collection, as a session does when the screen locks; its items stay
# listed but their secrets need the keyring's password (asked through the keyring's own prompt).
lock_keyring() {
  local collection
  collection=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default | sed -E "s/^\(objectpath '([^']+)',\)$/\1/")
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "[objectpath '$collection']" >/dev/null
}

# The keyring's unlock prompt, once it shows (up to $1 seconds); prints its window.
wait_unlock_prompt() {
  local w
  for ((i = 0; i < ${1:-10} * 10; i++)); do
    w=$(xdotool search --all --onlyvisible --class gcr-prompter 2>/dev/null | head -n1)
    [[ -n $w ]] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

# Answers the unlock prompt $1 with the keyring's password, or dismisses it (Escape) when $2 is "dismiss".
answer_unlock_prompt() {
  xdotool windowactivate --sync "$1" 2>/dev/null
  if [[ ${2:-} == dismiss ]]; then
    xdotool key --clearmodifiers Escape
  else
    xdotool type --clearmodifiers --delay 20 "$KEYRING_PASSWORD"
    xdotool key --clearmodifiers Return
  fi
}
