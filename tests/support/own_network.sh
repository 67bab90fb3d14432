#!/bin/sh
# own_network.sh COMMAND [ARGS...]: runs COMMAND in a network namespace of
# its own with only the loopback interface up, so that the fixed loopback
# ports some tests' libraries are built for never meet another suite's on
# the same machine. Where no namespace can be made (no privilege, no
# unshare or ip), COMMAND runs as it is. In a namespace of its own, COMMAND
# finds KALVEX_OWN_NETWORK=1 in its environment.
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare --net -- ip link set lo up 2>/dev/null; then
    KALVEX_OWN_NETWORK=1 exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' \
        own-network "$@"
fi
exec "$@"
