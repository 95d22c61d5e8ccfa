#!/usr/bin/env bash
# Runs a command with a /dev/shm of its own: a private mount namespace with a
# fresh tmpfs on /dev/shm. JACK keeps its registry of servers, its sockets and
# the metadata database every JACK server of a user shares in /dev/shm, so the
# servers and clients the tests start there neither see nor disturb the user's
# own JACK session, and a server the tests kill hard leaves nothing behind once
# the command has ended.
#   tests/support/private-shm.sh COMMAND [ARGUMENT...]
# As root: unshare --mount. As a user: unshare --map-root-user --mount, then
# back to the user's own user and group ids for COMMAND (through a nested user
# namespace), so that COMMAND runs with no privilege it did not have. Where the
# kernel allows neither, one Warning, and COMMAND runs in the shared /dev/shm.
# Inside, ZINDO_PRIVATE_SHM is 1 (0 after the Warning); called again from
# inside, the command just runs.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi
if [ "${ZINDO_PRIVATE_SHM:-}" = 1 ]; then
  exec "$@"
fi

uid=$(id -u)
gid=$(id -g)
# The mount and, as a user, the way back to the user's own ids; the command
# follows as "$@".
mount_shm='mount -t tmpfs -o mode=1777 zindo-shm /dev/shm || exit 125'
if [ "$uid" -eq 0 ]; then
  enter=(unshare --mount --propagation private)
  body="$mount_shm; export ZINDO_PRIVATE_SHM=1; exec \"\$@\""
else
  enter=(unshare --map-root-user --mount --propagation private)
  body="$mount_shm; export ZINDO_PRIVATE_SHM=1; exec unshare --user --map-user=$uid --map-group=$gid -- \"\$@\""
fi

# A probe first, so that a failure of the command itself is never taken for a
# namespace that could not be had.
probe_body=${body//\"\$@\"/true}
if "${enter[@]}" bash -c "$probe_body" 2> /dev/null; then
  exec "${enter[@]}" bash -c "$body" private-shm "$@"
fi

echo "Warning: no /dev/shm of the tests' own here (this kernel allows no mount namespace to this user):" \
  "the tests' JACK servers run beside the user's own and share their registry and database" >&2
export ZINDO_PRIVATE_SHM=0
exec "$@"
