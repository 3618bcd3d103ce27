#!/bin/sh
# Runs one test program in a network namespace of its own, with loopback up.
# The bridge's robot port, its one-per-machine claim, iptables rules and
# loopback captures all belong to a namespace, so tests that each start a
# real bridge can run side by side instead of one after another. Inside
# scripts/test.sh's namespace (or as root) plain "unshare -n" works; a user
# without it gets a user namespace as well.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
echo "netns.sh: no network namespace can be made here, so this test cannot run beside the others" >&2
exit 1
