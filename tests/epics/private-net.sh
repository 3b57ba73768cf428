#!/bin/sh
# private-net.sh COMMAND [ARGS...]: runs the command with a loopback of its own, so that the
# simulators, IOCs and channel access servers of checks side by side do not meet: in a private
# user and network namespace (unshare -rn), or as root in a private network namespace alone
# (unshare -n; a chroot refuses user namespaces). Where neither can be made (a container
# without the privilege), it says so in one line and runs the command on the machine's own
# loopback, one such command at a time (a lock in /tmp, waited for at most 3 hours), since
# the checks use fixed loopback addresses and ports. Inside, ZEPHRUN_PRIVATE_NET is set
# ("namespace" or "shared"), and a command started there runs in the same place.
# private-net.sh --which: prints which of the two a command would get.
if [ "${1:-}" = --which ]; then
    if unshare -rn true 2>/dev/null || { [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; }; then
        echo namespace
    else
        echo shared
    fi
    exit 0
fi
if [ -n "${ZEPHRUN_PRIVATE_NET:-}" ]; then
    exec "$@"
fi
inside='ip link set lo up && exec "$@"'
if unshare -rn true 2>/dev/null; then
    export ZEPHRUN_PRIVATE_NET=namespace
    exec unshare -rn sh -c "$inside" sh "$@"
fi
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    export ZEPHRUN_PRIVATE_NET=namespace
    exec unshare -n sh -c "$inside" sh "$@"
fi
export ZEPHRUN_PRIVATE_NET=shared
echo "no private network namespace here (unshare -n refused): on the machine's loopback, one run at a time" >&2
# The lock is held by flock itself, not by what the command leaves running.
flock -w 10800 -E 75 -o /tmp/zephrun-shared-loopback.lock "$@"
status=$?
[ $status = 75 ] && echo "the machine's loopback stayed taken for 3 hours: $*" >&2
exit $status
