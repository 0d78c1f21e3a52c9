#!/usr/bin/env bash
# Installs what is needed, builds, and starts the desktop program (arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)" --target corvane cvn
exec build/default/corvane "$@"
