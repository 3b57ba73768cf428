# Sourced by the scripts that check the device layer in a stock softIoc (serial.sh: in the
# module's example application) against zephrun-sim (tests/epics/devices.sh, units.sh,
# serial.sh, planned.sh, answers.sh, exit.sh, soak.sh), right after set -u, with the script's
# own arguments BASE ARCH MODULE SIM: preamble.sh, then sim (absolute) and what those scripts
# share. The simulator named simA reads its commands from $work/simA.in, which
# the caller holds open on descriptor 4.
arguments="BASE ARCH MODULE SIM"
. "$(dirname "$0")/preamble.sh"
sim=$(abs "$4")
unset TOP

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

# boot_ioc: the stock softIoc of $base for $arch (or the program in ioc_program, such as the
# module's example application) on $work/st.cmd, its console in $work/ioc.log and its input on
# descriptor 3 ($work/ioc.in, a FIFO); sets ioc_pid. Ends the run when the IOC does not boot.
boot_ioc() {
    exec 3<>"$work/ioc.in"
    # In the work folder, where EPICS 7's shell leaves its history file.
    (cd "$work" && exec env ${ZEPHRUN_IOC_PRELOAD:+LD_PRELOAD="$ZEPHRUN_IOC_PRELOAD"} \
        "${ioc_program:-$base/bin/$arch/softIoc}" st.cmd < ioc.in > ioc.log 2>&1) &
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
