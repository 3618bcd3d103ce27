#!/usr/bin/env bash
# Chaos soak: the real bridge (an optimised build) between ombrix-sim at 1,000
# records/s, a robot cycling every 4 ms and, where the bridge has a plant
# feed, a mosquitto broker, all on loopback in a private network namespace,
# while faults drawn from a seed pile up. Every violation of the bridge's
# promises is printed with its time, the faults active and the evidence.
#   chaos.sh [minutes] [seed]     default 5 minutes, a random seed
# The seed is printed first: the same seed repeats the same schedule.
# Report: build/chaos-report.md, the link history beside it. Exit status
# non-zero on any violation.
# Environment: CHAOS_BUILD_DIR (default build-chaos, made as a release build;
# a folder that is already configured, e.g. build, is reused), CHAOS_REPORT (another
# report path), CHAOS_ARGS (passed to the driver, e.g. "--disable
# stranger-flood" or "--enable watchdog-stop").
set -euo pipefail

minutes=${1:-5}
seed=${2:-}
case "$minutes" in
  ''|*[!0-9]*|0) echo "usage: $0 [minutes] [seed]   (minutes: a whole number above 0)" >&2; exit 2 ;;
esac
if [ -z "$seed" ]; then
  seed=$(( $(od -An -N4 -tu4 /dev/urandom | tr -d ' ') % 2147483647 ))
fi
case "$seed" in
  *[!0-9]*) echo "seed must be a whole number" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${CHAOS_BUILD_DIR:-$root/build-chaos}
case "$build" in /*) ;; *) build=$root/$build ;; esac
report=${CHAOS_REPORT:-$root/build/chaos-report.md}

if [ -z "${CHAOS_IN_NAMESPACE:-}" ]; then
  echo "chaos: seed $seed ($minutes min); repeat with: scripts/chaos.sh $minutes $seed"
  "$root/scripts/setup.sh" test
  if [ -f "$build/CMakeCache.txt" ]; then
    # A build folder that exists keeps its type and compiler: CI soaks the
    # optimised build its suite has just passed, adding only the driver.
    cmake -S "$root" -B "$build" -DBRIDGE_CHAOS=ON -DBRIDGE_BUILD_TESTS=ON >/dev/null
  else
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIDGE_CHAOS=ON "${launcher[@]}" >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" --target chaos ombrixYaskawaInterface ombrix-sim >/dev/null
  mkdir -p "$root/build"
  export CHAOS_IN_NAMESPACE=1 CHAOS_BUILD_DIR=$build
  # Hard stop: the driver ends itself at minutes + 2; this is the backstop.
  limit=$(( minutes * 60 + 180 ))
  if unshare -n true 2>/dev/null; then
    exec timeout -k 10 "$limit" unshare -n "$0" "$minutes" "$seed"
  fi
  exec timeout -k 10 "$limit" unshare -rn "$0" "$minutes" "$seed"
fi
ip link set lo up

broker=()
if command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; then
  mosq=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  if command -v mosquitto_sub >/dev/null; then
    broker=(--mosquitto "$mosq" --mosquitto-sub "$(command -v mosquitto_sub)")
  fi
fi
# shellcheck disable=SC2086
exec "$build/bin/chaos" --minutes "$minutes" --seed "$seed" \
  --bridge "$build/bin/ombrixYaskawaInterface" --sim "$build/bin/ombrix-sim" \
  --report "$report" "${broker[@]}" ${CHAOS_ARGS:-}
