# Sourced by the benchmarks that start and stop processes (ioc-bench.sh, plan-bench.sh,
# scale-bench.sh), in the loopback of their own: bench_setup makes what they share; they end
# only the processes they started, each by its PID together with the start time the kernel
# gave it, so that a PID already reaped and given to another process is never signalled.

declare -A own_started=()

# start_time PID: the process's start time in clock ticks since boot, empty when it is gone.
start_time() {
    local stat
    stat=$(cat /proc/"$1"/stat 2>/dev/null) || return 0
    # The name in brackets may hold spaces: the fields after it, from the state on.
    stat=${stat##*) }
    set -- $stat
    echo "${20}"
}

# own PID: records a process just started (a child of this shell, not yet reaped).
own() {
    own_started[$1]=$(start_time "$1")
}

# still_own PID: the process is the one that was started under this PID.
still_own() {
    local known=${own_started[$1]:-}
    [ -n "$known" ] && [ "$(start_time "$1")" = "$known" ]
}

# own_ended PID: the process started under this PID has ended (gone, or a zombie not reaped yet).
own_ended() {
    ! still_own "$1" || [ "$(awk '/^State:/ { print $2 }' /proc/"$1"/status 2>/dev/null)" = Z ]
}

# end_own SIGNAL PID...: signals those still running that are still the ones started.
end_own() {
    local signal=$1 pid; shift
    for pid in "$@"; do still_own "$pid" && kill "-$signal" "$pid" 2>/dev/null; done
    return 0
}

# any_own PID...: one of them still runs.
any_own() {
    local pid
    for pid in "$@"; do still_own "$pid" && return 0; done
    return 1
}

# end_all_own: TERM to every process started, KILL after 5 s to those still there, then reaps.
end_all_own() {
    local pid n
    end_own TERM "${!own_started[@]}"
    for n in $(seq 50); do any_own "${!own_started[@]}" || break; sleep 0.1; done
    end_own KILL "${!own_started[@]}"
    wait 2>/dev/null
    own_started=()
}

# bench_setup NAME: the base's tools on PATH (base and arch set), Channel Access on loopback,
# a work folder /tmp/zephrun-NAME.XXXXXX and ioc-console.sh's helpers; at exit the IOC's input
# (descriptor 3) closed, every process started ended and the folder removed. die says why the
# benchmark stops; an IOC command whose end never shows is such a reason.
bench_setup() {
    export PATH="$base/bin/$arch:$PATH"
    export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1
    unset TOP
    work=$(mktemp -d "/tmp/zephrun-$1.XXXXXX")
    . "$bench_dir/../tests/epics/ioc-console.sh"
    trap bench_cleanup EXIT
}
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

bench_cleanup() {
    exec 3>&- 2>/dev/null
    end_all_own
    rm -rf "$work"
}

ioc_lost() { die "IOC: no end of '$1'"; }

# start_sims FORMAT N: N simulators on port 5020, the k-th at the address printf FORMAT k gives
# (k from 1), each logging to $work/simk.log; returns once all serve.
start_sims() {
    local k
    for k in $(seq "$2"); do
        "$sim" --address "$(printf "$1" "$k")" --port 5020 > "$work/sim$k.log" 2>&1 &
        own $!
    done
    for k in $(seq "$2"); do
        wait_for 20 grep -q serving "$work/sim$k.log" || die "simulator $k did not start: $(cat "$work/sim$k.log")"
    done
}
