#!/usr/bin/env bash
# plan-bench.sh BASE ARCH MODULE SIM [--warmup S] [--seconds S] [--rounds N] [--quick]
# The device layer's planned polls in EPICS base's stock softIoc against zephrun-sim SIM on
# 127.0.0.1 (MODULE built by tests/epics/module.sh). Nothing is asserted; it prints figures.
#   (a) 2000 inputs (I/O Intr) scattered over the four read codes with gaps, on one link every
#       100 ms, read five ways: through the blocks the link plans with its default limits, and
#       with the widest gaps (ZPR_PlanConfigure plc 125 2000); through the fewest-blocks plan
#       written by hand (each block from the first record the ones before leave out, as long as
#       one read carries); through whole runs of 125 registers or 2000 bits from 0 by hand;
#       and through one configured block per record. For each: transactions per second (the
#       link's packets), the IOC's CPU (all threads, /proc/PID/task/*/schedstat) and the
#       periods skipped.
#   (c) the cost of a record update: 2000 Zephrun ai reading RVAL from 16 configured blocks of
#       125 input registers every 100 ms (I/O Intr), against 2000 of base's "Raw Soft Channel"
#       ai reading RVAL from a DB link, in 16 groups each woken by an event record posting its
#       event every 100 ms (SCAN Event, as I/O Intr wakes a block's records). Each side's IOC
#       is measured with its ai and without them (the same blocks, the same event records),
#       all threads; the difference per update is the record's cost. Medians of the rounds.
# Runs in a private network namespace of its own (loopback only); ends only the processes it
# started.
set -u
if [ $# -lt 4 ]; then
    echo "usage: $0 BASE ARCH MODULE SIM [--warmup S] [--seconds S] [--quick]" >&2
    exit 2
fi
base=$(cd "$1" && pwd) arch=$2 module=$(cd "$3" && pwd)
sim=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
shift 4
warmup=3 seconds=10 rounds=3
while [ $# -gt 0 ]; do
    case $1 in
        --warmup) warmup=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        --quick) warmup=1 seconds=3 rounds=1 ;;
        *) echo "plan-bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
for n in "$warmup" "$seconds" "$rounds"; do
    case $n in ''|*[!0-9]*) echo "plan-bench.sh: options take whole numbers" >&2; exit 2 ;; esac
done
[ "$seconds" -ge 1 ] && [ "$seconds" -le 600 ] && [ "$warmup" -le 600 ] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] ||
    { echo "plan-bench.sh: seconds 1 to 600, warm-up up to 600, rounds 1 to 20" >&2; exit 2; }

if [ -z "${ZEPHRUN_PRIVATE_NET:-}" ]; then
    exec "$(dirname "$0")/../tests/epics/private-net.sh" "$0" \
        "$base" "$arch" "$module" "$sim" --warmup "$warmup" --seconds "$seconds" --rounds "$rounds"
fi

. "$(dirname "$0")/processes.sh"
bench_setup planbench

start_sims 127.0.0.%d 1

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
# The fewest blocks: each starts at the first record that the blocks before leave out and takes
# every record after it that ends within one read (the layout is in address order per code).
awk 'function flush() { if (n) printf "ZPR_PollConfigure plc %d %d %d 100\n", code, first, end - first }
     { step = $1 <= 2 ? 2000 : 125
       if (!n || $1 != code || $2 + $3 - first > step) { flush(); code = $1; first = $2; end = 0; n = 0 }
       if ($2 + $3 > end) end = $2 + $3; n++ }
     END { flush() }' "$work/layout.txt" > "$work/fewest.cmd"
: > "$work/planned.cmd"
echo "ZPR_PlanConfigure plc 125 2000" > "$work/widest.cmd"

# (c): 16 blocks of 125 input registers every 100 ms, with and without 2000 Zephrun ai on them;
# 16 event records posting events 1 to 16 every 100 ms, with and without 2000 Raw Soft Channel
# ai (125 a group, each reading a longin of its group's).
awk 'BEGIN { for (b = 0; b < 16; b++) printf "ZPR_PollConfigure plc 4 %d 125 100\n", b * 125 }' > "$work/blocks.cmd"
awk 'BEGIN { for (n = 0; n < 2000; n++)
    printf "record(ai, \"z%d\") { field(DTYP, \"Zephrun\") field(INP, \"@plc 4 %d\") field(SCAN, \"I/O Intr\") }\n", n, n }' > "$work/zephrun-ai.db"
awk 'BEGIN { for (g = 1; g <= 16; g++) {
    printf "record(event, \"e%d\") { field(SCAN, \".1 second\") field(VAL, \"%d\") }\n", g, g
    printf "record(longin, \"v%d\") { field(VAL, \"%d\") }\n", g, 100 + g } }' > "$work/events.db"
awk 'BEGIN { for (n = 0; n < 2000; n++) { g = int(n / 125) + 1
    printf "record(ai, \"s%d\") { field(DTYP, \"Raw Soft Channel\") field(INP, \"v%d NPP\") field(SCAN, \"Event\") field(EVNT, \"%d\") }\n", n, g, g } }' > "$work/soft-ai.db"
: > "$work/none.cmd"
: > "$work/empty.db"

# ---------------------------------------------------------------- measuring
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f\n", sum }'
}

packets() { ioc_command "dbior devZephrun 1" | sed -n 's/.*packets \([0-9]*\),.*/\1/p' | head -n 1; }
skipped() { ioc_command "dbior devZephrun 2" | sed -n 's/.* skipped \([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }'; }

# boot SCRIPT_LINES DB...: starts the IOC; sets ioc_pid.
boot() {
    local script=$1 db; shift
    rm -f "$work/ioc.in" "$work/ioc.log"
    mkfifo "$work/ioc.in"
    { device_layer_loading "$module" "$arch"; echo "ZPR_LinkConfigure plc 127.0.0.1 5020 1 2 100"
      cat "$script"; for db in "$@"; do echo "dbLoadRecords $db"; done; echo "iocInit"; } > "$work/st.cmd"
    (cd "$work" && exec softIoc st.cmd < ioc.in > ioc.log 2>&1) &
    ioc_pid=$!
    own $ioc_pid
    exec 3>"$work/ioc.in"
    wait_for 120 grep -q "iocRun: All initialization complete" "$work/ioc.log" ||
        die "the IOC did not boot: $(tail -n 20 "$work/ioc.log")"
    grep -q "^devZephrun[ :]" "$work/ioc.log" && die "bad records: $(grep "^devZephrun[ :]" "$work/ioc.log" | head -3)"
    sleep "$warmup"
}

stop() {
    echo exit >&3
    exec 3>&-
    wait_for 20 own_ended $ioc_pid ||
        end_own KILL $ioc_pid
    wait $ioc_pid 2>/dev/null
}

echo "planned polls: $(basename "$base") $arch, warm-up $warmup s, window $seconds s, rounds of (c) $rounds"
echo "(a) 2000 inputs, I/O Intr, 500 on each read code with gaps, every 100 ms"
printf '%-36s %7s %12s %10s %14s\n' "plan" "blocks" "tx/s" "CPU %" "skipped/s"
for plan in planned widest fewest hand each; do
    boot "$work/$plan.cmd" "$work/inputs.db"
    blocks=$(ioc_command "dbior devZephrun 2" | grep -c "poll code")
    p0=$(packets); s0=$(skipped); c0=$(cpu_ns $ioc_pid); t0=$(date +%s%N)
    sleep "$seconds"
    p1=$(packets); s1=$(skipped); c1=$(cpu_ns $ioc_pid); t1=$(date +%s%N)
    stop
    case $plan in
        planned) name="planned, default gaps (16, 256)" ;;
        widest) name="planned, widest gaps (125, 2000)" ;;
        fewest) name="fewest blocks, by hand" ;;
        hand) name="whole runs from 0, by hand" ;;
        each) name="one block per record" ;;
    esac
    awk -v name="$name" -v b="$blocks" -v p=$((p1 - p0)) -v s=$((s1 - s0)) -v c=$((c1 - c0)) -v t=$((t1 - t0)) \
        'BEGIN { printf "%-36s %7d %12.0f %10.1f %14.1f\n", name, b, p / (t / 1e9), c / t * 100, s / (t / 1e9) }'
    eval "tx_$plan=\$(( (p1 - p0) * 1000000000 / (t1 - t0) ))"
done
awk -v d="$tx_planned" -v w="$tx_widest" -v f="$tx_fewest" -v h="$tx_hand" 'BEGIN {
    printf "transactions / the fewest-blocks plan: planned at the default %.2f, at the widest gaps %.2f; whole runs by hand %.2f\n", d / f, w / f, h / f }'

echo "(c) a record update: 2000 ai, I/O Intr on 16 blocks every 100 ms, against 2000 Raw Soft Channel ai woken by 16 event records"
# cost SCRIPT DB...: the IOC's CPU over the window, in ns.
cost() {
    local c0 c1 t0 t1
    boot "$@"
    c0=$(cpu_ns $ioc_pid); t0=$(date +%s%N)
    sleep "$seconds"
    c1=$(cpu_ns $ioc_pid); t1=$(date +%s%N)
    stop
    echo "$((c1 - c0)) $((t1 - t0))"
}
for round in $(seq "$rounds"); do
    echo "$(cost "$work/blocks.cmd" "$work/zephrun-ai.db") $(cost "$work/blocks.cmd" "$work/empty.db")" \
         "$(cost "$work/none.cmd" "$work/events.db" "$work/soft-ai.db") $(cost "$work/none.cmd" "$work/events.db")" >> "$work/cost.txt"
done
awk -v seconds="$seconds" '
    function median(a, n,    i, j, t, b) {
        for (i = 1; i <= n; i++) b[i] = a[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
        return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
    }
    {
        # CPU per second of each IOC, then per update: 2000 records at 10 Hz.
        zw = $1 / $2; zo = $3 / $4; sw = $5 / $6; so = $7 / $8
        z[NR] = (zw - zo) * 1e9 / 20000 / 1e3; s[NR] = (sw - so) * 1e9 / 20000 / 1e3; r[NR] = z[NR] / s[NR]
        zb[NR] = zo * 100; sb[NR] = so * 100
    }
    END {
        printf "Zephrun ai:          %.2f us per update (its IOC without the ai: %.1f %% of a core)\n", median(z, NR), median(zb, NR)
        printf "Raw Soft Channel ai: %.2f us per update (its IOC without the ai: %.1f %% of a core)\n", median(s, NR), median(sb, NR)
        printf "ratio Zephrun / Raw Soft Channel: %.2f (median of %d rounds)\n", median(r, NR), NR
    }' "$work/cost.txt"
