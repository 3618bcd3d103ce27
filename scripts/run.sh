#!/usr/bin/env bash
# Builds everything and starts a demo: the sensor application simulator on
# 127.0.0.1 and the bridge in a demo folder of its own (demo/bin), whose
# config.txt points at the simulator. The user's own settings are never
# touched. Closing the window, or Ctrl-C here, stops both programs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
demo=${DEMO_DIR:-$root/demo}
address=127.0.0.1

"$root/scripts/setup.sh" run
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  echo "No display found. Run the demo under a virtual display:" >&2
  echo "  xvfb-run -a -s '-screen 0 1024x768x24' $0" >&2
  exit 1
fi

# The bridge keeps config.txt and DebugLog.txt beside its executable: give
# the demo a folder of its own, laid out like an installation.
mkdir -p "$demo/bin" "$demo/help"
cp "$build/bin/ombrixYaskawaInterface" "$demo/bin/"
cp "$build/help/HXLD502.pdf" "$demo/help/" 2>/dev/null || true
cat > "$demo/bin/config.txt" <<CONFIG
[General]
ScannerIP=$address
ProjectID=1
DebugLog=1
CONFIG

sim_pid=""
bridge_pid=""
stop() {
  trap - EXIT INT TERM
  [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT INT TERM

"$build/bin/ombrix-sim" --address "$address" > "$demo/ombrix-sim.log" 2>&1 &
sim_pid=$!

cat <<TEXT
Demo running: sensor simulator on $address (log: $demo/ombrix-sim.log),
bridge in $demo/bin (debug log: $demo/bin/DebugLog.txt).
Play the robot from another terminal, for example:
  $build/bin/robot-cli status
  $build/bin/robot-cli laser-on
  $build/bin/robot-cli watch --rate 5 --seconds 10
  $build/bin/robot-cli laser-off
Close the window or press Ctrl-C here to stop both programs.
TEXT

"$demo/bin/ombrixYaskawaInterface" &
bridge_pid=$!
wait "$bridge_pid" || true
bridge_pid=""
