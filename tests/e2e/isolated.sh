#!/bin/sh
# Runs an end-to-end command in a network namespace of its own: a private loopback on which the
# installer's compiled-in service port is always free, whatever else the machine runs, and one
# virtual adapter so that the installer has a hardware address to report. Where no namespace
# can be made, the command runs on the machine's own loopback; it then skips (exit 77) when the
# port is taken, and fails instead when CI is set.
# Usage: isolated.sh <command> [arguments...]
set -u
if [ "${VANTORA_E2E_ISOLATED:-}" = 1 ]; then
  ip link set lo up || { echo "e2e: cannot bring up the private loopback" >&2; exit 1; }
  ip link add vantora-e2e0 type veth peer name vantora-e2e1 2>/dev/null ||
    echo "e2e: no virtual adapter; the installer reports an empty address" >&2
  exec "$@"
fi
for flags in "--net" "--net --map-root-user"; do
  # shellcheck disable=SC2086
  if unshare $flags true 2>/dev/null; then
    VANTORA_E2E_ISOLATED=1 exec unshare $flags "$0" "$@"
  fi
done
echo "e2e: no private network namespace here; using the machine's own loopback" >&2
exec "$@"
