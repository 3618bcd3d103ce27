#!/usr/bin/env bash
# Builds the bridge and runs the whole test suite inside a private network
# namespace, where loopback is the only interface and no other host can be
# reached.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/setup.sh" test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"

tests="cd '$build' && ctest --output-on-failure -j2 --timeout 600 ${CTEST_ARGS:-}"
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "ip link set lo up && $tests"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c "ip link set lo up && $tests"
else
  echo "warning: no private network namespace here; tests that need the built-in sensor address are skipped" >&2
  exec sh -c "$tests"
fi
