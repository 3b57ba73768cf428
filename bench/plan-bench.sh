#!/usr/bin/env bash
# plan-bench.sh BASE ARCH MODULE SIM [--warmup S] [--seconds S] [--quick]
# The device layer's planned polls in EPICS base's stock softIoc against zephrun-sim SIM on
# 127.0.0.1 (MODULE built by tests/epics/module.sh). Nothing is asserted; it prints figures.
#   (a) 2000 inputs (I/O Intr) scattered over the four read codes with gaps, on one link every
#       100 ms, read three ways: through the blocks the link plans, through a plan written by
#       hand (ZPR_PollConfigure of whole runs of 125 registers or 2000 bits), and through one
#       configured block per record. For each: transactions per second (the link's packets),
#       the IOC's CPU (all threads, /proc/PID/task/*/schedstat) and the periods skipped.
#   (c) in one IOC, 2000 Zephrun ai on a planned block ("1 second") beside 2000 of base's soft
#       ai ("2 second", a constant INP): the CPU per record update of each scan's thread, and
#       the link's worker per update of its records.
# Runs in a private network namespace of its own (loopback only).
set -u
if [ $# -lt 4 ]; then
    echo "usage: $0 BASE ARCH MODULE SIM [--warmup S] [--seconds S] [--quick]" >&2
    exit 2
fi
base=$(cd "$1" && pwd) arch=$2 module=$(cd "$3" && pwd)
sim=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
shift 4
warmup=3 seconds=10
while [ $# -gt 0 ]; do
    case $1 in
        --warmup) warmup=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --quick) warmup=1 seconds=3 ;;
        *) echo "plan-bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
for n in "$warmup" "$seconds"; do
    case $n in ''|*[!0-9]*) echo "plan-bench.sh: options take whole numbers" >&2; exit 2 ;; esac
done
[ "$seconds" -ge 1 ] && [ "$seconds" -le 600 ] && [ "$warmup" -le 600 ] ||
    { echo "plan-bench.sh: seconds 1 to 600, warm-up up to 600" >&2; exit 2; }

if [ -z "${ZEPHRUN_PRIVATE_NET:-}" ]; then
    exec "$(dirname "$0")/../tests/epics/private-net.sh" "$0" \
        "$base" "$arch" "$module" "$sim" --warmup "$warmup" --seconds "$seconds"
fi

export PATH="$base/bin/$arch:$PATH"
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1
unset TOP
work=$(mktemp -d /tmp/zephrun-planbench.XXXXXX)
. "$(dirname "$0")/../tests/epics/ioc-console.sh"
pids=()

die() {
    echo "plan-bench.sh: $*" >&2
    exit 1
}

cleanup() {
    local pid
    exec 3>&- 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
ioc_lost() { die "IOC: no end of '$1'"; }

"$sim" --address 127.0.0.1 --port 5020 > "$work/sim.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q serving "$work/sim.log" || die "the simulator did not start: $(cat "$work/sim.log")"

# ---------------------------------------------------------------- the databases
# 500 records a code: a register record reads 1 or 2 registers, a bit record 1 bit; between
# two records a gap of 0 to 3 addresses mostly, and now and then one too wide to read along.
awk 'BEGIN {
    srand(18)
    for (code = 1; code <= 4; code++) {
        bits = code <= 2; at = 0
        for (n = 0; n < 500; n++) {
            width = bits ? 1 : (rand() < 0.3 ? 2 : 1)
            printf "%d %d %d\n", code, at, width
            r = rand(); wide = bits ? 0.992 : 0.9
            gap = r < 0.5 ? 0 : r < wide ? int(rand() * 4) : (bits ? 260 : 20)
            at += width + gap
        }
    }
}' > "$work/layout.txt"
awk '{ type = $3 == 2 ? " INT32" : ""; kind = $1 <= 2 ? "bi" : "ai"
       printf "record(%s, \"r%d\") { field(DTYP, \"Zephrun\") field(INP, \"@plc %d %d%s\") field(SCAN, \"I/O Intr\") }\n",
              kind, NR, $1, $2, type }' "$work/layout.txt" > "$work/inputs.db"
max_bits=$(awk '$1 <= 2 && $2 + $3 > m { m = $2 + $3 } END { print m }' "$work/layout.txt")
max_registers=$(awk '$1 >= 3 && $2 + $3 > m { m = $2 + $3 } END { print m }' "$work/layout.txt")
[ "$max_bits" -le 2048 ] && [ "$max_registers" -le 4384 ] || die "the layout passes the simulator's map"

# By hand: each code's whole span in runs of the largest count.
awk '{ end = $2 + $3; if (end > last[$1]) last[$1] = end }
     END { for (code = 1; code <= 4; code++) {
               step = code <= 2 ? 2000 : 125
               for (at = 0; at < last[code]; at += step) {
                   n = last[code] - at < step ? last[code] - at : step
                   printf "ZPR_PollConfigure plc %d %d %d 100\n", code, at, n } } }' \
    "$work/layout.txt" > "$work/hand.cmd"
awk '{ printf "ZPR_PollConfigure plc %d %d %d 100\n", $1, $2, $3 }' "$work/layout.txt" > "$work/each.cmd"
: > "$work/planned.cmd"

# (c): Zephrun ai on input registers every second, soft ai every 2 s.
awk 'BEGIN { for (n = 0; n < 2000; n++) {
    printf "record(ai, \"z%d\") { field(DTYP, \"Zephrun\") field(INP, \"@plc 4 %d\") field(SCAN, \"1 second\") }\n", n, n
    printf "record(ai, \"s%d\") { field(INP, \"%d\") field(SCAN, \"2 second\") }\n", n, n } }' > "$work/beside.db"

# ---------------------------------------------------------------- measuring
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f\n", sum }'
}

# thread_ns PID PATTERN: CPU time of the threads whose name matches, in ns.
thread_ns() {
    local task sum=0
    for task in /proc/"$1"/task/*; do
        grep -qE "$2" "$task/comm" 2>/dev/null || continue
        sum=$((sum + $(awk '{ print $1 }' "$task/schedstat")))
    done
    echo $sum
}

packets() { ioc_command "dbior devZephrun 1" | sed -n 's/.*packets \([0-9]*\),.*/\1/p' | head -n 1; }
skipped() { ioc_command "dbior devZephrun 2" | sed -n 's/.* skipped \([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }'; }

# boot SCRIPT_LINES DB: starts the IOC; sets ioc_pid.
boot() {
    rm -f "$work/ioc.in" "$work/ioc.log"
    mkfifo "$work/ioc.in"
    { device_layer_loading "$module" "$arch"; echo "ZPR_LinkConfigure plc 127.0.0.1 5020 1 2 100"
      cat "$1"; echo "dbLoadRecords $2"; echo "iocInit"; } > "$work/st.cmd"
    (cd "$work" && exec softIoc st.cmd < ioc.in > ioc.log 2>&1) &
    ioc_pid=$!
    pids+=($ioc_pid)
    exec 3>"$work/ioc.in"
    wait_for 120 grep -q "iocRun: All initialization complete" "$work/ioc.log" ||
        die "the IOC did not boot: $(tail -n 20 "$work/ioc.log")"
    grep -q "^devZephrun: " "$work/ioc.log" && die "bad records: $(grep "^devZephrun: " "$work/ioc.log" | head -3)"
    sleep "$warmup"
}

stop() {
    echo exit >&3
    exec 3>&-
    wait_for 20 eval '! kill -0 $ioc_pid 2>/dev/null' || kill -KILL $ioc_pid 2>/dev/null
    wait $ioc_pid 2>/dev/null
}

echo "planned polls: $(basename "$base") $arch, warm-up $warmup s, window $seconds s"
echo "(a) 2000 inputs, I/O Intr, 500 on each read code with gaps, every 100 ms"
printf '%-28s %7s %12s %10s %14s\n' "plan" "blocks" "tx/s" "CPU %" "skipped/s"
for plan in planned hand each; do
    boot "$work/$plan.cmd" "$work/inputs.db"
    blocks=$(ioc_command "dbior devZephrun 2" | grep -c "poll code")
    p0=$(packets); s0=$(skipped); c0=$(cpu_ns $ioc_pid); t0=$(date +%s%N)
    sleep "$seconds"
    p1=$(packets); s1=$(skipped); c1=$(cpu_ns $ioc_pid); t1=$(date +%s%N)
    stop
    case $plan in
        planned) name="planned by the link" ;;
        hand) name="by hand (whole runs)" ;;
        each) name="one block per record" ;;
    esac
    awk -v name="$name" -v b="$blocks" -v p=$((p1 - p0)) -v s=$((s1 - s0)) -v c=$((c1 - c0)) -v t=$((t1 - t0)) \
        'BEGIN { printf "%-28s %7d %12.0f %10.1f %14.1f\n", name, b, p / (t / 1e9), c / t * 100, s / (t / 1e9) }'
done

echo "(c) 2000 Zephrun ai on a planned block every 1 s beside 2000 soft ai every 2 s, one IOC"
boot "$work/planned.cmd" "$work/beside.db"
z0=$(thread_ns $ioc_pid '^scan-?1$'); s0=$(thread_ns $ioc_pid '^scan-?2$'); w0=$(thread_ns $ioc_pid '^zpr:plc$')
t0=$(date +%s%N)
sleep "$seconds"
z1=$(thread_ns $ioc_pid '^scan-?1$'); s1=$(thread_ns $ioc_pid '^scan-?2$'); w1=$(thread_ns $ioc_pid '^zpr:plc$')
t1=$(date +%s%N)
stop
awk -v z=$((z1 - z0)) -v s=$((s1 - s0)) -v w=$((w1 - w0)) -v t=$((t1 - t0)) 'BEGIN {
    window = t / 1e9; zu = 2000 * window; su = 1000 * window
    printf "Zephrun ai: %.2f us per update in its scan thread, %.2f us with the worker polling its block\n", z / zu / 1e3, (z + w) / zu / 1e3
    printf "soft ai:    %.2f us per update in its scan thread\n", s / su / 1e3
    if (s > 0) printf "ratio Zephrun / soft: %.2f in the scan threads, %.2f with the worker\n", (z / zu) / (s / su), ((z + w) / zu) / (s / su)
}'
