#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the whole suite in the default build,
# then all of it again under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of the
# servers, the runtime, the services, scans and remote sessions under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset asan
cmake --build --preset asan -j "$jobs"
# The preset sends every AddressSanitizer and LeakSanitizer report, from any process a test starts,
# to build/asan/sanitizer.*: a run passes only if there is none, whatever the test that started the
# process made of its end. UndefinedBehaviorSanitizer stops a process at its first report.
rm -f build/asan/sanitizer.*
status=0
ctest --preset asan -j "$jobs" || status=$?
if compgen -G 'build/asan/sanitizer.*' >/dev/null; then
  echo "sanitizer reports:" >&2
  cat build/asan/sanitizer.* >&2
  status=1
fi
((status == 0)) || exit "$status"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target corvane_tests
ctest --preset tsan -j "$jobs"
