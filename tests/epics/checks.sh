# Sourced by the scripts that check the device layer in a stock softIoc against zephrun-sim
# (tests/epics/devices.sh, planned.sh), right after set -u, with the script's own arguments
# BASE ARCH MODULE SIM: it checks them, runs the script again with a loopback of its own (private-net.sh),
# sets base, arch, module, sim, the channel access environment, work (a fresh folder named
# after the script) and pids (the processes to stop at exit, empty), and sources
# ioc-console.sh. The simulator named simA reads its commands from $work/simA.in, which the
# caller holds open on descriptor 4.
if [ $# -ne 4 ]; then
    echo "usage: $0 BASE ARCH MODULE SIM" >&2
    exit 2
fi
base=$(cd "$1" && pwd) arch=$2 module=$(cd "$3" && pwd) sim=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")

if [ -z "${ZEPHRUN_PRIVATE_NET:-}" ]; then
    exec "$(dirname "$0")/private-net.sh" "$0" "$@"
fi

export PATH="$base/bin/$arch:$PATH"
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1
unset TOP
work=$(mktemp -d "/tmp/zephrun-$(basename "$0" .sh).XXXXXX")
. "$(dirname "$0")/ioc-console.sh"
pids=()

# Whether a process of ours is still there: a child of this shell. A number of one that ended
# may be another's by now (the numbers wrap soon on a busy machine), such as an IOC of a run
# side by side: that one is neither waited for nor signalled.
alive() {
    local pid
    for pid in "$@"; do
        [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2)" = $$ ] && return 0
    done
    return 1
}

cleanup() {
    local pid n
    for pid in "${pids[@]}"; do
        alive "$pid" || continue
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    for n in $(seq 50); do alive "${pids[@]}" && sleep 0.1; done
    for pid in "${pids[@]}"; do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$(failures)" = 0 ]; then rm -rf "$work"; else echo "logs kept in $work"; fi
}
trap cleanup EXIT

# Failures are counted in a file, so that those inside command substitutions count too: one
# line for each check, whatever lines its message has.
fail() {
    echo "FAIL: $*" >&2
    printf '%s\n' "$*" | tr '\n' ' ' >> "$work/failures"
    echo >> "$work/failures"
}
# A work folder that went away (removed from outside) lost them: that is one failure at least.
failures() {
    if [ ! -d "$work" ]; then echo 1
    elif [ -f "$work/failures" ]; then wc -l < "$work/failures"
    else echo 0
    fi
}


# Numbers compare with a relative tolerance of 1e-6, lists element by element, the rest as text.
same() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        n = split(a, x, " "); m = split(b, y, " ")
        if (n != m) exit 1
        for (i = 1; i <= n; i++) {
            if (x[i] == y[i]) continue
            if (x[i] !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/ || y[i] !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/) exit 1
            d = x[i] - y[i]; if (d < 0) d = -d
            t = y[i] < 0 ? -y[i] : y[i]; if (t < 1) t = 1
            if (d > 1e-6 * t) exit 1
        }
    }'
}

# Enumerated values as numbers, unless the getter is "text".
pv() { caget -t -n -w 5 "$@" 2>&1 | tr '\n' ' ' | sed 's/ *$//; s/  */ /g'; }
text() { caget -t -w 5 "$@" 2>&1 | tr '\n' ' ' | sed 's/ *$//; s/  */ /g'; }

# expect PV WANT [SECONDS [GETTER]]: the value (PV may be several, then WANT lists them all).
expect() {
    local name=$1 want=$2 getter=${4:-pv} have
    if ! wait_for "${3:-10}" eval 'have=$($getter $name); same "$have" "$want"'; then
        fail "$name: want '$want', have '$($getter $name)'"
    fi
}

# Values of the records in a table: "record value..." a line.
expect_table() {
    local name want
    while read -r name want; do
        [ -n "$name" ] && expect "$name" "$want"
    done
}

expect_alarm() { expect "$1.STAT $1.SEVR" "$2 $3" "${4:-10}" text; }

# The simulator A answers its commands on its log, one line each.
sim_command() {
    local lines
    lines=$(wc -l < "$work/simA.log")
    echo "$1" >&4
    wait_for 10 eval '[ $(wc -l < "$work/simA.log") -gt $lines ]' || fail "simulator: no answer to '$1'"
    sed -n "$((lines + 1))p" "$work/simA.log"
}

# expect_device TABLE:ADDRESS,COUNT WANT [SECONDS]: the device's own table.
expect_device() {
    local target=$1 want=$2 have
    if ! wait_for "${3:-10}" eval 'have=$(sim_command "get $target" | sed "s/^.* = //"); same "$have" "$want"'; then
        fail "device $target: want '$want', have '$have'"
    fi
}

ioc_lost() { fail "IOC: no end of '$1'"; }

# expect_lines TEXT...: each line once in the IOC's console, once errlog's thread has printed it.
expect_lines() {
    local line count
    for line in "$@"; do
        wait_for 10 eval '[ "$(console | grep -cxF -- "$line")" -ge 1 ]'
        count=$(console | grep -cxF -- "$line")
        [ "$count" = 1 ] || fail "IOC console: '$line' $count times, want once"
    done
}

# start_sim NAME ADDRESS PRESETS...: port 5020, or SIM_PORT; SIM_OPTIONS adds options.
start_sim() {
    local name=$1 address=$2 port=${SIM_PORT:-5020}; shift 2
    local presets=(${SIM_OPTIONS:-}) p
    for p in "$@"; do presets+=(--set "$p"); done
    if [ "$name" = simA ]; then
        "$sim" --address "$address" --port "$port" "${presets[@]}" --commands < "$work/simA.in" > "$work/$name.log" 2>&1 &
    else
        "$sim" --address "$address" --port "$port" "${presets[@]}" > "$work/$name.log" 2>&1 &
    fi
    pids+=($!)
    eval "${name}_pid=$!"
    wait_for 10 grep -qs serving "$work/$name.log" || fail "$name did not start: $(cat "$work/$name.log")"
}

# boot_ioc: the stock softIoc of $base for $arch on $work/st.cmd, its console in $work/ioc.log
# and its input on descriptor 3 ($work/ioc.in, a FIFO); sets ioc_pid. Ends the run when the
# IOC does not boot.
boot_ioc() {
    exec 3<>"$work/ioc.in"
    # In the work folder, where EPICS 7's shell leaves its history file.
    (cd "$work" && exec env ${ZEPHRUN_IOC_PRELOAD:+LD_PRELOAD="$ZEPHRUN_IOC_PRELOAD"} \
        "$base/bin/$arch/softIoc" st.cmd < ioc.in > ioc.log 2>&1) &
    ioc_pid=$!
    pids+=($ioc_pid)
    if ! wait_for 60 grep -q "iocRun: All initialization complete" "$work/ioc.log"; then
        fail "the IOC did not boot"
        cat "$work/ioc.log"
        exit 1
    fi
}

# end_ioc: exit, then the IOC's status and any sanitizer's report (a leak, say, shows only in
# the status and the output).
end_ioc() {
    echo "exit" >&3
    if wait_for 20 eval '! alive $ioc_pid'; then
        wait "$ioc_pid"
        local status=$?
        [ "$status" = 0 ] || fail "the IOC exited with status $status"
    else
        fail "the IOC did not exit"
    fi
    if grep -q -E 'Sanitizer|runtime error:' "$work/ioc.log"; then
        fail "a sanitizer reported in the IOC:"
        grep -A 30 -E 'Sanitizer|runtime error:' "$work/ioc.log" | head -60 >&2
    fi
}
