#!/usr/bin/env bash
# Soak run: the bridge for a whole stretch between ombrix-sim streaming 1,000
# value records per second and robot-cli polling joint data 100 times per
# second, inside a private network namespace (loopback only). Reports the
# bridge's resident memory, descriptors and threads over the run, the robot
# side's round-trip summary and how the bridge shut down.
#   soak.sh [minutes]        default 10
# Environment: BUILD_DIR (default build), SOAK_DEBUG_LOG=1 to run with the
# debug log on, SOAK_KEEP=1 to keep the demo folder with all output.
set -euo pipefail

minutes=${1:-10}
case "$minutes" in
  ''|*[!0-9]*|0) echo "usage: $0 [minutes]   (a whole number above 0)" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
case "$build" in /*) ;; *) build=$root/$build ;; esac

# Everything runs in a network namespace of its own: port 5020 and the
# sensor ports collide with nothing, and no other host can be reached.
if [ -z "${SOAK_IN_NAMESPACE:-}" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" --target ombrixYaskawaInterface ombrix-sim robot-cli >/dev/null
  export SOAK_IN_NAMESPACE=1 BUILD_DIR=$build
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$@"
  fi
  exec unshare -rn "$0" "$@"
fi
ip link set lo up

bin=$build/bin
demo=$(mktemp -d /tmp/bridge-soak.XXXXXX)
sim_pid='' bridge_pid='' watch_pid=''
cleanup() {
  for pid in $watch_pid $bridge_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -n "${SOAK_KEEP:-}" ]; then echo "output kept in $demo"; else rm -rf "$demo"; fi
}
trap cleanup EXIT

# The bridge keeps config.txt and DebugLog.txt beside its executable.
cp "$bin/ombrixYaskawaInterface" "$demo/"
printf 'ScannerIP=127.0.0.1\nProjectID=1\nDebugLog=%s\n' "${SOAK_DEBUG_LOG:-0}" >"$demo/config.txt"

"$bin/ombrix-sim" --address 127.0.0.1 --rate 1000 >"$demo/sim.out" 2>&1 &
sim_pid=$!
(cd "$demo" && QT_QPA_PLATFORM=offscreen exec ./ombrixYaskawaInterface) >"$demo/bridge.out" 2>&1 &
bridge_pid=$!

cli() { "$bin/robot-cli" --timeout-ms 2000 "$@"; }

# Ready: status reply 82 00 08 40 (sensor link up, laser off).
ready=''
for _ in $(seq 1 100); do
  if cli status 2>/dev/null | grep -qi '82 00 08 40'; then ready=1; break; fi
  sleep 0.3
done
[ -n "$ready" ] || { echo "the bridge did not become ready" >&2; cat "$demo/bridge.out" >&2; exit 1; }
cli laser-on >/dev/null

sample() {
  local label=$1 rss fds threads
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$bridge_pid/status")
  fds=$(ls "/proc/$bridge_pid/fd" | wc -l)
  threads=$(ls "/proc/$bridge_pid/task" | wc -l)
  printf '%-10s %10s %6s %8s\n' "$label" "$rss" "$fds" "$threads"
}

seconds=$((minutes * 60))
echo "soak: $minutes min, ombrix-sim 1000 records/s, robot-cli watch 100 requests/s (pid $bridge_pid)"
echo "(idle: streaming, no robot connected; the robot's connection adds one descriptor)"
printf '%-10s %10s %6s %8s\n' elapsed 'VmRSS kB' fds threads
sample idle
cli watch --rate 100 --seconds "$seconds" >"$demo/watch.out" 2>&1 &
watch_pid=$!
sleep 1
sample 1s
step=$((seconds / 10))
for i in $(seq 1 9); do
  sleep "$step"
  kill -0 "$watch_pid" 2>/dev/null || break
  sample "$((i * step + 1))s"
done
watch_status=0
wait "$watch_pid" || watch_status=$?
watch_pid=''
sample 'idle again'

echo
echo "robot-cli watch (exit status $watch_status):"
head -1 "$demo/watch.out"
tail -n 3 "$demo/watch.out"
echo "replies by joint data status:"
grep -o 'status [0-9]*' "$demo/watch.out" | sort | uniq -c || true
cli status | grep -i reply || true
cli laser-off >/dev/null || true

start=$(date +%s%N)
kill -TERM "$bridge_pid"
bridge_status=0
wait "$bridge_pid" || bridge_status=$?
bridge_pid=''
echo
echo "bridge: SIGTERM to end $(( ($(date +%s%N) - start) / 1000000 )) ms, exit status $bridge_status"
echo "config.txt: $(grep ScannerIP "$demo/config.txt")"
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=''
echo "ombrix-sim, last lines:"
tail -n 3 "$demo/sim.out"
