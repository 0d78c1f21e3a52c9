# Sourced by the end-to-end scripts that need a desktop keyring: starts a throwaway gnome-keyring,
# unlocked, in the script's private session bus.
start_keyring() {
  printf 'throwaway-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  # Wait until the daemon owns its bus name, so that no second daemon is activated on demand.
  for _ in $(seq 50); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && return 0
    sleep 0.1
  done
  return 1
}
