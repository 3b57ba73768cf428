#!/usr/bin/env bash
# shell.sh BASE ARCH MODULE STANDIN_IOC SIM: the same start-up scripts on the base's stock
# softIoc and on the stand-in's zephrunIoc, both with the module's EPICS-built libZephrun,
# against zephrun-sim on 127.0.0.1:502 in a private network namespace. Standard output
# and standard error must agree line for line, apart from what each IOC prints of its own.
set -uo pipefail
arguments="BASE ARCH MODULE STANDIN_IOC SIM"
. "$(dirname "$0")/preamble.sh"
standin=$(abs "$4") sim=$(abs "$5")
softIoc=$base/bin/$arch/softIoc

# What each IOC prints of its own: the real IOC's banner (3.14 and 7.0), iocInit's lines,
# its CA server's word on beacons (a namespace with loopback only has no broadcast address),
# and the warning of softIoc's own registration when TOP is not the base's. The softIoc of
# older R7.0 releases (7.0.3.1) also echoes its own steps around the script, and runs
# iocInit after it even when the script did, which iocBuild refuses.
ioc_own='^#+$|^## EPICS R|^## Rev|^## EPICS Base built|^Starting iocInit$|^iocRun: All initialization complete$'
ioc_own+="|^Warning: RSRV has empty beacon address list\$|^The CA server's beacon address list was empty after initialization\?\$"
ioc_own+='|^dbLoadDatabase\("[^"]*/dbd/softIoc\.dbd"\)$|^softIoc_registerRecordDeviceDriver\(pdbbase\)$|^# (Begin|End) st\.cmd$|^iocInit\(\)$'
ioc_own+='|^iocBuild: IOC can only be initialized from uninitialized or stopped state$'

# The same text without the shell's decoration of 7.0: colours, the lines that hold only
# them or the rule between help entries, and the "ERROR" before the shell's own errors.
plain() {
    sed -E -e '/^( |\x1b\[[0-9;]*m)*\x1b\[[0-9;]*m( |\x1b\[[0-9;]*m)*$/d' -e 's/\x1b\[[0-9;]*m//g' -e 's/^ERROR (.* line [0-9]+: )/\1/' \
           -e '/^Warning: IOC is booting with TOP = /{N;\|\n +but was built with TOP = "'"$base"'"$|d;}' \
           "$1" >"$1.plain" || return 1
    grep -v -E "$ioc_own" "$1.plain"
    return 0
}

# The simulator for one IOC run; it is ready once it says so.
start_sim() {
    "$sim" "$@" >"$work/sim.log" 2>&1 &
    sim_pid=$!
    local i
    for i in $(seq 100); do
        grep -q serving "$work/sim.log" && return 0
        kill -0 $sim_pid 2>/dev/null || break
        sleep 0.1
    done
    echo "shell.sh: the simulator did not start: $(cat "$work/sim.log")" >&2
    return 1
}

stop_sim() {
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
}

# run_ioc OUT IOC SIMOPTS TOP: runs the IOC on $work/st.cmd with no input.
run_ioc() {
    local out=$1 ioc=$2 simopts=$3 top=$4
    if [ "$simopts" != none ]; then
        # shellcheck disable=SC2086
        start_sim $simopts || return 1
    fi
    (cd "$work" &&
     if [ "$top" = unset ]; then unset TOP; else export TOP=$top; fi &&
     LD_LIBRARY_PATH=$module/lib/$arch timeout 120 "$ioc" st.cmd </dev/null >"$out.out" 2>"$out.err")
    echo "exit $?" >>"$out.out"
    [ "$simopts" = none ] || stop_sim
}

# check NAME SIMOPTS TOP < script: one case. @MODULE@ and @ARCH@ in the script stand for
# the module and the architecture.
check() {
    local name=$1 simopts=$2 top=${3:-unset} stream
    sed -e "s|@MODULE@|$module|g" -e "s|@ARCH@|$arch|g" >"$work/st.cmd"
    top=${top//@MODULE@/$module}
    run_ioc "$work/real" "$softIoc" "$simopts" "$top" || { fail "$name: softIoc did not run"; return; }
    run_ioc "$work/standin" "$standin" "$simopts" "$top" || { fail "$name: zephrunIoc did not run"; return; }
    for stream in out err; do
        plain "$work/real.$stream" >"$work/real.$stream.cut" &&
        plain "$work/standin.$stream" >"$work/standin.$stream.cut" || { fail "$name: no standard $stream"; return; }
        if ! diff -u --label "softIoc $stream" --label "zephrunIoc $stream" \
                "$work/real.$stream.cut" "$work/standin.$stream.cut" >"$work/diff"; then
            cat "$work/diff"
            fail "$name: the IOCs' standard $stream differ ($(basename "$base") $arch)"
        fi
    done
    if ! grep -q 'Watchdog\|ZPR_Test\|Driver\|Usage\|help\|TOP' "$work/real.out"; then
        cat "$work/real.out" "$work/real.err"
        fail "$name: softIoc printed nothing of the module"
    fi
}

load='dlload @MODULE@/lib/@ARCH@/libZephrun.so
dbLoadDatabase @MODULE@/dbd/Zephrun.dbd
Zephrun_registerRecordDeviceDriver pdbbase
iocInit'

check "self-test" "" <<EOF
$load
dbior drvZephrun 1
ZPR_Test 127.0.0.1
EOF

check "closed port" none <<EOF
$load
ZPR_Test 127.0.0.1
EOF

check "no address" "" <<EOF
$load
ZPR_Test
ZPR_Test ""
EOF

check "device without the watchdog register" "--no-watchdog" <<EOF
$load
ZPR_Test 127.0.0.1
EOF

check "debug on" "" <<EOF
$load
ZPR_DRV_DEBUG 1
ZPR_Test 127.0.0.1
EOF

check "debug values: hexadecimal, octal, negative, bad words" "" <<EOF
$load
ZPR_DRV_DEBUG 0x10
ZPR_Test 127.0.0.1
ZPR_DRV_DEBUG 00
ZPR_Test 127.0.0.1
ZPR_DRV_DEBUG -1
ZPR_Test 127.0.0.1
ZPR_DRV_DEBUG 0
ZPR_DRV_DEBUG 1x
ZPR_DRV_DEBUG abc
ZPR_DRV_DEBUG 09
ZPR_Test 127.0.0.1
EOF

check "frame trace" "" <<EOF
$load
ZPR_Trace 1
ZPR_Test 127.0.0.1
ZPR_Trace 0
ZPR_Test 127.0.0.1
EOF

check "parenthesised form" "" <<'EOF'
dlload("@MODULE@/lib/@ARCH@/libZephrun.so")
dbLoadDatabase("@MODULE@/dbd/Zephrun.dbd")
Zephrun_registerRecordDeviceDriver(pdbbase)
iocInit()
dbior("drvZephrun", 1)
ZPR_DRV_DEBUG(1)
ZPR_Test("127.0.0.1")
EOF

check "help of each command" "" <<EOF
$load
help ZPR_Test
help ZPR_DRV_DEBUG
help ZPR_Trace
help Zephrun_registerRecordDeviceDriver
help ZPR_Test ZPR_DRV_DEBUG
EOF

check "TOP equal to the build's" "" "@MODULE@" <<EOF
$load
dbior drvZephrun 0
EOF

check "TOP different from the build's" "" "/opt/elsewhere/Zephrun" <<EOF
$load
dbior drvZephrun 0
EOF

finish
