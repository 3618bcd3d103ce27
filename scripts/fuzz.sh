#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (ASan + UBSan) and runs
# each one for a bounded time, starting from the seeds in fuzz/corpus/.
#
#   scripts/fuzz.sh [seconds]       each target for that long (default 60)
#
# A longer run, e.g. one hour per target, keeping what it finds:
#   scripts/fuzz.sh 3600
# One target only:  FUZZ_TARGETS=fuzz_lima scripts/fuzz.sh 600
# Inputs the fuzzer adds are kept in $BUILD_DIR/corpus/<target>/ (default
# build-fuzz/) and reused by the next run; fuzz/corpus/ is only read. A
# crash, sanitizer report or broken invariant fails the script and leaves
# its input in $BUILD_DIR/artifacts/; replay it with
#   build-fuzz/fuzz/<target> build-fuzz/artifacts/<file>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${BUILD_DIR:-$root/build-fuzz}
targets=${FUZZ_TARGETS:-"fuzz_robotframes fuzz_lima fuzz_valuerecords fuzz_pcapng fuzz_replay"}
case "$seconds" in ''|*[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac

BRIDGE_EXTRA_PACKAGES="clang libclang-rt-14-dev ${BRIDGE_EXTRA_PACKAGES:-}" "$root/scripts/setup.sh" build
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBRIDGE_FUZZ=ON \
  -DBRIDGE_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$build/artifacts"
status=0
for target in $targets; do
  mkdir -p "$build/corpus/$target"
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$build/corpus/$target" "$root/fuzz/corpus/$target" 2>"$build/$target.log"; then
    status=1
    echo "$target FAILED; its log: $build/$target.log" >&2
    grep -E 'ERROR|runtime error|invariant broken|SUMMARY|Test unit written' "$build/$target.log" >&2 || true
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)|^Done' "$build/$target.log" || true
  fi
done
exit $status
