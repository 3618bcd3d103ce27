#!/usr/bin/env bash
# Builds everything and starts a demo: the sensor application simulator on
# 127.0.0.1 and the bridge in a demo folder of its own (demo/bin), whose
# config.txt points at the simulator. The user's own settings are never
# touched. Closing the window, or Ctrl-C here, stops every program it started.
#
#   run.sh           the demo
#   run.sh --plant   the same with the plant feed: a mosquitto on 127.0.0.1
#                    on a free port, the demo bridge publishing to it, and the
#                    mosquitto_sub line to watch it
#
# Keys added to demo/bin/config.txt are kept from run to run; only ScannerIP
# (always the simulator's) and, with --plant, MqttBroker are set each time.
set -euo pipefail

plant=0
for arg in "$@"; do
  case $arg in
    --plant) plant=1 ;;
    -h | --help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $arg (see $0 --help)" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
demo=${DEMO_DIR:-$root/demo}
address=127.0.0.1

# Before anything is built: the window needs a display.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are empty), so the bridge's window cannot open." >&2
  echo "Run the demo under a virtual display (xvfb-run comes with scripts/setup.sh run):" >&2
  echo "  xvfb-run -a -s '-screen 0 1024x768x24' $0 $*" >&2
  echo "or without a window, as a service runs it:" >&2
  echo "  QT_QPA_PLATFORM=offscreen $0 $*" >&2
  exit 1
fi

if [ "$plant" = 1 ]; then
  BRIDGE_EXTRA_PACKAGES="${BRIDGE_EXTRA_PACKAGES:-} mosquitto mosquitto-clients" "$root/scripts/setup.sh" run
else
  "$root/scripts/setup.sh" run
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)"

# The bridge keeps config.txt and DebugLog.txt beside its executable: give
# the demo a folder of its own, laid out like an installation.
mkdir -p "$demo/bin" "$demo/help"
cp "$build/bin/ombrixYaskawaInterface" "$demo/bin/"
cp "$build/help/HXLD502.pdf" "$demo/help/" 2>/dev/null || true
config=$demo/bin/config.txt
[ -f "$config" ] || printf '[General]\n' > "$config"

# The value of a key in [General], empty when absent.
get_key() {
  awk -v key="$1" '
    /^\[/ { general = ($0 == "[General]"); next }
    general && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }' "$config"
}
# Sets a key in [General], where the bridge reads it; every other line stays.
set_key() {
  local tmp
  tmp=$(mktemp "$config.XXXXXX")
  awk -v key="$1" -v value="$2" '
    function put() { if (!done) { print key "=" value; done = 1 } }
    /^\[/ { if (general) put(); general = ($0 == "[General]"); print; next }
    general && index($0, key "=") == 1 { put(); next }
    { print }
    END { if (!done) { if (!general) print "[General]"; put() } }' "$config" > "$tmp"
  mv "$tmp" "$config"
}
default_key() { [ -n "$(get_key "$1")" ] || set_key "$1" "$2"; }

set_key ScannerIP "$address"
default_key ProjectID 1
default_key DebugLog 1

sim_pid=""
bridge_pid=""
broker_pid=""
stop() {
  trap - EXIT INT TERM
  [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT INT TERM

# A broker a previous --plant run pointed the demo at is gone now.
plant_dir=$demo/plant
last_broker=$(cat "$plant_dir/broker-url" 2>/dev/null || true)
if [ "$plant" = 0 ] && [ -n "$last_broker" ] && [ "$(get_key MqttBroker)" = "$last_broker" ]; then
  set_key MqttBroker ""
  rm -f "$plant_dir/broker-url"
fi

if [ "$plant" = 1 ]; then
  # A free port on loopback: nothing answers there.
  port=""
  for candidate in $(seq $((20000 + RANDOM % 20000)) $((20000 + RANDOM % 20000 + 200))); do
    if ! (exec 3<>"/dev/tcp/$address/$candidate") 2>/dev/null; then
      port=$candidate
      break
    fi
  done
  [ -n "$port" ] || { echo "run.sh: no free port found for the broker" >&2; exit 1; }
  mkdir -p "$plant_dir"
  {
    printf 'listener %s %s\nallow_anonymous true\npersistence false\nlog_dest stdout\n' "$port" "$address"
    # As root the broker would change to the user "mosquitto"; it needs nothing of it here.
    [ "$(id -u)" = 0 ] && printf 'user root\n'
  } > "$plant_dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$plant_dir/mosquitto.conf" > "$plant_dir/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null && break
    kill -0 "$broker_pid" 2>/dev/null || { echo "run.sh: mosquitto did not start, see $plant_dir/mosquitto.log" >&2; exit 1; }
    sleep 0.1
  done
  set_key MqttBroker "mqtt://$address:$port"
  echo "mqtt://$address:$port" > "$plant_dir/broker-url"
  default_key MqttTopic ombrixYaskawaInterface/demo
fi

"$build/bin/ombrix-sim" --address "$address" > "$demo/ombrix-sim.log" 2>&1 &
sim_pid=$!

cat <<TEXT
Demo running: sensor simulator on $address (log: $demo/ombrix-sim.log),
bridge in $demo/bin (debug log: $demo/bin/DebugLog.txt, settings: $config).
Play the robot from another terminal, for example:
  $build/bin/robot-cli status
  $build/bin/robot-cli laser-on
  $build/bin/robot-cli watch --rate 5 --seconds 10
  $build/bin/robot-cli laser-off
TEXT
if [ "$plant" = 1 ]; then
  cat <<TEXT
Plant feed: mosquitto on $address:$port (log: $plant_dir/mosquitto.log). Watch it:
  mosquitto_sub -h $address -p $port -v -t '$(get_key MqttTopic)/#'
TEXT
fi
echo "Close the window or press Ctrl-C here to stop."

"$demo/bin/ombrixYaskawaInterface" &
bridge_pid=$!
wait "$bridge_pid" || true
bridge_pid=""
