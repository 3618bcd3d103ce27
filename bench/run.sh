#!/usr/bin/env bash
# Builds the bridge and its benchmarks (Release) and runs every benchmark
# inside a private network namespace, where only loopback exists.
#   bench/run.sh [--quick] [--only PHASES]
#     --quick: short counts, for trying it out (each CPU-stress phase < 10 s)
#     --only:  a comma list of roundtrip,latency,idle,idle-watchdog,mqtt,shutdown,
#              load,recorder,disconnect
# Environment: BUILD_DIR (default build-bench), BENCH_OUT (markdown results,
# default $BUILD_DIR/bench-results.md).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
args="$*"
build=${BUILD_DIR:-$root/build-bench}
out=${BENCH_OUT:-$build/bench-results.md}
quick=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --only) only=${2:?--only needs a list}; shift ;;
    *) echo "usage: $0 [--quick] [--only PHASES]" >&2; exit 2 ;;
  esac
  shift
done

# tcpdump times the requests on the wire; stress-ng is the CPU-heavy neighbour.
BRIDGE_EXTRA_PACKAGES="libbenchmark-dev stress-ng tcpdump ${BRIDGE_EXTRA_PACKAGES:-}" "$root/scripts/setup.sh" test
# ccache, where installed, shares its objects with the other build folders.
launcher=$(command -v ccache || true)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIDGE_BENCH=ON -DBRIDGE_BUILD_TESTS=OFF \
  ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher} >/dev/null
cmake --build "$build" -j"$(nproc)" --target ombrixYaskawaInterface bench_bridge bench_disconnect bench_decoder

if [ "$quick" = 1 ]; then
  bridge_args="--requests 1000 --latency-requests 10 --idle-seconds 5 --feed-seconds 3 --shutdown-runs 2 --load-requests 1000 --disconnect-runs 2"
  decoder_args="--benchmark_min_time=0.1"
else
  bridge_args=""
  decoder_args="--benchmark_min_time=1 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true"
fi
[ -n "$only" ] && bridge_args="$bridge_args --only $only"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
qt=$(sed -n 's/^Qt5Core_DIR:PATH=//p' "$build/CMakeCache.txt")
qt_version=$(sed -n 's/^set(PACKAGE_VERSION "\{0,1\}\([0-9.]*\)"\{0,1\})/\1/p' "$qt/Qt5CoreConfigVersion.cmake" 2>/dev/null | head -1)
{
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')),"
  echo "$(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo) memory, kernel $(uname -r),"
  echo "$("$cxx" --version | head -1), Qt ${qt_version:-5}, build type Release."
  echo "Source: $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)."
  echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
} >"$work/machine.md"
cat "$work/machine.md"

# Everything below talks to 127.0.0.70 (bridge and sensor peer),
# 127.0.0.71 (the minimal servers) and 127.0.0.72 (the Disconnect harness
# and its peer) inside the namespace. bench_bridge ends its tcpdump and
# stress-ng on every way out, and stress-ng is bounded by --timeout as well.
decoder_cmd=true
[ -z "$only" ] && decoder_cmd="'$build/bin/bench_decoder' --markdown '$work/decoder.md' $decoder_args"
touch "$work/decoder.md"
unshare -n sh -c "ip link set lo up && $decoder_cmd && \
  '$build/bin/bench_bridge' run --bridge '$build/bin/ombrixYaskawaInterface' \
      --harness '$build/bin/bench_disconnect' --address 127.0.0.70 --limit-address 127.0.0.71 \
      --harness-address 127.0.0.72 --markdown '$work/bridge.md' $bridge_args"

{
  cat "$work/machine.md"
  echo "Command: \`bench/run.sh${args:+ $args}\`"
  echo
  head -2 "$work/bridge.md"
  tail -n +3 "$work/bridge.md" | grep '^|' || true
  cat "$work/decoder.md"
  grep '^- ' "$work/bridge.md" | sed '1s/^/\n/' || true
  echo
  echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)."
} >"$out"
echo
echo "Results table: $out"
cat "$out"
