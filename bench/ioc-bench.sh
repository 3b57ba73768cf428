#!/usr/bin/env bash
# ioc-bench.sh BASE ARCH MODULE SIM FLOOR [--links K] [--blocks B] [--warmup S] [--seconds S] [--rounds N] [--quick]
# The device layer in EPICS base's stock softIoc under load, beside its floor. K links to K
# simulators (zephrun-sim SIM on 127.0.0.1 to 127.0.0.K), B poll blocks of 100 holding
# registers each every 100 ms on every link. First the IOC at rest, then rounds (3; --quick: 1
# of 3 s) of three runs one after the other against the same simulators, each with a warm-up
# and then a measured window:
#   idle     (once) the IOC with no link, for its own CPU time at rest;
#   floor    the same polls from a bare loop on libZephrun (FLOOR, zephrun-ioc-floor), a thread
#            per link;
#   bare     the IOC with the links and their poll blocks and no record;
#   records  the IOC with an ai record on every register, SCAN "I/O Intr" (K x B x 100).
# The IOC's CPU time is that of all its threads over the window (/proc/PID/task/*/schedstat),
# its polls and the lateness of their starts come from "dbior devZephrun 3" at both ends of the
# window. "bare" less "floor" is what the device layer adds to the library's transactions;
# "records" less "bare" is the records' own processing. Figures are medians over the rounds.
# Prints figures and ratios, asserts none.
# Runs in a private network namespace of its own (loopback only); ends only the processes it
# started (bench/processes.sh). ZEPHRUN_IOC_PRELOAD, when set,
# is preloaded into the IOC alone, as for devices.sh: a sanitizer's runtime, the module built
# with it; a report from it ends the run.
set -u
if [ $# -lt 5 ]; then
    echo "usage: $0 BASE ARCH MODULE SIM FLOOR [--links K] [--blocks B] [--warmup S] [--seconds S] [--rounds N] [--quick]" >&2
    exit 2
fi
base=$(cd "$1" && pwd) arch=$2 module=$(cd "$3" && pwd)
sim=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
floor=$(cd "$(dirname "$5")" && pwd)/$(basename "$5")
shift 5
links=20 blocks=5 warmup=3 seconds=10 rounds=3 count=100 period=100
while [ $# -gt 0 ]; do
    case $1 in
        --links) links=$2; shift ;;
        --blocks) blocks=$2; shift ;;
        --warmup) warmup=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        --quick) warmup=1 seconds=3 rounds=1 ;;
        *) echo "ioc-bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
for n in "$links" "$blocks" "$warmup" "$seconds" "$rounds"; do
    case $n in ''|*[!0-9]*) echo "ioc-bench.sh: options take whole numbers" >&2; exit 2 ;; esac
done
# The simulator holds 4608 registers: 46 blocks of 100.
if [ "$links" -lt 1 ] || [ "$links" -gt 200 ] || [ "$blocks" -lt 1 ] || [ "$blocks" -gt 46 ] ||
   [ "$seconds" -lt 1 ] || [ "$seconds" -gt 600 ] || [ "$warmup" -gt 600 ] || [ "$rounds" -lt 1 ] ||
   [ "$rounds" -gt 20 ]; then
    echo "ioc-bench.sh: links 1 to 200, blocks 1 to 46, seconds 1 to 600, warm-up up to 600, rounds 1 to 20" >&2
    exit 2
fi

if [ -z "${ZEPHRUN_PRIVATE_NET:-}" ]; then
    exec "$(dirname "$0")/../tests/epics/private-net.sh" "$0" \
        "$base" "$arch" "$module" "$sim" "$floor" --links "$links" --blocks "$blocks" \
        --warmup "$warmup" --seconds "$seconds" --rounds "$rounds"
fi

. "$(dirname "$0")/processes.sh"
bench_setup iocbench


# ---------------------------------------------------------------- the simulators
start_sims "127.0.0.%d" "$links"

# ---------------------------------------------------------------- the IOC's scripts
{
    device_layer_loading "$module" "$arch"
    for k in $(seq "$links"); do
        echo "ZPR_LinkConfigure link$k 127.0.0.$k 5020 1 2"
        for b in $(seq 0 $((blocks - 1))); do
            echo "ZPR_PollConfigure link$k 3 $((b * count)) $count $period"
        done
    done
} > "$work/links.cmd"
head -n 6 "$work/links.cmd" > "$work/idle.cmd"
echo "iocInit" >> "$work/idle.cmd"
# ZEPHRUN_BENCH_SETUP: a command for the IOC's shell before iocInit, in both IOCs with links
# (callbackParallelThreads 4 Low, say, on 3.15 and later).
{ cat "$work/links.cmd"; echo "${ZEPHRUN_BENCH_SETUP:-}"; echo "iocInit"; } > "$work/bare.cmd"
{ cat "$work/links.cmd"; echo "dbLoadRecords $work/records.db"; echo "${ZEPHRUN_BENCH_SETUP:-}"; echo "iocInit"; } > "$work/records.cmd"
awk -v links="$links" -v registers=$((blocks * count)) 'BEGIN {
    for (k = 1; k <= links; k++)
        for (r = 0; r < registers; r++)
            printf "record(ai, \"l%d:r%d\") { field(DTYP, \"Zephrun\") field(INP, \"@link%d 3 %d\") field(SCAN, \"I/O Intr\") }\n", k, r, k, r
}' > "$work/records.db"

# ---------------------------------------------------------------- measuring
# CPU time of all of a process's threads so far, in ns.
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f\n", sum }'
}


# From a report of dbior level 3: "polls N failed N skipped N" and then the lateness buckets,
# "start-end:count" each, summed over the links.
report_summary() {
    awk '
        / poll code / {
            for (i = 1; i <= NF; i++) {
                if ($i == "good") polls += $(i + 1)
                if ($i == "failed") { polls += $(i + 1); failed += $(i + 1) }
                if ($i == "skipped") skipped += $(i + 1)
            }
        }
        /^  lateness us/ {
            for (i = 4; i <= NF; i++) { split($i, p, ":"); late[p[1]] += p[2] }
        }
        END {
            printf "polls %d failed %d skipped %d", polls, failed, skipped
            for (b in late) printf " %s:%d", b, late[b]
            printf "\n"
        }' | tr -d ','
}

# window_figures FIRST LAST CPU_NS WINDOW_NS: "polls failed skipped cpu_s p50_ms p99_ms window_s"
# of the window between two summaries.
window_figures() {
    awk -v first="$1" -v last="$2" -v cpu="$3" -v window="$4" 'BEGIN {
        n = split(first, a, " "); for (i = 7; i <= n; i++) { split(a[i], p, ":"); late[p[1]] -= p[2] }
        n = split(last, a, " ");  for (i = 7; i <= n; i++) { split(a[i], p, ":"); late[p[1]] += p[2] }
        split(first, f, " "); split(last, l, " ")
        polls = l[2] - f[2]; failed = l[4] - f[4]; skipped = l[6] - f[6]
        # Buckets in order of their start; a percentile is the end of its bucket (the start of
        # the last, open one).
        m = 0
        for (b in late) if (late[b] > 0) { split(b, r, "-"); start[++m] = r[1] + 0; end_[m] = r[2] + 0; cnt[m] = late[b] }
        for (i = 2; i <= m; i++)
            for (j = i; j > 1 && start[j - 1] > start[j]; j--) {
                t = start[j]; start[j] = start[j - 1]; start[j - 1] = t
                t = end_[j]; end_[j] = end_[j - 1]; end_[j - 1] = t
                t = cnt[j]; cnt[j] = cnt[j - 1]; cnt[j - 1] = t
            }
        total = 0; for (i = 1; i <= m; i++) total += cnt[i]
        p50 = p99 = 0
        seen = 0
        for (i = 1; i <= m; i++) {
            seen += cnt[i]; v = (end_[i] ? end_[i] : start[i]) / 1000
            if (!d50 && seen > int(0.50 * total)) { p50 = v; d50 = 1 }
            if (!d99 && seen > int(0.99 * total)) { p99 = v; d99 = 1 }
        }
        printf "%d %d %d %.4f %.2f %.2f %.3f\n", polls, failed, skipped, cpu / 1e9, p50, p99, window / 1e9
    }'
}

# ioc_run SCRIPT: boots the IOC, warms up, measures the window; prints window_figures (the
# IOC without links prints its CPU time alone).
ioc_run() {
    local script=$1 ioc_pid first= last= cpu0 cpu1 t0 t1 idle=0
    [ "$script" = idle.cmd ] && idle=1
    rm -f "$work/ioc.in" "$work/ioc.log"
    mkfifo "$work/ioc.in"
    (cd "$work" && exec env ${ZEPHRUN_IOC_PRELOAD:+LD_PRELOAD="$ZEPHRUN_IOC_PRELOAD"} \
        softIoc "$script" < ioc.in > ioc.log 2>&1) &
    ioc_pid=$!
    own $ioc_pid
    exec 3>"$work/ioc.in"
    wait_for 120 grep -q "iocRun: All initialization complete" "$work/ioc.log" ||
        die "the IOC did not boot: $(tail -n 20 "$work/ioc.log")"
    sleep "$warmup"
    cpu0=$(cpu_ns $ioc_pid); t0=$(date +%s%N)
    [ $idle = 1 ] || first=$(ioc_command "dbior devZephrun 3" | report_summary)
    sleep "$seconds"
    cpu1=$(cpu_ns $ioc_pid); t1=$(date +%s%N)
    if [ $idle = 0 ]; then
        ioc_command "dbior devZephrun 3" > "$work/report.txt"
        last=$(report_summary < "$work/report.txt")
        # ZEPHRUN_BENCH_REPORT=1: the IOC's last report on standard error.
        [ "${ZEPHRUN_BENCH_REPORT:-}" = 1 ] && { echo "--- $script" && cat "$work/report.txt"; } >&2
    fi
    if grep -qi "ring buffer\|overflow\|queue full" "$work/ioc.log"; then
        echo "note: the IOC reported: $(grep -i -m 3 "ring buffer\|overflow\|queue full" "$work/ioc.log")" >&2
    fi
    echo exit >&3
    exec 3>&-
    wait_for 20 own_ended $ioc_pid || end_own KILL $ioc_pid
    wait $ioc_pid 2>/dev/null
    # A sanitizer's report at exit (leaks, say) shows only in the output.
    if grep -q -E 'Sanitizer|runtime error:' "$work/ioc.log"; then
        grep -A 30 -E 'Sanitizer|runtime error:' "$work/ioc.log" | head -60 >&2
        die "a sanitizer reported in the IOC"
    fi
    if [ $idle = 1 ]; then
        echo $((cpu1 - cpu0))
    else
        window_figures "$first" "$last" $((cpu1 - cpu0)) $((t1 - t0))
    fi
}

# ---------------------------------------------------------------- the runs
records=$((links * blocks * count))
echo "IOC benchmark: $(basename "$base") $arch, $links links, $blocks blocks of $count registers each every $period ms" \
     "($((links * blocks * 1000 / period)) polls/s, $records records), warm-up $warmup s, window $seconds s, rounds $rounds"
idle_ns=$(ioc_run idle.cmd) || exit 1
# Rounds of floor, bare, records; a line of their figures each.
for round in $(seq "$rounds"); do
    floor_line=$("$floor" --links "$links" --blocks "$blocks" --count "$count" --period-ms "$period" \
                 --port 5020 --warmup "$warmup" --seconds "$seconds") || die "the floor did not run"
    floor_figures=$(echo "$floor_line" | awk '{ print $4, $6, $8, $10, $12, $14, $2 }')
    bare_figures=$(ioc_run bare.cmd) || exit 1
    records_figures=$(ioc_run records.cmd) || exit 1
    echo "$floor_figures $bare_figures $records_figures" >> "$work/rounds.txt"
done

# Every figure is the median over the rounds, every ratio the median of the ratios within a
# round; failed polls and skipped periods are summed, the worst p99 is beside the median.
awk -v idle="$idle_ns" -v seconds="$seconds" -v count="$count" -v records="$records" '
    function median(a, n,    i, j, t, b) {
        for (i = 1; i <= n; i++) b[i] = a[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
        return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
    }
    {
        n = NR
        for (run = 0; run < 3; run++) {
            o = run * 7
            polls = $(o + 1); cpu = $(o + 4); window = $(o + 7)
            rate[run, n] = polls / window; failed[run] += $(o + 2); skipped[run] += $(o + 3)
            per[run, n] = cpu / polls * 1e6; core[run, n] = cpu / window * 100
            p50[run, n] = $(o + 5); p99[run, n] = $(o + 6); if ($(o + 6) > worst[run]) worst[run] = $(o + 6)
        }
        fc = per[0, n]; bc = per[1, n]; rc = per[2, n]; ic = idle / 1e3 / ($8 / $14) / seconds
        own[n] = rc - bc; ic_[n] = ic
        withRecords[n] = rc / fc; less[n] = bc / fc; lessIdle[n] = (bc - ic) / fc
    }
    END {
        name[0] = "floor: bare loop on libZephrun"; name[1] = "IOC, links and polls, no record"
        name[2] = sprintf("IOC, %d ai, I/O Intr", records)
        printf "| Run | polls/s | failed | skipped | CPU us/poll | CPU %% of a core | lateness p50 / p99 ms (worst p99) |\n"
        printf "|---|---|---|---|---|---|---|\n"
        for (run = 0; run < 3; run++) {
            for (i = 1; i <= n; i++) { a[i] = rate[run, i]; c[i] = per[run, i]; d[i] = core[run, i]; e[i] = p50[run, i]; g[i] = p99[run, i] }
            printf "| %s | %.0f | %d | %d | %.1f | %.1f | %.2f / %.2f (%.2f) |\n", name[run], median(a, n), failed[run],
                   skipped[run], median(c, n), median(d, n), median(e, n), median(g, n), worst[run]
        }
        o = median(own, n)
        printf "records'\'' own processing: %.1f us per poll, %.3f us per record update\n", o, o / count
        printf "the IOC without links: %.2f %% of a core, %.1f us per poll of the others\n", idle / 1e9 / seconds * 100, median(ic_, n)
        printf "IOC/floor CPU per poll: with records %.2f; less the records'\'' processing %.2f (goal: 1.3 at most); less the IOC at rest too %.2f\n",
               median(withRecords, n), median(less, n), median(lessIdle, n)
    }' "$work/rounds.txt"
