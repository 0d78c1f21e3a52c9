#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Corvane needs.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  nlohmann-json3-dev libpcre2-dev libssl-dev libasio-dev libbrotli-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libayatana-appindicator3-dev libx11-dev libxfixes-dev libxtst-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nodejs time ripgrep
  # programs the desktop program and the end-to-end tests start
  procps lsof xdg-utils xvfb xauth openbox trayer x11-utils xdotool xclip jq dbus dbus-x11
  gnome-keyring libsecret-tools openssh-client openssh-server curl openssl brotli python3 python3-cryptography imagemagick
  chromium
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
