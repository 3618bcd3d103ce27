#!/usr/bin/env bash
# Builds the bridge and runs the whole test suite under ThreadSanitizer and
# under AddressSanitizer with UndefinedBehaviorSanitizer (g++), each in its
# own build folder, through scripts/test.sh and so inside a private network
# namespace. The first report of any sanitizer fails the test it came from.
#
#   scripts/test-sanitizers.sh [thread|address]...   default: both
#
# Build folders: build-tsan/ and build-asan/ (TSAN_BUILD_DIR, ASAN_BUILD_DIR).
# Suppressions live in tests/sanitizers/, each with the reason it exists.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
supp=$root/tests/sanitizers
kinds=${*:-thread address}

# Reports name files and lines; symbolizer and frame pointers do the rest.
common="halt_on_error=1:print_stacktrace=1"

status=0
for kind in $kinds; do
  case "$kind" in
    thread)
      build=${TSAN_BUILD_DIR:-$root/build-tsan}
      # ASLR off: the TSan runtime needs its fixed memory layout, which
      # kernels with a high mmap randomisation break.
      run=(setarch "$(uname -m)" -R)
      export TSAN_OPTIONS="$common:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
      ;;
    address)
      build=${ASAN_BUILD_DIR:-$root/build-asan}
      run=()
      export ASAN_OPTIONS="$common:exitcode=67:detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
      export LSAN_OPTIONS="exitcode=68:suppressions=$supp/lsan.supp"
      export UBSAN_OPTIONS="$common:exitcode=69"
      ;;
    *)
      echo "usage: $0 [thread|address]..." >&2
      exit 2
      ;;
  esac
  echo "== test suite under the $kind sanitizer ($build)"
  start=$(date +%s)
  if ! BUILD_DIR="$build" BUILD_TYPE=Debug CMAKE_ARGS="-DBRIDGE_SANITIZE=$kind ${CMAKE_ARGS:-}" \
      "${run[@]}" "$root/scripts/test.sh"; then
    status=1
    echo "== $kind sanitizer: FAILED" >&2
  fi
  echo "== $kind sanitizer: $(( $(date +%s) - start )) s"
  unset TSAN_OPTIONS ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
done
exit $status
