# Sourced by the scripts that drive a stock softIoc with the device layer through a FIFO
# (preamble.sh, so every script here that runs an IOC; bench/ioc-bench.sh). The caller sets work (the
# IOC's console is $work/ioc.log, its input on descriptor 3) and defines ioc_lost, which is
# called with the command whose end never showed.

# wait_for SECONDS COMMAND...: runs the command every 0.1 s until it succeeds.
wait_for() {
    local end=$((SECONDS + $1)); shift
    until "$@"; do
        [ $SECONDS -ge $end ] && return 1
        sleep 0.1
    done
}

# device_layer_loading MODULE ARCH: the start-up lines that load and register both libraries.
device_layer_loading() {
    printf '%s\n' "dlload $1/lib/$2/libZephrun.so" "dlload $1/lib/$2/libdevZephrun.so" \
        "dbLoadDatabase $1/dbd/Zephrun.dbd" "dbLoadDatabase $1/dbd/devZephrun.dbd" \
        "Zephrun_registerRecordDeviceDriver pdbbase" "devZephrun_registerRecordDeviceDriver pdbbase"
}

# The IOC's console without the prompts that 3.14 leaves in front of what follows them.
console() { sed 's/^\(epics> \)*//' "$work/ioc.log"; }

# ioc_command COMMAND: its output on the IOC's console, between two markers (the IOC may
# echo what it reads; the marker commands are left out).
ioc_command() {
    local marks
    marks=$(date +%s%N)
    printf 'epicsEnvSet ZPR_MARK %s\nepicsEnvShow ZPR_MARK\n%s\nepicsEnvSet ZPR_MARK %s.end\nepicsEnvShow ZPR_MARK\n' \
        "$marks" "$1" "$marks" >&3
    wait_for 20 eval 'console | grep -q "^ZPR_MARK=$marks.end"' || ioc_lost "$1"
    console | sed -n "/^ZPR_MARK=$marks\$/,/^ZPR_MARK=$marks.end/p" | sed '1d;$d' |
        grep -v "^epicsEnv[SetShow]* ZPR_MARK"
}
