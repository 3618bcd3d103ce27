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
# One libFuzzer process per CPU: each is single-threaded, so the targets
# share the run's wall time instead of queueing (FUZZ_JOBS to change).
jobs=${FUZZ_JOBS:-$(nproc)}
fuzz_one() {
  local target=$1
  mkdir -p "$build/corpus/$target"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$build/corpus/$target" "$root/fuzz/corpus/$target" 2>"$build/$target.log"; then
    {
      echo "== $target: ${seconds}s FAILED; its log: $build/$target.log"
      grep -E 'ERROR|runtime error|invariant broken|SUMMARY|Test unit written' "$build/$target.log" || true
    } >&2
    return 1
  fi
  echo "== $target: ${seconds}s"
  grep -E '^stat::(number_of_executed_units|new_units_added)|^Done' "$build/$target.log" || true
}
status=0
running=()
for target in $targets; do
  fuzz_one "$target" >"$build/$target.summary" 2>&1 &
  running+=("$!:$target")
  if [ "${#running[@]}" -ge "$jobs" ]; then
    pid=${running[0]%%:*}; done_target=${running[0]#*:}; running=("${running[@]:1}")
    wait "$pid" || status=1
    cat "$build/$done_target.summary"
  fi
done
for entry in "${running[@]}"; do
  wait "${entry%%:*}" || status=1
  cat "$build/${entry#*:}.summary"
done
exit $status
