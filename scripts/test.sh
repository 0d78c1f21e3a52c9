#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the whole suite in the default build,
# then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of
# the servers and the runtime under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset asan
cmake --build --preset asan -j "$jobs" --target corvane_tests
ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target corvane_tests
ctest --preset tsan -j "$jobs"
