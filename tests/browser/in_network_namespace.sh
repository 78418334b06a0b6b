#!/bin/sh
# Runs a command in namespaces of its own: a network namespace where only loopback is
# up, so that nothing it starts (a browser and what the browser starts) can reach past
# this machine, and a process namespace, so that nothing it started outlives it. As root
# (CI) with unshare alone, otherwise inside a user namespace where the system allows one.
# Without namespaces the command is not run: exit code 77, which CTest counts as skipped,
# unless OSTRELO_REQUIRE_BROWSERS is set, as CI sets it.
set -eu
flags="--net --pid --fork --mount-proc"
if [ "$(id -u)" -ne 0 ]; then
  flags="--map-root-user $flags"
fi
# shellcheck disable=SC2086
if ! unshare $flags true 2>/dev/null; then
  echo "no network namespace can be made here (unshare $flags)" >&2
  if [ -n "${OSTRELO_REQUIRE_BROWSERS:-}" ]; then exit 1; fi
  exit 77
fi
# shellcheck disable=SC2086
exec unshare $flags sh -c 'ip link set lo up && exec "$@"' in_network_namespace "$@"
