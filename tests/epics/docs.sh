#!/usr/bin/env bash
# docs.sh BASE ARCH MODULE SIM: the documents stay true in that base. Every start-up script
# that README.md and docs/ show (```iocsh softIoc in the stock softIoc, ```iocsh app in the
# module's example application), with the databases they show (```db NAME), boots against
# zephrun-sim on 127.0.0.1:502 in a private network namespace (a serial device: a pseudo-terminal
# pair whose other end the simulator serves as units 1 and 2; RTU over TCP: the simulator with
# the same units on 127.0.0.1:4001): iocInit completes, and no line
# says that a command, a record, a link or a poll is wrong. On an EPICS 7 base, also every
# name the documents give exists where the code defines it (tests/epics/docs.py names).
set -uo pipefail
arguments="BASE ARCH MODULE SIM"
. "$(dirname "$0")/preamble.sh"
sim=$(abs "$4")
top=$(cd "$(dirname "$0")/../.." && pwd)
unset TOP
docs=("$top/README.md" "$top"/docs/*.md)

"$sim" --address 127.0.0.1 --port 502 >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qs serving "$work/sim.log" || { cat "$work/sim.log" >&2; fail "docs.sh: the simulator did not start"; finish; }
socat "pty,link=$work/line,raw,echo=0" "pty,link=$work/device,raw,echo=0" 2>"$work/socat.log" &
pids+=($!)
wait_for 10 test -e "$work/device" || { cat "$work/socat.log" >&2; fail "docs.sh: no serial line"; finish; }
"$sim" --serial "$work/device" --settings 19200:8E1 --units 1,2 >"$work/line.log" 2>&1 &
pids+=($!)
"$sim" --rtu --address 127.0.0.1 --port 4001 --units 1,2 >"$work/rtu.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qs serving "$work/line.log" && wait_for 10 grep -qs serving "$work/rtu.log" ||
    { cat "$work/line.log" "$work/rtu.log" >&2; fail "docs.sh: the line's simulators did not start"; finish; }

# What says that a script or its database is wrong, in either base's words.
faults='not found|^(epics> )?devZephrun: |devZephrun [^ ]+: (link down|unit .* did not answer|poll .* (failing|refused))|^(epics> )?ZPR_[A-Za-z]+[^:]*: (bad|missing|unknown|offset|code .* is polled|.* after iocInit|baud|format|mode|device)|Can.t open|(^|[^A-Za-z])(Error|ERROR)|Disconnecting|No such|Illegal|usage:'

python3 "$top/tests/epics/docs.py" blocks "$work" "$module" "$arch" "${docs[@]}" ||
    fail "docs.sh: blocks of the documents that cannot be run (above)"
for dir in "$work"/boot-*; do
    [ -d "$dir" ] || continue
    read -r ioc where <"$dir/what"
    program=$base/bin/$arch/softIoc
    [ "$ioc" = app ] && program=$module/bin/$arch/zephrunExample
    # After the script, a second for the links' first polls, then exit.
    (cd "$dir" && printf 'epicsThreadSleep 1\nexit\n' |
         timeout 60 "$program" st.cmd >ioc.log 2>&1)
    status=$?
    if [ $status != 0 ] || ! grep -q 'iocRun: All initialization complete' "$dir/ioc.log" ||
       grep -E "$faults" "$dir/ioc.log" | grep -v 'ZPRC: No Error$' >"$dir/faults"; then
        fail "docs.sh: the start-up script at ${where#$top/} does not boot cleanly in $ioc ($(basename "$base") $arch, status $status):"
        { sed 's/^/    /' "$dir/ioc.log"; echo; } >&2
    fi
done

# The names: where the base has EPICS 7's records (the fields are taken from its dbd).
if [ -f "$base/dbd/lsiRecord.dbd" ] && [ -f "$base/dbd/int64inRecord.dbd" ]; then
    mkdir -p "$work/help"
    (cd "$work/help" && {
        printf 'dlload %s\n' "$module/lib/$arch/libZephrun.so" "$module/lib/$arch/libdevZephrun.so"
        printf 'dbLoadDatabase %s\n' "$module/dbd/Zephrun.dbd" "$module/dbd/devZephrun.dbd"
        printf '%s\n' "Zephrun_registerRecordDeviceDriver pdbbase" "devZephrun_registerRecordDeviceDriver pdbbase"
    } >st.cmd && printf 'help\nexit\n' | timeout 60 "$base/bin/$arch/softIoc" st.cmd >help.txt 2>&1)
    python3 "$top/tests/epics/docs.py" names "$top" "$module" "$base" "$arch" "$work/help/help.txt" \
        "${docs[@]}" >&2 || fail "docs.sh: names in the documents that do not exist (above)"
fi

finish
