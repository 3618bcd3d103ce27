#!/usr/bin/env bash
# Installs the Debian packages the bridge needs to build, test and run.
#   setup.sh build   compiler, CMake, Qt 5, fonts
#   setup.sh test    the above plus what the test suite uses
#   setup.sh run     the above plus a virtual display for machines without one
set -euo pipefail

purpose=${1:-build}
packages=(build-essential cmake pkg-config qtbase5-dev qtbase5-dev-tools libqt5svg5 fonts-liberation libmosquitto-dev)
case "$purpose" in
  test) packages+=(locales iproute2 util-linux desktop-file-utils iptables tshark tcpdump gdb mosquitto mosquitto-clients openssl python3-jsonschema) ;;
  run)  packages+=(xvfb xauth) ;;
  build) ;;
  *) echo "usage: $0 [build|test|run]" >&2; exit 2 ;;
esac
[ -n "${BRIDGE_EXTRA_PACKAGES:-}" ] && read -r -a extra <<<"$BRIDGE_EXTRA_PACKAGES" && packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # tshark's package asks whether ordinary users may capture; the answer is no.
  if printf '%s\n' "${missing[@]}" | grep -qx tshark; then
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A comma-decimal locale lets the tests prove that numbers never depend on it.
if [ "$purpose" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ "$(id -u)" -eq 0 ]; then
    localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || echo "note: could not create de_DE.UTF-8; comma-locale cases will be skipped"
  else
    echo "note: de_DE.UTF-8 missing and not root; comma-locale cases will be skipped"
  fi
fi
