#!/usr/bin/env bash
# devices.sh BASE ARCH MODULE SIM
# What the device layer does over time and beside other processes, in EPICS base's stock
# softIoc against zephrun-sim on loopback: a stalled device beside a healthy link (iocInit held
# up once, polls and writes bounded), a device stopped and started again, the pauses of a
# reconnect and of a lasting exception answer, a link to a closed port, writes queued behind a
# stopped device, the report, exit beside a stalled device; IOCs of their own for the phases of
# links and whole trace lines, dead links at iocInit, a console that blocks, lines on a pipe
# under load and a full callback queue. The values, conversions, alarms and bad records of every
# record family are the module's own tests (ZephrunApp/test). BASE is an EPICS base tree built
# for ARCH, MODULE this module built against it (lib/ARCH, dbd/), SIM the zephrun-sim binary.
# Runs in a private network namespace of its own; exits non-zero after printing every check
# that failed. ZEPHRUN_IOC_PRELOAD, when set, is preloaded into the IOC alone: the runtime of a
# sanitizer the module was built with (the stock softIoc is not).
set -u
. "$(dirname "$0")/checks.sh"

# ---------------------------------------------------------------- the devices
# A: hr 100.. INT16 -2, then 0xFFFE and 0x7960 twice (read back through ZPR_Read).
mkfifo "$work/simA.in" "$work/ioc.in"
exec 4<>"$work/simA.in"
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
start_sim simA 127.0.0.1 hr:100=-2,0xFFFE,0x7960,0x7960
start_sim simB 127.0.0.2                 # stalled from the start
kill -STOP "$simB_pid"
start_sim simC 127.0.0.3 hr:0=42         # stopped and started again
SIM_PORT=502 start_sim simD 127.0.0.5 hr:7=-9   # reached through port 0, which means 502

# ---------------------------------------------------------------- the IOC
cat > "$work/devices.db" <<'DB'
record(ai, "i_int16")     { field(DTYP, "Zephrun") field(INP, "@plc 3 100") field(SCAN, "I/O Intr") }
record(ai, "i_periodic")  { field(DTYP, "Zephrun") field(INP, "@plc 3 100") field(SCAN, ".5 second") }
record(ai, "i_pause")     { field(DTYP, "Zephrun") field(INP, "@plc 4 500") field(SCAN, "I/O Intr") }
record(longin, "plc_packets")  { field(DTYP, "Zephrun") field(INP, "@plc PACKETS") field(SCAN, "I/O Intr") }
record(ao, "o_seq")       { field(DTYP, "Zephrun") field(OUT, "@plc 6 440") }
# the stalled device, the one stopped and started again, the one that is not there
record(ai, "s_in")        { field(DTYP, "Zephrun") field(INP, "@stall 3 0") field(SCAN, "I/O Intr") }
record(bi, "s_status")    { field(DTYP, "Zephrun") field(INP, "@stall STATUS") field(SCAN, "I/O Intr") }
record(ao, "s_out1")      { field(DTYP, "Zephrun") field(OUT, "@stall 6 10") }
record(ao, "s_out2")      { field(DTYP, "Zephrun") field(OUT, "@stall 6 11") }
record(ao, "s_out3")      { field(DTYP, "Zephrun") field(OUT, "@stall 6 12") }
record(ao, "s_out4")      { field(DTYP, "Zephrun") field(OUT, "@stall 6 13") }
record(ai, "c_in")        { field(DTYP, "Zephrun") field(INP, "@cycle 3 0") field(SCAN, "I/O Intr") }
record(ai, "c_periodic")  { field(DTYP, "Zephrun") field(INP, "@cycle 3 0") field(SCAN, ".5 second") }
record(bi, "c_status")    { field(DTYP, "Zephrun") field(INP, "@cycle STATUS") field(SCAN, "I/O Intr") }
record(stringin, "c_error") { field(DTYP, "Zephrun") field(INP, "@cycle LAST_ERROR") field(SCAN, "I/O Intr") }
record(longin, "c_connects") { field(DTYP, "Zephrun") field(INP, "@cycle CONNECTS") field(SCAN, "I/O Intr") }
record(stringin, "g_error") { field(DTYP, "Zephrun") field(INP, "@gone LAST_ERROR") field(SCAN, "I/O Intr") }
record(ai, "d_in")        { field(DTYP, "Zephrun") field(INP, "@dflt 3 7") field(SCAN, "I/O Intr") }
DB

# Nine blocks on plc, six of them every 200 ms served by the device (see the stalled device).
cat > "$work/st.cmd" <<ST
$(device_layer_loading "$module" "$arch")
ZPR_LinkConfigure plc 127.0.0.1 5020 1 2
ZPR_PollConfigure plc 3 100 40 200
ZPR_PollConfigure plc 3 140 2 200
ZPR_PollConfigure plc 4 200 110 200
ZPR_PollConfigure plc 1 0 80 200
ZPR_PollConfigure plc 2 0 40 200
ZPR_PollConfigure plc 3 400 40 200
ZPR_PollConfigure plc 3 500 120 200
ZPR_PollConfigure plc 3 620 105 200
ZPR_PollConfigure plc 4 500 2 200
ZPR_LinkConfigure stall 127.0.0.2 5020 1 3
ZPR_PollConfigure stall 3 0 10 500
ZPR_LinkConfigure cycle 127.0.0.3 5020 1 1
ZPR_PollConfigure cycle 3 0 10 500
ZPR_LinkConfigure gone 127.0.0.4 5020 1 1
ZPR_LinkConfigure dflt 127.0.0.5 0 1 0
ZPR_PollConfigure dflt 3 0 10 500
dbLoadRecords $work/devices.db
iocInit
ST

boot_start=$SECONDS
boot_ioc
boot_time=$((SECONDS - boot_start))
echo "booted in ${boot_time} s"
# The stalled link holds iocInit up once by its limit of 3 s, not once for each of its 4 outputs.
[ $boot_time -lt 10 ] || fail "iocInit took $boot_time s: the stalled link delayed it more than once"
# The refusals of the link to a closed port in its first 10 s, counted while the checks go on
# (see "a link to a closed port").
(sleep 10; grep -c "connection to device gone at .* was refused" "$work/ioc.log" > "$work/gone-refused") &
pids+=($!)
# No record fault.
[ "$(console | grep -c '^devZephrun: ')" = 0 ] || fail "IOC console: record faults: $(console | grep '^devZephrun: ')"

# ---------------------------------------------------------------- the device's changes, through Channel Access
expect "i_int16 i_periodic d_in" "-2 -2 -9"
# Outputs whose device never answered stay UDF.
expect "s_out1.UDF s_out4.UDF" "1 1"
# The device's values change while the IOC runs; a monitor sees it.
camonitor -n i_int16 > "$work/camonitor.log" 2>&1 &
camonitor_pid=$!
pids+=($camonitor_pid)
sleep 2
sim_command "set hr:100=-7" > /dev/null
expect i_int16 -7
expect i_periodic -7
wait_for 10 grep -qE -- " -7 *\$" "$work/camonitor.log" || fail "camonitor i_int16: no -7 in: $(cat "$work/camonitor.log")"
kill $camonitor_pid

# ---------------------------------------------------------------- writes queued behind a stopped device
# A second put while the first write is still out goes to the device after it (the device,
# stopped for well under the link's limit, answers both in the end); the trace shows their order.
ioc_command "ZPR_Trace 1" > /dev/null
kill -STOP "$simA_pid"
caput -n o_seq 1 < /dev/null > /dev/null
sleep 0.2
caput -n o_seq 2 < /dev/null > /dev/null
sleep 0.2
kill -CONT "$simA_pid"
expect_device hr:440,1 2
expect_alarm o_seq NO_ALARM NO_ALARM
ioc_command "ZPR_Trace 0" > /dev/null
have=$(console | sed -n 's/^plc >> 12: .. .. 00 00 00 06 01 | 06 01 B8 \(.. ..\)$/\1/p' | tr '\n' ',')
[ "$have" = "00 01,00 02," ] || fail "o_seq: the writes went out as '$have', want '00 01,00 02,'"

# ---------------------------------------------------------------- a lasting exception answer
# On bases with alarm messages the alarm carries the error's text.
amsg=false
grep -q namsg "$base/include/dbCommon.h" && amsg=true
# A lasting exception answer: the block is polled again after pauses that double from its
# period (0.2 s) up to 8 s, some six polls in 10 s, each with the library's one line; the
# device layer says once that the block fails and once that it is good again.
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null  # what came before is out
lines_before=$(console | wc -l)
sim_command "fail ir:500,2" > /dev/null
fail_start=$SECONDS
expect_alarm i_pause READ INVALID
$amsg && expect i_pause.AMSG "EXCPT PDU: Slave Fail" 10 text
sleep $((fail_start + 10 - SECONDS))
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null  # what the worker printed meanwhile is out
window=$(console | sed -n "$((lines_before + 1)),\$p")
remote_lines=$(echo "$window" | grep -c "Remote err code 4")
[ "$remote_lines" -ge 3 ] && [ "$remote_lines" -le 10 ] ||
    fail "a lasting exception answer: $remote_lines of the library's lines in 10 s, want 3 to 10"
failing_line="devZephrun plc: poll code 4 offset 500 count 2 failing, errCode 0x00000904: EXCPT PDU: Slave Fail"
wait_for 10 eval 'console | sed -n "$((lines_before + 1)),\$p" | grep -qxF "$failing_line"' &&
    window=$(console | sed -n "$((lines_before + 1)),\$p")
[ "$(echo "$window" | grep -cxF "$failing_line")" = 1 ] ||
    fail "a lasting exception answer: want '$failing_line' once in: $window"
sim_command "fail off" > /dev/null
expect_alarm i_pause NO_ALARM NO_ALARM 20
good_line="devZephrun plc: poll code 4 offset 500 count 2 good again"
wait_for 10 eval '[ "$(console | grep -cxF "$good_line")" = 1 ]' ||
    fail "the end of a lasting exception answer: want '$good_line' once, have $(console | grep -cxF "$good_line")"


# ---------------------------------------------------------------- a stalled device beside a healthy link
# Without a first value the record stays UDF.
expect_alarm s_in COMM INVALID
expect s_in.UDF 1
expect s_status 0
kill -CONT "$simB_pid"
expect_alarm s_in NO_ALARM NO_ALARM 25
expect "s_in s_status" "0 1"
poll_line() { ioc_command "dbior devZephrun 2" | grep "poll code $1 offset $2 "; }
counter() { sed -n "s/.* $1 \([0-9]*\).*/\1/p"; }
skipped_before=$(poll_line 3 100 | counter skipped)
packets_before=$(pv plc_packets)
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null
lines_before=$(console | wc -l)
kill -STOP "$simB_pid"
stall_start=$SECONDS
# Down within two periods plus the limit (0.5 s, 3 s); the margin is wide.
expect_alarm s_in COMM INVALID 15
# A write to the stalled device completes, as a failure, within the limit and the poll ahead of it.
caput -n -c -w 15 s_out1 7 < /dev/null > /dev/null || fail "caput s_out1: no completion"
expect_alarm s_out1 COMM INVALID
$amsg && expect s_out1.AMSG "ZPRC: Read MBAP_HDR Error" 10 text
[ $((stall_start + 8 - SECONDS)) -gt 0 ] && sleep $((stall_start + 8 - SECONDS))
packets_after=$(pv plc_packets)
skipped_after=$(poll_line 3 100 | counter skipped)
# The stalled device took the link's connects and timed out its transactions, again and again:
# the device layer said so once. Read while the device is still stalled, once errlog's thread
# has printed the line, so that the line of its recovery cannot be among them.
stall_window() { console | sed -n "$((lines_before + 1)),\$p"; }
wait_for 20 eval 'stall_window | grep -q "^devZephrun stall: link down"' ||
    fail "a stalled device: no 'devZephrun stall: link down' in: $(stall_window)"
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null  # what errlog held meanwhile is out
window=$(stall_window)
kill -CONT "$simB_pid"
[ "$(echo "$window" | grep -c "^devZephrun stall: ")" = 1 ] ||
    fail "a stalled device: want one line of the device layer in: $window"
expect_alarm s_in NO_ALARM NO_ALARM 25
wait_for 10 eval 'console | sed -n "$((lines_before + 1)),\$p" | grep -qxF "devZephrun stall: link good again"' ||
    fail "a stalled device that answers again: no 'devZephrun stall: link good again'"
# Six blocks every 200 ms are 240 polls in 8 s; half of them is the margin. Held up by the
# stalled link, the block would skip some 15 periods for each of its 3 s waits; a busy machine
# may make it skip a few.
[ $((packets_after - packets_before)) -ge 120 ] 2>/dev/null ||
    fail "healthy link beside the stalled one: $((packets_after - packets_before)) packets in 8 s"
[ $((skipped_after - skipped_before)) -le 10 ] 2>/dev/null ||
    fail "healthy link beside the stalled one skipped $((skipped_after - skipped_before)) periods"
expect_alarm i_int16 NO_ALARM NO_ALARM
report=$(ioc_command "dbior devZephrun 2")
stall_skips=$(echo "$report" | sed -n '/^stall /,/^cycle /p' | grep "poll code" | counter skipped)
[ "${stall_skips:-0}" -gt 0 ] 2>/dev/null || fail "the stalled link counted no skipped periods: $report"

# ---------------------------------------------------------------- a device stopped and started again
expect "c_in c_periodic c_status" "42 42 1"
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null
lines_before=$(console | wc -l)
kill "$simC_pid"
wait_for 10 eval '! alive $simC_pid' || fail "simC did not stop"
expect_alarm c_in COMM INVALID 10
expect_alarm c_periodic COMM INVALID 10
expect c_status 0
expect c_error "ZPRC: Connect Refused" 10 text
$amsg && expect c_in.AMSG "ZPRC: Connect Refused" 10 text
start_sim simC 127.0.0.3 hr:0=43
expect_alarm c_in NO_ALARM NO_ALARM 25
expect "c_in c_periodic c_status" "43 43 1"
# The link is good again, and its last fault is still the one that kept it down.
expect c_error "ZPRC: Connect Refused" 10 text
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null
for line in "devZephrun cycle: link down, errCode 0x00000500: ZPRC: Read MBAP_HDR Error" \
            "devZephrun cycle: link good again"; do
    wait_for 10 eval 'console | sed -n "$((lines_before + 1)),\$p" | grep -qxF "$line"'
    window=$(console | sed -n "$((lines_before + 1)),\$p")
    [ "$(echo "$window" | grep -cxF "$line")" = 1 ] || fail "a device stopped and started again: want '$line' once in: $window"
done

# ---------------------------------------------------------------- a long outage, then a short one
# Down for 6 s, the device is tried again after pauses of 0.5, 1, 2 and 4 s, and found at the
# last try with the pause grown to 8 s; the good polls after that set it back, so that a
# second, short outage heals at the next try, within about a second of the device's return.
connects=$(pv c_connects)
kill "$simC_pid"
wait_for 10 eval '! alive $simC_pid' || fail "simC did not stop"
sleep 6
start_sim simC 127.0.0.3 hr:0=44
expect c_connects $((connects + 1)) 25
expect_alarm c_in NO_ALARM NO_ALARM
sleep 1
kill "$simC_pid"
wait_for 10 eval '! alive $simC_pid' || fail "simC did not stop"
start_sim simC 127.0.0.3 hr:0=45
back=$(date +%s%N)
expect c_connects $((connects + 2)) 25
healed_ms=$((($(date +%s%N) - back) / 1000000))
[ $healed_ms -le 4000 ] || fail "the short outage after a long one healed $healed_ms ms after the device was back"
expect "c_in c_status" "45 1"

# ---------------------------------------------------------------- a link to a closed port
# Its refused connects are tried again at doubling pauses: with the initial read and the tries
# at 0, 0.5, 1.5, 3.5 and 7.5 s some six in its first 10 s, where a fixed pause of 0.5 s makes
# twenty; and its last error says why.
wait_for 20 test -s "$work/gone-refused" || fail "the refusals of the closed port were not counted"
refused=$(cat "$work/gone-refused" 2>/dev/null)
[ "${refused:-0}" -ge 3 ] && [ "${refused:-0}" -le 10 ] ||
    fail "the link to a closed port was refused ${refused:-no} times in its first 10 s, want 3 to 10"
expect g_error "ZPRC: Connect Refused"

# ---------------------------------------------------------------- the report
report=$(ioc_command "dbior devZephrun 0")
for line in "plc 127.0.0.1:5020 connected" "cycle 127.0.0.3:5020 connected" "gone 127.0.0.4:5020 down" \
            "dflt 127.0.0.5:502 connected"; do
    echo "$report" | grep -qxF "$line" || fail "dbior level 0: no '$line' in: $report"
done
echo "$report" | grep -q "connects" && fail "dbior level 0 shows counters: $report"
report=$(ioc_command "dbior devZephrun 1")
echo "$report" | grep -q "^  connects 1, packets [0-9]*, remote errors [1-9][0-9]*, last error 0x0904: EXCPT PDU: Slave Fail" ||
    fail "dbior level 1: $report"
echo "$report" | grep -q "poll code" && fail "dbior level 1 shows poll blocks: $report"
report=$(ioc_command "dbior devZephrun 2")
echo "$report" | grep -q "^  poll code 3 offset 100 count 40 every 200 ms: last [0-9.]* ms, good [1-9][0-9]*, failed 0, skipped [0-9]*" ||
    fail "dbior level 2: $report"
echo "$report" | grep -q "^  poll start lateness p50 [0-9.]* ms, p99 [0-9.]* ms, of [1-9][0-9]* polls\$" ||
    fail "dbior level 2, lateness: $report"
echo "$report" | grep -q "lateness us" && fail "dbior level 2 shows the lateness histogram: $report"
report=$(ioc_command "dbior devZephrun 3")
echo "$report" | grep -q "^  lateness us\( [0-9]*-[0-9]*:[1-9][0-9]*\)*\$" || fail "dbior level 3: $report"
# Redirected, the report and a read go to the file whole, and nothing of them to the console.
report=$(ioc_command "dbior devZephrun 2 > $work/report.txt")
echo "$report" | grep -q "poll code" && fail "dbior devZephrun 2 > file: on the console: $report"
links=$(grep -c "^[a-z0-9]* 127\.0\.0\.[0-9]*:[0-9]* \(connected\|down\)\$" "$work/report.txt")
blocks=$(grep -c "^  poll code " "$work/report.txt")
[ "$links $blocks" = "5 12" ] || fail "dbior devZephrun 2 > file: $links links and $blocks blocks, want 5 and 12: $(cat "$work/report.txt")"
read_out=$(ioc_command "ZPR_Read plc 3 100 4 > $work/read.txt")
echo "$read_out" | grep -q "^10[0-3] (0x" && fail "ZPR_Read plc 3 100 4 > file: on the console: $read_out"
want=$(printf '%s\n' "100 (0x0064): 65529 (0xFFF9)" "101 (0x0065): 65534 (0xFFFE)" "102 (0x0066): 31072 (0x7960)" \
    "103 (0x0067): 31072 (0x7960)")
[ "$(cat "$work/read.txt")" = "$want" ] || fail "ZPR_Read plc 3 100 4 > file: $(cat "$work/read.txt")"

# exit while a device is stalled, with a write to it still queued: the worker in its
# transaction is waited for within its limit (3 s), then left to the end of the process.
kill -STOP "$simB_pid"
sleep 1
caput -n s_out2 8 < /dev/null > /dev/null
exit_start=$SECONDS
end_ioc
echo "ended in $((SECONDS - exit_start)) s with a stalled device"

# ---------------------------------------------------------------- IOCs of their own
# side_ioc_boot NAME [piped|apart]: a softIoc on $work/NAME.cmd, its console $work/NAME.log, its
# input the FIFO $work/NAME.in on descriptor 5; sets side_pid. Piped, the console goes through
# a FIFO that a cat copies to the log (side_cat_pid), so that stopping the cat blocks the
# console. Apart, standard error goes to $work/NAME.err, so that its lines cannot fall between
# the blocks of buffered standard output. False when it does not boot.
side_ioc_boot() {
    local out=$1.log
    mkfifo "$work/$1.in"
    exec 5<>"$work/$1.in"
    if [ "${2:-}" = piped ]; then
        out=$1.out
        mkfifo "$work/$out"
        cat "$work/$out" > "$work/$1.log" &
        side_cat_pid=$!
        pids+=($side_cat_pid)
    fi
    (cd "$work" && exec > "$out" && if [ "${2:-}" = apart ]; then exec 2> "$1.err"; else exec 2>&1; fi &&
     exec env ${ZEPHRUN_IOC_PRELOAD:+LD_PRELOAD="$ZEPHRUN_IOC_PRELOAD"} \
        "$base/bin/$arch/softIoc" "$1.cmd" < "$1.in") &
    side_pid=$!
    pids+=($side_pid)
    local booted="$work/$1.log $work/$1.err"
    wait_for 60 eval 'cat $booted 2>/dev/null | grep -q "iocRun: All initialization complete"' ||
        { fail "the IOC of $1.cmd did not boot: $(tail -20 "$work/$1.log")"; return 1; }
}

# side_ioc_end NAME: exit, then its status and any sanitizer's report.
side_ioc_end() {
    echo "exit" >&5
    if wait_for 30 eval '! alive $side_pid'; then
        wait "$side_pid" || fail "the IOC of $1.cmd exited with status $?"
    else
        fail "the IOC of $1.cmd did not exit"
    fi
    exec 5>&-
    local output=("$work/$1.log")
    [ -f "$work/$1.err" ] && output+=("$work/$1.err")
    if grep -q -E 'Sanitizer|runtime error:' "${output[@]}"; then
        fail "a sanitizer reported in the IOC of $1.cmd:"
        grep -h -A 30 -E 'Sanitizer|runtime error:' "${output[@]}" | head -60 >&2
    fi
}

# ---------------------------------------------------------------- a second IOC: phases and the trace
# Links on equal periods begin their polls spread over the period, link k of n at k/n of it:
# the time stamps of their records (TSE -2: the time of the poll) show it. Three more links poll
# three blocks every millisecond with the trace on, so that their frames come at once: every
# line of the trace comes out whole.
phase_links=(ph0 ph1 ph2 ph3) fast_links=(fast1 fast2 fast3) phase_ms=2000
links=("${phase_links[@]}" "${fast_links[@]}")
{
    device_layer_loading "$module" "$arch"
    for name in "${phase_links[@]}"; do
        echo "ZPR_LinkConfigure $name 127.0.0.1 5020 1 1"
        echo "ZPR_PollConfigure $name 3 0 1 $phase_ms"
    done
    for name in "${fast_links[@]}"; do
        echo "ZPR_LinkConfigure $name 127.0.0.1 5020 1 1"
        for offset in 0 125 250; do echo "ZPR_PollConfigure $name 3 $offset 125 1"; done
    done
    echo "dbLoadRecords $work/phases.db"
    echo "iocInit"
    echo "ZPR_Trace 1"
    echo "epicsThreadSleep 1.5"
    echo "ZPR_Trace 0"
} > "$work/phases.cmd"
for name in "${phase_links[@]}"; do
    echo "record(ai, \"$name\") { field(DTYP, \"Zephrun\") field(INP, \"@$name 3 0\") field(SCAN, \"I/O Intr\") field(TSE, \"-2\") }"
done > "$work/phases.db"
side_ioc_boot phases apart
# The fraction of a second of each record's time stamp, once all have one.
stamps() { caget -a -w 5 "${phase_links[@]}" 2>/dev/null | awk '$2 ~ /^[12][0-9][0-9][0-9]-/ { split($3, t, ":"); print t[3] }'; }
wait_for 60 eval '[ $(stamps | wc -l) = ${#phase_links[@]} ]' ||
    fail "phases: not every link polled: $(caget -a "${phase_links[@]}" 2>&1 | tr -s '\n ' '; ')"
# Link k's stamp is k/n of the period after link 0's, within a third of the 1/n between links;
# a poll held up once on a busy machine is given the next periods to come right.
phases_right() {
    stamps | awk -v n=${#links[@]} -v period=$((phase_ms / 1000)) '
        NR == 1 { first = $1 }
        { phase = ($1 - first) / period; phase -= int(phase); if (phase < 0) phase += 1
          off = phase - (NR - 1) / n; if (off < 0) off = -off; if (off > 0.5) off = 1 - off
          printf "%s%.3f", (NR > 1 ? " " : ""), phase; if (off > 0.33 / n) bad = 1 }
        END { print ""; exit bad }' > "$work/phases"
}
wait_for 10 phases_right ||
    fail "phases of ${phase_links[*]} of ${#links[@]} links: $(cat "$work/phases"), want multiples of 1/${#links[@]}"
side_ioc_end phases
# Every line between the trace's commands is a whole frame: the link, the direction, the length
# that the bytes have and a header whose length field counts the PDU.
awk -v names="${links[*]}" '
    function hex(text,   value, i) {
        for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789ABCDEF", substr(text, i, 1)) - 1
        return value
    }
    BEGIN { split(names, list, " "); for (i in list) link[list[i]] = 1 }
    $0 == "ZPR_Trace 1" { on = 1; next }
    $0 == "ZPR_Trace 0" { exit }
    !on || /^epicsThreadSleep / { next }
    {
        whole = ($1 in link) && ($2 == ">>" || $2 == "<<") && $3 == (NF - 4) ":" && $11 == "|"
        for (i = 4; i <= NF && whole; i++) if (i != 11 && $i !~ /^[0-9A-F][0-9A-F]$/) whole = 0
        if (whole) whole = hex($8 $9) == NF - 10
        if (whole) frames[$1]++
        else if (broken++ < 3) print "broken: " substr($0, 1, 100)
    }
    END { for (name in link) print name, frames[name] + 0; print "broken", broken + 0; exit broken > 0 }' \
    "$work/phases.log" > "$work/trace" ||
    fail "the trace of links polling at once: $(awk '$1 == "broken" { print $2 }' "$work/trace") lines are not whole frames, such as: $(grep '^broken:' "$work/trace" | tr '\n' ';')"
for name in "${fast_links[@]}"; do
    have=$(awk -v name=$name '$1 == name { print $2 }' "$work/trace")
    [ "${have:-0}" -ge 200 ] || fail "the trace of $name: ${have:-no} whole frames, want 200 or more"
done

# ---------------------------------------------------------------- iocInit with three dead links
# A listener whose accept queue is full drops every further connect attempt unanswered: each
# link's connect runs out after its limit of 3 s. Connected side by side, the three hold
# iocInit up about one limit; one after another they would take three.
cat > "$work/deaf.pl" <<'PERL'
use IO::Socket::INET;
$| = 1;
my $listener = IO::Socket::INET->new(LocalAddr => "127.0.0.6:5020", Listen => 1, ReuseAddr => 1)
    or die "listen: $!";
my @queued = map { IO::Socket::INET->new(PeerAddr => "127.0.0.6:5020", Timeout => 5) or die "connect: $!" } 1 .. 2;
print "serving\n";
sleep 300;
PERL
perl "$work/deaf.pl" > "$work/deaf.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qs serving "$work/deaf.log" || fail "the deaf listener did not start: $(cat "$work/deaf.log")"
{
    device_layer_loading "$module" "$arch"
    for n in 1 2 3; do
        echo "ZPR_LinkConfigure dead$n 127.0.0.6 5020 1 3"
        echo "ZPR_PollConfigure dead$n 3 0 10 500"
    done
    echo "dbLoadRecords $work/dead.db"
    echo "iocInit"
} > "$work/dead.cmd"
for n in 1 2 3; do
    echo "record(ao, \"dead_out$n\") { field(DTYP, \"Zephrun\") field(OUT, \"@dead$n 6 0\") }"
done > "$work/dead.db"
boot_start=$(date +%s%N)
if side_ioc_boot dead; then
    boot_ms=$((($(date +%s%N) - boot_start) / 1000000))
    echo "booted with three dead links in $boot_ms ms"
    [ $boot_ms -lt 6500 ] || fail "iocInit with three dead links of 3 s took $boot_ms ms: they did not connect side by side"
    for n in 1 2 3; do
        line="devZephrun dead$n: link down, errCode 0x00000300: ZPRC: Connect Timeout"
        grep -qxF "$line" "$work/dead.log" || fail "dead links: no '$line' in: $(cat "$work/dead.log")"
    done
    expect_alarm dead_out1 UDF INVALID
fi
side_ioc_end dead

# ---------------------------------------------------------------- a console that blocks
# The shell prints reports into a console that nobody reads (a full pipe) and blocks there: the
# records and the polls go on, since the report holds no lock of the link while it prints.
{
    device_layer_loading "$module" "$arch"
    echo "ZPR_LinkConfigure plc 127.0.0.1 5020 1 2"
    echo "ZPR_PollConfigure plc 3 100 40 100"
    echo "dbLoadRecords $work/console.db"
    echo "iocInit"
} > "$work/console.cmd"
cat > "$work/console.db" <<'DB'
record(longin, "con_packets") { field(DTYP, "Zephrun") field(INP, "@plc PACKETS") field(SCAN, "I/O Intr") }
record(ao, "con_out")         { field(DTYP, "Zephrun") field(OUT, "@plc 6 450") }
DB
if side_ioc_boot console piped; then
    kill -STOP "$side_cat_pid"
    # Some 300 bytes a report: far more than a pipe holds.
    for n in $(seq 400); do echo "dbior devZephrun 3"; done >&5
    sleep 1
    packets_before=$(pv con_packets)
    sleep 3
    packets_after=$(pv con_packets)
    # 30 polls in 3 s; half of them is the margin.
    [ $((packets_after - packets_before)) -ge 15 ] 2>/dev/null ||
        fail "a console that blocks: $((packets_after - packets_before)) packets in 3 s"
    caput -n -c -w 10 con_out 5 < /dev/null > /dev/null || fail "a console that blocks: caput con_out: no completion"
    expect_device hr:450,1 5
    kill -CONT "$side_cat_pid"
    wait_for 20 eval '[ "$(grep -c "^  lateness us" "$work/console.log")" = 400 ]' ||
        fail "a console that blocks: $(grep -c "^  lateness us" "$work/console.log") of 400 reports in the end"
fi
side_ioc_end console

# ---------------------------------------------------------------- lines on a pipe, under load
# The console is a pipe (as under a service manager or procServ), standard output and error in
# one, and the trace prints every frame of 20 links polling every 50 ms (some 800 lines a
# second, from 20 threads), while the links lose their device, find it refusing and get it
# back, three times. Every line comes whole, and each link's lines in the order of its events:
# the library's disconnect before the device layer's "link down", every refusal of the outage
# before "link good again" (a refusal is two lines, the second ": " and the system's text).
# Nothing is typed into the shell meanwhile: its echo of what it reads is not a line of ours.
{
    device_layer_loading "$module" "$arch"
    for n in $(seq 20); do
        echo "ZPR_LinkConfigure L$n 127.0.0.9 5020 1 1 50"
        echo "ZPR_PollConfigure L$n 3 0 4 50"
    done
    echo "ZPR_Trace 1"
    echo "iocInit"
} > "$work/lines.cmd"
lines_count() { sed 's/^\(epics> \)*//' "$work/lines.log" | grep -c "$1"; }
start_sim simL 127.0.0.9 hr:0=1,2,3,4
if side_ioc_boot lines piped; then
    for cycle in 1 2 3; do
        sleep 2
        kill -KILL "$simL_pid"
        wait_for 30 eval '[ "$(lines_count "^devZephrun L[0-9]*: link down")" -ge $((20 * cycle)) ]' ||
            fail "lines on a pipe: not every link went down in cycle $cycle"
        sleep 1
        start_sim simL 127.0.0.9 hr:0=1,2,3,4
        wait_for 30 eval '[ "$(lines_count "^devZephrun L[0-9]*: link good again$")" -ge $((20 * cycle)) ]' ||
            fail "lines on a pipe: not every link came back in cycle $cycle"
    done
fi
side_ioc_end lines
# Each line of the links is one of theirs, whole; each link's lines of state as letters (D its
# disconnect, X link down, R a refused connect, G good again) follow the events. The shell's
# echo of the "exit" that ends the IOC may come between one of our lines and the one before
# (ours go out in one write each): it is taken off the front of the line it landed on.
lines_order=$(sed 's/^\(epics> \)*//; s/^exit\(..*\)$/\1/' "$work/lines.log" | awk '
    /Connection refused/ { if ($0 != ": Connection refused" || last !~ /was refused!$/) print "torn: " $0 }
    { last = $0 }
    !/L[0-9]/ || /^ZPR_(LinkConfigure L[0-9]+ 127\.0\.0\.9 5020 1 1|PollConfigure L[0-9]+ 3 0 4) 50$/ { next }
    /^L[0-9]+ (>>|<<) [0-9]+:( [0-9A-F][0-9A-F])* \|( [0-9A-F][0-9A-F])*$/ { next }
    {
        if ($0 ~ /^Disconnecting L[0-9]+\.  errCode 0x00000[0-9a-f]00: ZPRC: [A-Za-z_ ]+$/)
            k = "D"
        else if ($0 ~ /^ModBusTCP connection to device L[0-9]+ at 127\.0\.0\.9:5020 was refused!$/)
            k = "R"
        else if ($0 ~ /^devZephrun L[0-9]+: link down, errCode 0x00000[0-9a-f]00: ZPRC: [A-Za-z_ ]+$/)
            k = "X"
        else if ($0 ~ /^devZephrun L[0-9]+: link good again$/)
            k = "G"
        else if ($0 ~ /^L[0-9]+ << rejected by the [a-z -]+ test: errCode 0x00000[0-9a-f]00: ZPRC: [A-Za-z_ ]+$/)
            next
        else { print "torn: " $0; next }
        match($0, /L[0-9]+/); l = substr($0, RSTART, RLENGTH); seq[l] = seq[l] k
    }
    END { for (l in seq) if (seq[l] !~ /^(DX[DR]*G)+$/) print "out of order: " l " " seq[l] }')
[ -z "$lines_order" ] || fail "lines on a pipe: $(echo "$lines_order" | head -10)"
echo "lines on a pipe: $(wc -l < "$work/lines.log") lines"

# ---------------------------------------------------------------- a full callback queue (EPICS 7)
# One event processes 20 outputs and then, in the same callback thread, some 20 000 records of
# work, while the worker has the 20 writes done in a millisecond or two: their completions
# find a callback queue of 5 entries full. Each is tried again until it goes through, so every
# output completes, writes its value and is free for the next put.
if grep -q callbackQueueStatus "$base/include/callback.h"; then
    {
        device_layer_loading "$module" "$arch"
        echo "callbackSetQueueSize 5"
        echo "ZPR_LinkConfigure plc 127.0.0.1 5020 1 2"
        echo "dbLoadRecords $work/burst.db"
        echo "iocInit"
    } > "$work/burst.cmd"
    {
        for n in $(seq 0 19); do
            echo "record(ao, \"burst$n\") { field(DTYP, \"Zephrun\") field(OUT, \"@plc 6 $((600 + n))\") field(SCAN, \"Event\")
                field(EVNT, \"1\") field(PHAS, \"0\") field(PRIO, \"LOW\") field(OMSL, \"closed_loop\") field(DOL, \"burstval$n\") }"
            echo "record(calc, \"burstval$n\") { field(CALC, \"$((n + 1))\") field(PINI, \"YES\") }"
        done
        for n in $(seq 20000); do
            echo "record(calc, \"work$n\") { field(SCAN, \"Event\") field(EVNT, \"1\") field(PHAS, \"1\") field(CALC, \"A+1\") }"
        done
    } > "$work/burst.db"
    if side_ioc_boot burst; then
        # The shell takes the event when it reads it: all 20 on the device say that every
        # output has begun (PACT set before its write is sent), and only then PACT 0 that
        # every one has completed.
        echo "postEvent 1" >&5
        names=$(for n in $(seq 0 19); do printf 'burst%d.PACT ' $n; done)
        expect_device hr:600,20 "$(seq -s ' ' 20)" 30
        expect "$names" "$(printf '0 %.0s' $(seq 20))" 30
        expect_alarm burst19 NO_ALARM NO_ALARM
        # Whether the queue filled is the machine's and the base's doing (R7.0.3.1's callback
        # thread keeps up here): said, not failed.
        sed 's/^\(epics> \)*//' "$work/burst.log" |
            grep -qx "devZephrun plc: the callback queue is full; completions wait for it" ||
            echo "a full callback queue: the completions never found it full here; they completed"
        sim_command "set hr:600=$(seq -s , 20 | sed 's/[0-9]*/0/g')" > /dev/null
        expect_device hr:600,20 "$(seq 20 | sed 's/.*/0/' | tr '\n' ' ')"
        echo "postEvent 1" >&5
        expect_device hr:600,20 "$(seq -s ' ' 20)" 30
        expect "$names" "$(printf '0 %.0s' $(seq 20))" 30
        # Every one of the second burst completed good, as its value on the device says.
        for n in $(seq 0 19); do expect_alarm burst$n NO_ALARM NO_ALARM; done
    fi
    side_ioc_end burst
fi

if [ "$(failures)" = 0 ]; then
    echo "devices: all checks passed ($(grep -m1 -o 'EPICS R[0-9.]*' "$work/ioc.log"), $arch)"
    exit 0
fi
echo "devices: $(failures) checks failed"
exit 1
