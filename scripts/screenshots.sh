#!/usr/bin/env bash
# Takes the README's screenshots of the operator window under Xvfb, against
# the sensor simulator on loopback, inside a private network namespace:
# connecting, ready with values moving, and a refused project with its box.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$root/docs/screenshots

if [ "${BRIDGE_IN_NAMESPACE:-}" != 1 ]; then
  BRIDGE_EXTRA_PACKAGES="imagemagick" "$root/scripts/setup.sh" run
  cmake -S "$root" -B "$build" >/dev/null && cmake --build "$build" -j"$(nproc)"
  exec unshare -n env BRIDGE_IN_NAMESPACE=1 BUILD_DIR="$build" "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$out"
cp "$build/bin/ombrixYaskawaInterface" "$work/bin/"

Xvfb :97 -screen 0 440x400x24 >/dev/null 2>&1 &
export DISPLAY=:97
sleep 1

shot() { # name, sim arguments ('' for none), seconds to wait
  local name=$1 simargs=$2 wait=$3 sim=""
  printf 'ScannerIP=127.0.0.1\nProjectID=1\nDebugLog=0\n' > "$work/bin/config.txt"
  if [ -n "$simargs" ]; then
    # shellcheck disable=SC2086
    "$build/bin/ombrix-sim" --address 127.0.0.1 $simargs >/dev/null 2>&1 &
    sim=$!
  fi
  "$work/bin/ombrixYaskawaInterface" &
  local bridge=$!
  sleep 1
  [ "$name" = ready ] && "$build/bin/robot-cli" laser-on >/dev/null && "$build/bin/robot-cli" status >/dev/null
  sleep "$wait"
  import -window root -crop 420x378+0+0 "$out/$name.png"
  kill "$bridge"; wait "$bridge" 2>/dev/null || true
  if [ -n "$sim" ]; then kill "$sim"; wait "$sim" 2>/dev/null || true; fi
}

# Nothing listens on the sensor ports: the link keeps trying (orange).
shot connecting "" 1
shot ready "--rate 50" 2
shot refused "--refuse-project 1" 2
echo "screenshots in $out"
