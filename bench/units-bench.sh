#!/usr/bin/env bash
# units-bench.sh BASE ARCH MODULE SIM [--units K] [--period MS] [--seconds S] [--rounds N] [--quick]
# K devices (10) in EPICS base's stock softIoc, two ways one after the other in each round
# (3; --quick: 1 of 3 s): as K units behind one connection (ZPR_UnitConfigure, zephrun-sim
# SIM as a gateway with --units 1..K on 127.0.0.1), and as K links of their own (K simulators
# on 127.0.0.2 on). Every device has one block of 100 holding registers every MS ms (5): one
# connection serves its units one request at a time, K links side by side. Prints, for each way, the polls per second and the IOC's CPU time per
# poll (all its threads, /proc/PID/task/*/schedstat) over the window, medians over the rounds,
# and the ratios of the units to the links; asserts none. Runs in a private network namespace
# of its own; ends only the processes it started (bench/processes.sh).
set -u
if [ $# -lt 4 ]; then
    echo "usage: $0 BASE ARCH MODULE SIM [--units K] [--period MS] [--seconds S] [--rounds N] [--quick]" >&2
    exit 2
fi
base=$(cd "$1" && pwd) arch=$2 module=$(cd "$3" && pwd)
sim=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
shift 4
units=10 period=5 warmup=2 seconds=10 rounds=3
while [ $# -gt 0 ]; do
    case $1 in
        --units) units=$2; shift ;;
        --period) period=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        --quick) warmup=1 seconds=3 rounds=1 ;;
        *) echo "units-bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
if ! [ "$units" -ge 2 ] 2>/dev/null || [ "$units" -gt 100 ] || ! [ "$period" -ge 1 ] 2>/dev/null ||
   ! [ "$seconds" -ge 1 ] 2>/dev/null || ! [ "$rounds" -ge 1 ] 2>/dev/null || [ "$rounds" -gt 20 ]; then
    echo "units-bench.sh: units 2 to 100, period 1 ms on, seconds 1 on, rounds 1 to 20" >&2
    exit 2
fi

if [ -z "${ZEPHRUN_PRIVATE_NET:-}" ]; then
    exec "$(dirname "$0")/../tests/epics/private-net.sh" "$0" "$base" "$arch" "$module" "$sim" \
        --units "$units" --period "$period" --seconds "$seconds" --rounds "$rounds" $([ "$warmup" = 1 ] && echo --quick)
fi

. "$(dirname "$0")/processes.sh"
bench_setup unitsbench

"$sim" --address 127.0.0.1 --port 5020 --units "$(seq -s, "$units")" > "$work/gateway.log" 2>&1 &
own $!
for k in $(seq "$units"); do
    "$sim" --address "127.0.0.$((k + 1))" --port 5020 > "$work/sim$k.log" 2>&1 &
    own $!
done
for log in "$work"/gateway.log "$work"/sim*.log; do
    wait_for 20 grep -q serving "$log" || die "a simulator did not start: $(cat "$log")"
done

{
    device_layer_loading "$module" "$arch"
    echo "ZPR_LinkConfigure d1 127.0.0.1 5020 1 2"
    for k in $(seq 2 "$units"); do echo "ZPR_UnitConfigure d$k d1 $k"; done
    for k in $(seq "$units"); do echo "ZPR_PollConfigure d$k 3 0 100 $period"; done
    echo iocInit
} > "$work/units.cmd"
{
    device_layer_loading "$module" "$arch"
    for k in $(seq "$units"); do
        echo "ZPR_LinkConfigure d$k 127.0.0.$((k + 1)) 5020 1 2"
        echo "ZPR_PollConfigure d$k 3 0 100 $period"
    done
    echo iocInit
} > "$work/links.cmd"

cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f\n", sum }'
}

# The good polls of every block in "dbior devZephrun 2", and the failed ones.
polls() {
    ioc_command "dbior devZephrun 2" | tr -d ',' | awk '
        / poll code / { for (i = 1; i <= NF; i++) { if ($i == "good") g += $(i + 1); if ($i == "failed") f += $(i + 1) } }
        END { printf "%d %d\n", g, f }'
}

# ioc_run SCRIPT: "polls/s cpu_us_per_poll failed" over the window.
ioc_run() {
    local ioc_pid cpu0 cpu1 t0 t1 first last
    rm -f "$work/ioc.in" "$work/ioc.log"
    mkfifo "$work/ioc.in"
    (cd "$work" && exec softIoc "$1" < ioc.in > ioc.log 2>&1) &
    ioc_pid=$!
    own $ioc_pid
    exec 3>"$work/ioc.in"
    wait_for 120 grep -q "iocRun: All initialization complete" "$work/ioc.log" ||
        die "the IOC did not boot: $(tail -n 20 "$work/ioc.log")"
    sleep "$warmup"
    first=$(polls); cpu0=$(cpu_ns $ioc_pid); t0=$(date +%s%N)
    sleep "$seconds"
    last=$(polls); cpu1=$(cpu_ns $ioc_pid); t1=$(date +%s%N)
    echo exit >&3
    exec 3>&-
    wait_for 20 own_ended $ioc_pid || end_own KILL $ioc_pid
    wait $ioc_pid 2>/dev/null
    awk -v a="$first" -v b="$last" -v cpu=$((cpu1 - cpu0)) -v ns=$((t1 - t0)) 'BEGIN {
        split(a, f, " "); split(b, l, " "); polls = l[1] - f[1]
        if (polls <= 0) { print "0 0 0"; exit }
        printf "%.1f %.2f %d\n", polls / (ns / 1e9), cpu / 1e3 / polls, l[2] - f[2]
    }'
}

echo "units benchmark: $(basename "$base") $arch, $units devices, a block of 100 registers each every $period ms" \
     "($((units * 1000 / period)) polls/s asked), warm-up $warmup s, window $seconds s, rounds $rounds"
for round in $(seq "$rounds"); do
    echo "$(ioc_run units.cmd) $(ioc_run links.cmd)" >> "$work/rounds.txt"
done
awk -v units="$units" '
    function median(a, n,    i, j, t, b) {
        for (i = 1; i <= n; i++) b[i] = a[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
        return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
    }
    { n = NR; ur[n] = $1; uc[n] = $2; uf += $3; lr[n] = $4; lc[n] = $5; lf += $6
      rr[n] = $4 > 0 ? $1 / $4 : 0; rc[n] = $5 > 0 ? $2 / $5 : 0 }
    END {
        printf "| Run | polls/s | CPU us/poll | failed |\n|---|---|---|---|\n"
        printf "| %d units on one connection | %.0f | %.1f | %d |\n", units, median(ur, n), median(uc, n), uf
        printf "| %d links | %.0f | %.1f | %d |\n", units, median(lr, n), median(lc, n), lf
        printf "units/links: polls/s %.2f, CPU per poll %.2f\n", median(rr, n), median(rc, n)
    }' "$work/rounds.txt"
