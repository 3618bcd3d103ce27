#!/usr/bin/env bash
# Builds the bridge against Qt 6 in a build folder of its own and runs the
# whole test suite there, as scripts/test.sh does for the default Qt 5 build.
# BUILD_DIR, BUILD_TYPE, CMAKE_ARGS and CTEST_ARGS are passed on.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build-qt6}
export CMAKE_ARGS="-DBRIDGE_QT6=ON ${CMAKE_ARGS:-}"
# desktop-file-validate checks the installed menu entry (install_layout test).
export BRIDGE_EXTRA_PACKAGES="qt6-base-dev qt6-base-dev-tools desktop-file-utils ${BRIDGE_EXTRA_PACKAGES:-}"
exec "$root/scripts/test.sh"
