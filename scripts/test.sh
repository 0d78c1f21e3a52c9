#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the whole suite in the default build,
# then all of it again under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of the
# servers, the runtime, the services, scans and remote sessions under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

# Each sanitizer build runs beside the tests of the stage before it, at the lowest priority (and in
# the disk's idle class), so it takes only the processors those tests leave idle: most of them,
# since the end-to-end tests spend their time waiting on the programs they drive. Its output is
# shown once it has ended.
builder=
stop_builder() { [[ -z $builder ]] || kill -- "-$builder" 2>/dev/null || true; }
trap stop_builder EXIT
build_beside() {
  setsid nice -n 19 ionice -c 3 cmake --build --preset "$@" -j "$jobs" >"build/$1-build.log" 2>&1 &
  builder=$!
}
await_build() {
  local status=0
  wait "$builder" || status=$?
  builder=
  cat "build/$1-build.log"
  return "$status"
}

cmake --preset default
cmake --build --preset default -j "$jobs"
cmake --preset asan
build_beside asan
ctest --preset default -j "$jobs"
await_build asan

cmake --preset tsan
build_beside tsan --target corvane_tests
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
await_build tsan

ctest --preset tsan -j "$jobs"
