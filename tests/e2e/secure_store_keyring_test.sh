#!/usr/bin/env bash
# The secure store over a real desktop keyring: a throwaway gnome-keyring in a private D-Bus session
# and a throwaway home. Checks that session.json is sealed under the key the keyring holds, that a
# new store reads it back, and that a locked or missing keyring keeps the run memory-only without
# touching the file.
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export CORVANE_E2E_WORK="$work"
  HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
    dbus-run-session -- bash "$0" --inside 2> >(grep -v 'fd limit' >&2)
  exit $?
fi

work="$CORVANE_E2E_WORK"
tool="$(dirname "$CORVANE_BIN")/secure_store_tool"
data="$work/data"
file="$data/session.json"
mkdir -p "$HOME"
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect "<what>" "<got>" "<want>"
  [[ "$2" == "$3" ]] || fail "$1: got [$2], want [$3]"
}

source "$(dirname "${BASH_SOURCE[0]}")/keyring.sh"
start_keyring

# First run: the key is created in the keyring and the record sealed into session.json.
expect "first run" "$("$tool" "$data" persistent set cv-a x set sb-session 'a "b"' get cv-a)" $'true\nnull\nnull\n"x"'
[[ -f "$file" ]] || fail "no session.json"
expect "file mode" "$(stat -c %a "$file")" 600
expect "folder mode" "$(stat -c %a "$data")" 700
grep -Eq '^\{"nonce":"[A-Za-z0-9+/]{16}","ciphertext":"[A-Za-z0-9+/]+"\}$' "$file" || fail "not a sealed record: $(cat "$file")"

key=$(secret-tool lookup service com.tarnwick.corvane account session-encryption-key)
expect "key length" "${#key}" 43
plain=$(python3 - "$file" "$key" <<'PY'
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def b64(s): return base64.b64decode(s + "=" * (-len(s) % 4), validate=True)
sealed = json.load(open(sys.argv[1]))
print(AESGCM(b64(sys.argv[2])).decrypt(b64(sealed["nonce"]), b64(sealed["ciphertext"]),
                                       b"corvane/session-records/v1.0").decode())
PY
)
expect "decrypted records" "$plain" '{"cv-a":"x","sb-session":"a \"b\""}'

# A store built anew over the same files reads them back.
expect "second run" "$("$tool" "$data" get cv-a get sb-session get cv-none)" $'"x"\n"a \\"b\\""\nnull'
# Removing a record that is not there leaves the file as it is.
before=$(sha256sum "$file")
expect "remove missing" "$("$tool" "$data" remove cv-none)" null
expect "file after remove of nothing" "$(sha256sum "$file")" "$before"

# No session bus: memory-only for the run, the commands still answer, the file stays.
expect "no bus" "$(DBUS_SESSION_BUS_ADDRESS=unix:path=$work/none "$tool" "$data" persistent set cv-b y get cv-b get cv-a)" \
  $'false\nnull\n"y"\nnull'
expect "file after no bus" "$(sha256sum "$file")" "$before"

# A locked keyring that stays locked is a failure, not a missing key: no new key, the file stays.
# (Without a display nobody can answer the keyring's unlock prompt.)
lock_keyring
expect "locked" "$("$tool" "$data" persistent set cv-b y get cv-b get cv-a)" $'false\nnull\n"y"\nnull'
expect "file after locked keyring" "$(sha256sum "$file")" "$before"

echo "secure store over the keyring: ok"
