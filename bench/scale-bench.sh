#!/usr/bin/env bash
# scale-bench.sh BASE ARCH MODULE SIM [--links N] [--sims K] [--warmup S] [--seconds S] [--as user|root|both] [--quick] [--faults]
# Many links in one stock softIoc: N links (1000), each with one poll block of 10 holding
# registers every 100 ms, to K simulators (10; zephrun-sim SIM, each on a loopback address of its
# own, 127.0.K.1), link n to simulator n mod K. Measured for an IOC run as an ordinary user (a
# user namespace: no real-time priorities, so EPICS 7 does not lock its memory) and as root
# (EPICS 7 calls mlockall: every page mapped is resident, every worker's whole stack with it):
# the time from the IOC's start to the end of iocInit, the IOC's RSS and threads, its CPU per
# poll (all its threads, /proc/PID/task/*/schedstat, over the window), the polls' start
# lateness p99 of the median link and of the worst (dbior devZephrun 2), the pages the
# workers' stacks touched (as an ordinary user, where only those are resident), and the time
# from "exit" to the process's end. Prints figures; asserts none. Runs in a private network
# namespace of its own (loopback only); ends only the processes it started. --faults takes the
# workers down their deepest paths, for the stacks' figure: the frame trace on, every other link
# to an address where nothing listens (its connects refused, a line each time it goes down),
# the others polling addresses the simulator refuses (exception 2).
set -u
if [ $# -lt 4 ]; then
    echo "usage: $0 BASE ARCH MODULE SIM [--links N] [--sims K] [--warmup S] [--seconds S] [--as user|root|both] [--quick]" >&2
    exit 2
fi
base=$(cd "$1" && pwd) arch=$2 module=$(cd "$3" && pwd)
sim=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
shift 4
links=1000 sims=10 warmup=5 seconds=10 as=both faults=0
while [ $# -gt 0 ]; do
    case $1 in
        --links) links=$2; shift ;;
        --sims) sims=$2; shift ;;
        --warmup) warmup=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --as) as=$2; shift ;;
        --quick) links=100 sims=4 warmup=2 seconds=3 ;;
        --faults) faults=1 ;;
        *) echo "scale-bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
for n in "$links" "$sims" "$warmup" "$seconds"; do
    case $n in ''|*[!0-9]*) echo "scale-bench.sh: options take whole numbers" >&2; exit 2 ;; esac
done
if [ "$links" -lt 1 ] || [ "$links" -gt 3000 ] || [ "$sims" -lt 1 ] || [ "$sims" -gt 250 ] ||
   [ "$seconds" -lt 1 ] || [ "$seconds" -gt 600 ] || [ "$warmup" -gt 600 ]; then
    echo "scale-bench.sh: links 1 to 3000, simulators 1 to 250, seconds 1 to 600, warm-up up to 600" >&2
    exit 2
fi
case $as in user|root|both) ;; *) echo "scale-bench.sh: --as user, root or both" >&2; exit 2 ;; esac
here=$(cd "$(dirname "$0")" && pwd)

# The outer call: one namespace per way of running, each a run of this script inside it.
if [ -z "${ZEPHRUN_SCALE_AS:-}" ]; then
    ways=$as
    [ "$as" = both ] && ways="user root"
    status=0
    for way in $ways; do
        if [ $way = root ] && [ "$(id -u)" != 0 ]; then
            echo "scale-bench.sh: as root: not run, not root"
            continue
        fi
        flags=-rn
        [ $way = root ] && flags=-n
        env ZEPHRUN_SCALE_AS=$way unshare $flags sh -c 'ip link set lo up && exec "$@"' sh "$0" \
            "$base" "$arch" "$module" "$sim" --links "$links" --sims "$sims" --warmup "$warmup" \
            --seconds "$seconds" $([ $faults = 1 ] && echo --faults) || status=1
    done
    exit $status
fi

. "$here/processes.sh"
bench_setup scalebench

start_sims "127.0.%d.1" "$sims"

{
    device_layer_loading "$module" "$arch"
    [ $faults = 1 ] && printf '%s\n' "ZPR_Trace 1" "ZPR_DRV_DEBUG 1"
    for n in $(seq 0 $((links - 1))); do
        if [ $faults = 1 ] && [ $((n % 2)) = 1 ]; then
            echo "ZPR_LinkConfigure l$n 127.0.250.1 5020 1 2"
        else
            echo "ZPR_LinkConfigure l$n 127.0.$((n % sims + 1)).1 5020 1 2"
        fi
        echo "ZPR_PollConfigure l$n 3 $([ $faults = 1 ] && echo 4600 || echo $((n % 100))) 10 100"
    done
    echo "iocInit"
} > "$work/st.cmd"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f\n", sum }'; }
polls() { ioc_command "dbior devZephrun 2" | awk '/ poll code / { for (i = 1; i <= NF; i++) if ($i == "good" || $i == "failed") s += $(i + 1) } END { print s + 0 }' | tr -d ,; }

mkfifo "$work/ioc.in"
t0=$(now_ms)
(cd "$work" && exec softIoc st.cmd < ioc.in > ioc.log 2>&1) &
ioc_pid=$!
own $ioc_pid
exec 3>"$work/ioc.in"
wait_for 600 grep -q "iocRun: All initialization complete" "$work/ioc.log" ||
    die "the IOC did not boot: $(tail -n 20 "$work/ioc.log")"
t1=$(now_ms)
[ $faults = 0 ] && grep -q "^devZephrun[ :]\|link down" "$work/ioc.log" && die "faults at iocInit: $(grep -m 3 "^devZephrun[ :]\|link down" "$work/ioc.log")"
locked=no
grep -q "Warning: unable to lock memory" "$work/ioc.log" && locked="no (refused)"
grep -q "^VmLck:[[:space:]]*[1-9]" /proc/$ioc_pid/status && locked=yes
sleep "$warmup"
p0=$(polls); c0=$(cpu_ns $ioc_pid); w0=$(date +%s%N)
sleep "$seconds"
p1=$(polls); c1=$(cpu_ns $ioc_pid); w1=$(date +%s%N)
ioc_command "dbior devZephrun 2" > "$work/report.txt"
rss_kb=$(awk '/^VmRSS:/ { print $2 }' /proc/$ioc_pid/status)
threads=$(awk '/^Threads:/ { print $2 }' /proc/$ioc_pid/status)
# The workers' stacks: the mapping that holds each worker's stack pointer (in
# /proc/PID/task/TID/syscall while it waits in a system call), and how much of it is resident:
# as an ordinary user, the pages its deepest path touched so far.
for task in /proc/$ioc_pid/task/*; do
    case $(cat "$task/comm" 2>/dev/null) in zpr:*) awk '{ print $(NF - 1) }' "$task/syscall" 2>/dev/null ;; esac
done > "$work/sps.txt"
# Addresses in decimal for awk (bash reads hexadecimal; mawk does not).
while read -r sp; do case $sp in 0x*) echo $((sp)) ;; esac; done < "$work/sps.txt" > "$work/sp-dec.txt"
awk '/^[0-9a-f]+-[0-9a-f]+ / { range = $1 } /^Rss:/ { print range, $2 }' /proc/$ioc_pid/smaps |
    while read -r range rss; do echo $((16#${range%-*})) $((16#${range#*-})) "$rss"; done > "$work/maps-dec.txt"
# A base that does not name its threads (3.14): the mappings of the workers' size, 64 KB (68 KB
# with the guard page).
stacks=$(awk 'FILENAME == ARGV[1] { sp[++n] = $1; next }
              { hit = 0; for (i = 1; i <= n; i++) if (sp[i] >= $1 && sp[i] < $2) hit++
                if (!n && ($2 - $1 == 65536 || $2 - $1 == 69632)) hit = 1
                for (i = 0; i < hit; i++) print ($2 - $1) / 1024, $3 }' "$work/sp-dec.txt" "$work/maps-dec.txt" |
         sort -k2 -n | awk '{ v[NR] = $2; size = $1 } END { if (NR) printf "%d of %d KB, resident median %d KB, most %d KB\n", NR, size, v[int((NR + 1) / 2)], v[NR]; else print "none found" }')
e0=$(now_ms)
echo exit >&3
exec 3>&-
wait_for 120 own_ended $ioc_pid ||
    end_own KILL $ioc_pid
e1=$(now_ms)
wait $ioc_pid 2>/dev/null

awk -v way="$ZEPHRUN_SCALE_AS" -v links="$links" -v sims="$sims" -v init=$((t1 - t0)) -v quit=$((e1 - e0)) \
    -v rss="$rss_kb" -v threads="$threads" -v polls=$((p1 - p0)) -v cpu=$((c1 - c0)) -v window=$((w1 - w0)) \
    -v locked="$locked" -v stacks="$stacks" -v faults=$faults -v base="$(basename "$base")" -v arch="$arch" '
    / poll start lateness / { for (i = 1; i <= NF; i++) if ($i == "p99") { v = $(i + 1); sub(/,/, "", v); p99[++n] = v + 0 } }
    END {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && p99[j - 1] > p99[j]; j--) { t = p99[j]; p99[j] = p99[j - 1]; p99[j - 1] = t }
        printf "scale: %s %s, %d links to %d simulators, one block of 10 registers each every 100 ms, as %s (memory locked: %s)%s\n",
               base, arch, links, sims, way == "root" ? "root" : "an ordinary user", locked, faults ? "; with faults and the trace" : ""
        printf "  iocInit %.1f s, exit %.1f s; RSS %.1f MB, %d threads\n", init / 1000, quit / 1000, rss / 1024, threads
        printf "  %.0f polls/s, CPU %.1f us per poll (%.1f %% of a core); lateness p99 of the median link %.2f ms, of the worst %.2f ms\n",
               polls / (window / 1e9), cpu / polls / 1e3, cpu / window * 100, n ? p99[int((n + 1) / 2)] : 0, n ? p99[n] : 0
        printf "  workers'\'' stacks: %s\n", stacks
    }' "$work/report.txt"
