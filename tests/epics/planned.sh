#!/usr/bin/env bash
# planned.sh BASE ARCH MODULE SIM
# The device layer with a database alone saying what to read, in EPICS base's stock softIoc
# against zephrun-sim on loopback: no ZPR_PollConfigure at all. Inputs of every code, with gaps,
# on I/O Intr and on two periodic scans, read through the blocks the links plan (one request
# per block per period, by the simulator's counts); a link's own limits (ZPR_PlanConfigure:
# wider gaps, a largest read); planned blocks that the device refuses whole, for an address in
# a gap (read around the holes, one more request each) or for their count (a device that
# serves 32 registers a request: halved); Passive inputs read on demand (.PROC, PINI);
# outputs that follow the device, and a write in flight that a poll does not overwrite; the
# link's ENABLE and round-trip records against a device that answers after a delay. Runs in a
# private network namespace of its own; exits non-zero after printing every check that failed.
# ZEPHRUN_IOC_PRELOAD, when set, is preloaded into the IOC alone (a sanitizer's runtime).
set -u
. "$(dirname "$0")/checks.sh"

# ---------------------------------------------------------------- the devices
# A: the records' values, with nothing the records do not ask for set apart from hr 105, in a
# gap that a planned block bridges. B answers every request after 100 ms.
presetsA=(
    hr:10=11,0,12 hr:30=0x0001,0x86A0 hr:50=50,51 hr:60=60,61 hr:100=100 hr:110=110
    hr:400=400,401 hr:402=0,402,7 hr:405=5
    ir:5=5 ir:20=20
    co:3=1 co:200=1 co:20=1
    di:7=1
)
mkfifo "$work/simA.in" "$work/ioc.in"
exec 4<>"$work/simA.in"
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
start_sim simA 127.0.0.1 "${presetsA[@]}"
SIM_OPTIONS="--delay 100" start_sim simB 127.0.0.2 hr:0=3
# C serves at most 32 registers a request; its registers 100..151 hold 26 INT32 values.
presetsC=()
for n in $(seq 0 25); do presetsC+=(hr:$((100 + 2 * n))=0,$((1000 + 7 * n))); done
SIM_OPTIONS="--limit 32" start_sim simC 127.0.0.3 "${presetsC[@]}"

# ---------------------------------------------------------------- the IOC
# The link "auto" plans its blocks every 200 ms: code 3 at 200 ms {10..12} (a gap of one),
# {30..31}, {100..110} (a gap of nine) and {400..404} (the outputs' readbacks), at 1 s {50} and
# at 2 s {51}; code 4 {5..20} (a gap of 14); code 1 {3..200} (gaps of 16 and 179, the bo's
# readback at 20 among them); code 2 {7}.
cat > "$work/planned.db" <<'DB'
record(ai, "a_hr10")     { field(DTYP, "Zephrun") field(INP, "@auto 3 10") field(SCAN, "I/O Intr") }
record(ai, "a_hr12")     { field(DTYP, "Zephrun") field(INP, "@auto 3 12") field(SCAN, "I/O Intr") }
record(longin, "a_hr30") { field(DTYP, "Zephrun") field(INP, "@auto 3 30 INT32") field(SCAN, "I/O Intr") }
record(ai, "a_hr100")    { field(DTYP, "Zephrun") field(INP, "@auto 3 100") field(SCAN, "I/O Intr") }
record(ai, "a_hr110")    { field(DTYP, "Zephrun") field(INP, "@auto 3 110") field(SCAN, "I/O Intr") }
record(ai, "a_hr50")     { field(DTYP, "Zephrun") field(INP, "@auto 3 50") field(SCAN, "1 second") }
record(ai, "a_hr51")     { field(DTYP, "Zephrun") field(INP, "@auto 3 51") field(SCAN, "2 second") }
record(ai, "a_ir5")      { field(DTYP, "Zephrun") field(INP, "@auto 4 5") field(SCAN, "I/O Intr") }
record(ai, "a_ir20")     { field(DTYP, "Zephrun") field(INP, "@auto 4 20") field(SCAN, "I/O Intr") }
record(bi, "a_co3")      { field(DTYP, "Zephrun") field(INP, "@auto 1 3") field(SCAN, "I/O Intr") }
record(bi, "a_co200")    { field(DTYP, "Zephrun") field(INP, "@auto 1 200") field(SCAN, "I/O Intr") }
record(bi, "a_di7")      { field(DTYP, "Zephrun") field(INP, "@auto 2 7") field(SCAN, "I/O Intr") }
record(ai, "p_hr60")     { field(DTYP, "Zephrun") field(INP, "@auto 3 60") }
record(ai, "p_hr61")     { field(DTYP, "Zephrun") field(INP, "@auto 3 61") field(PINI, "YES") }
record(ai, "p_hr110")    { field(DTYP, "Zephrun") field(INP, "@auto 3 110") }
record(ao, "o_rb")       { field(DTYP, "Zephrun") field(OUT, "@auto 6 400 readback") }
record(ao, "o_norb")     { field(DTYP, "Zephrun") field(OUT, "@auto 6 401") }
record(longout, "o_rb32") { field(DTYP, "Zephrun") field(OUT, "@auto 16 402 INT32 readback") }
record(bo, "o_rbco")     { field(DTYP, "Zephrun") field(OUT, "@auto 5 20 readback") }
record(mbboDirect, "o_rbmd") { field(DTYP, "Zephrun") field(OUT, "@auto 6 404 readback") }
record(aao, "bad_rb")    { field(DTYP, "Zephrun") field(OUT, "@auto 16 405 readback") field(NELM, "2") field(FTVL, "SHORT") }
record(bo, "a_enable")   { field(DTYP, "Zephrun") field(OUT, "@auto ENABLE") }
record(bi, "a_status")   { field(DTYP, "Zephrun") field(INP, "@auto STATUS") field(SCAN, "I/O Intr") }
record(ao, "s_rb")       { field(DTYP, "Zephrun") field(OUT, "@slow 6 0 readback") }
record(ai, "s_p50")      { field(DTYP, "Zephrun") field(INP, "@slow RTT_P50") field(SCAN, "1 second") }
record(ai, "s_p99")      { field(DTYP, "Zephrun") field(INP, "@slow RTT_P99") field(SCAN, "1 second") }
DB
# The link "wide" (on A) bridges gaps of 20 registers and 260 bits and reads 30 registers at
# most: code 3 {600..621} (a gap of 20) and {640} (past 30 from 600), {700..720} (eleven records,
# a gap of one between each); code 1 {1000..1261} (a gap of 260).
awk 'BEGIN {
    split("600 621 640", at, " ")
    for (n = 1; n <= 3; n++)
        printf "record(ai, \"w_hr%d\") { field(DTYP, \"Zephrun\") field(INP, \"@wide 3 %d\") field(SCAN, \"I/O Intr\") }\n", at[n], at[n]
    for (a = 700; a <= 720; a += 2)
        printf "record(ai, \"w_hr%d\") { field(DTYP, \"Zephrun\") field(INP, \"@wide 3 %d\") field(SCAN, \"I/O Intr\") }\n", a, a
    for (n = 0; n < 2; n++)
        printf "record(bi, \"w_co%d\") { field(DTYP, \"Zephrun\") field(INP, \"@wide 1 %d\") field(SCAN, \"I/O Intr\") }\n", 1000 + 261 * n, 1000 + 261 * n
    # The link "short" (on C): one planned block of 52 registers, 26 INT32 records.
    for (n = 0; n < 26; n++)
        printf "record(longin, \"c_hr%d\") { field(DTYP, \"Zephrun\") field(INP, \"@short 3 %d INT32\") field(SCAN, \"I/O Intr\") }\n", 100 + 2 * n, 100 + 2 * n
}' >> "$work/planned.db"

cat > "$work/st.cmd" <<ST
$(device_layer_loading "$module" "$arch")
ZPR_LinkConfigure auto 127.0.0.1 5020 1 2 200
ZPR_LinkConfigure slow 127.0.0.2 5020 1 2
ZPR_LinkConfigure bad1 127.0.0.1 5020 1 1 -5
ZPR_LinkConfigure bad2 127.0.0.1 5020 1 1 3600001
ZPR_LinkConfigure wide 127.0.0.1 5020 1 2 200
ZPR_PlanConfigure wide 20 260 30
ZPR_PlanConfigure wide 3 4 5 2001
ZPR_PlanConfigure wide 126 4
ZPR_PlanConfigure wide 3
ZPR_PlanConfigure nolink 3 4
ZPR_LinkConfigure short 127.0.0.3 5020 1 2 200
dbLoadRecords $work/planned.db
iocInit
ST

boot_ioc

expect_lines \
    "ZPR_LinkConfigure bad1: bad period '-5' (0 to 3600000 ms; 0 means 100)" \
    "ZPR_LinkConfigure bad2: bad period '3600001' (0 to 3600000 ms; 0 means 100)" \
    "ZPR_PlanConfigure wide: bad largest bit read '2001' (1 to 2000)" \
    "ZPR_PlanConfigure wide: bad register gap '126' (0 to 125)" \
    "ZPR_PlanConfigure wide: missing bit gap (0 to 2000)" \
    "ZPR_PlanConfigure: unknown link 'nolink'" \
    "devZephrun: bad_rb.OUT: readback does not fit the record type"
[ "$(console | grep -c '^devZephrun: ')" = 1 ] || fail "IOC console: other record faults: $(console | grep '^devZephrun: ')"

# ---------------------------------------------------------------- planned polls
# PINI YES: read on demand while iocInit processes it, good from the start.
expect_alarm p_hr61 NO_ALARM NO_ALARM
expect_table <<'T'
p_hr61   61
a_hr10   11
a_hr12   12
a_hr30   100000
a_hr100  100
a_hr110  110
a_hr50   50
a_hr51   51
a_ir5    5
a_ir20   20
a_co3    1
a_co200  1
a_di7    1
T
for name in a_hr10 a_hr50 a_hr51 a_ir5 a_co200 a_di7; do expect_alarm $name NO_ALARM NO_ALARM; done

report=$(ioc_command "dbior devZephrun 2")
plan=$(echo "$report" | sed -n '/^auto /,/^slow /p' | grep "poll code" |
       sed 's/^  poll \(code [0-9]* offset [0-9]* count [0-9]* every [0-9]* ms\): .*; \(.*\)$/\1; \2/')
want_plan="code 1 offset 3 count 198 every 200 ms; planned, 3 records
code 2 offset 7 count 1 every 200 ms; planned, 1 records
code 3 offset 10 count 3 every 200 ms; planned, 2 records
code 3 offset 30 count 2 every 200 ms; planned, 1 records
code 3 offset 100 count 11 every 200 ms; planned, 2 records
code 3 offset 400 count 5 every 200 ms; planned, 3 records
code 3 offset 50 count 1 every 1000 ms; planned, 1 records
code 3 offset 51 count 1 every 2000 ms; planned, 1 records
code 4 offset 5 count 16 every 200 ms; planned, 2 records"
[ "$(echo "$plan" | sort)" = "$(echo "$want_plan" | sort)" ] ||
    fail "the plan of auto: want
$want_plan
have
$plan"

# One request per block per period: over 10 s, 50 for each 200 ms block, 10 for the 1 s one and
# 5 for the 2 s one (wide's blocks, on A too, among them). A loaded machine may skip periods; a record of its own, or a block read
# twice, would double them.
requests() { sim_command count | sed -n "s/.* $1:\([0-9]*\).*/\1/p"; }
declare -A before
for code in 1 2 3 4; do before[$code]=$(requests $code); done
sleep 10
for expected in "1 100" "2 50" "3 365" "4 50"; do
    set -- $expected
    got=$(( $(requests $1) - ${before[$1]} ))
    [ "$got" -le $(( $2 * 11 / 10 + 3 )) ] && [ "$got" -ge $(( $2 / 2 )) ] ||
        fail "code $1: $got requests in 10 s, want about $2"
done

# ---------------------------------------------------------------- a link's own limits
# The refused ZPR_PlanConfigure lines after the good one changed nothing.
plan=$(ioc_command "dbior devZephrun 2" | sed -n '/^wide /,/^short /p' | grep "poll code" |
       sed 's/^  poll \(code [0-9]* offset [0-9]* count [0-9]* every [0-9]* ms\): .*; \(.*\)$/\1; \2/')
want_plan="code 1 offset 1000 count 262 every 200 ms; planned, 2 records
code 3 offset 600 count 22 every 200 ms; planned, 2 records
code 3 offset 640 count 1 every 200 ms; planned, 1 records
code 3 offset 700 count 21 every 200 ms; planned, 11 records"
[ "$(echo "$plan" | sort)" = "$(echo "$want_plan" | sort)" ] ||
    fail "the plan of wide: want
$want_plan
have
$plan"
have=$(ioc_command "ZPR_PlanConfigure wide 1 1")
echo "$have" | grep -qxF "ZPR_PlanConfigure: not allowed after iocInit" || fail "ZPR_PlanConfigure after iocInit: '$have'"

# ---------------------------------------------------------------- a device that serves 32 registers
# The block of 52 is refused for its count (exception 3), halved once, and every record good.
expect_lines "devZephrun short: poll code 3 offset 100 count 52 refused for its count; the device takes 26: reading it in 2 requests from now on"
wait_for 10 eval 'ioc_command "dbior devZephrun 2" | grep -q "poll code 3 offset 100 count 52 .*; planned, 26 records, read in 2 requests"' ||
    fail "the block of 52 is not read in 2 requests: $(ioc_command "dbior devZephrun 2" | sed -n '/^short /,$p')"
expect "c_hr100 c_hr124 c_hr126 c_hr150" "1000 1084 1091 1175"
for name in c_hr100 c_hr126 c_hr150; do expect_alarm $name NO_ALARM NO_ALARM; done

# ---------------------------------------------------------------- holes in bridged gaps
# One hole in the gap of auto's block {100, 110}: read in two requests.
sim_command "fail hr:105,1 2" > /dev/null
expect "a_hr100 a_hr110" "100 110"
wait_for 10 eval 'ioc_command "dbior devZephrun 2" | grep -q "poll code 3 offset 100 count 11 .*; planned, 2 records, read in 2 requests"' ||
    fail "the block over the hole is not read in 2 requests: $(ioc_command "dbior devZephrun 2")"
expect_lines "devZephrun auto: poll code 3 offset 100 count 11 refused for an illegal address; reading it in 2 requests from now on"
sim_command "set hr:100=101,0,0,0,0,0,0,0,0,0,111" > /dev/null
expect "a_hr100 a_hr110" "101 111"
for name in a_hr100 a_hr110; do expect_alarm $name NO_ALARM NO_ALARM; done
# One hole among wide's eleven records {700..720}: two requests, not eleven.
sim_command "set hr:700=700,0,702,0,704,0,706,0,708,0,710,0,712,0,714,0,716,0,718,0,720" > /dev/null
sim_command "fail hr:713 2" > /dev/null
expect "w_hr700 w_hr712 w_hr714 w_hr720" "700 712 714 720"
wait_for 10 eval 'ioc_command "dbior devZephrun 2" | grep -q "poll code 3 offset 700 count 21 .*; planned, 11 records, read in 2 requests"' ||
    fail "the block over one hole among eleven records is not read in 2 requests: $(ioc_command "dbior devZephrun 2" | sed -n '/^wide /,/^short /p')"
expect_lines "devZephrun wide: poll code 3 offset 700 count 21 refused for an illegal address; reading it in 2 requests from now on"
for name in w_hr700 w_hr712 w_hr714 w_hr720; do expect_alarm $name NO_ALARM NO_ALARM; done
# A record's own address refused: its alarm alone, and its segment pauses as a block does, with
# a line when it begins to fail and one when it is good again.
sim_command "fail hr:110,1 2" > /dev/null
expect_alarm a_hr110 READ INVALID
expect_alarm a_hr100 NO_ALARM NO_ALARM
sim_command "set hr:100=102" > /dev/null
expect a_hr100 102
sim_command "fail off" > /dev/null
expect_alarm a_hr110 NO_ALARM NO_ALARM 20
wait_for 10 eval '[ "$(console | grep -cxF "devZephrun auto: poll code 3 offset 110 count 1 good again")" = 1 ]' ||
    fail "the part at 110: no line that it is good again"
expect_lines "devZephrun auto: poll code 3 offset 110 count 1 failing, errCode 0x00000902: EXCPT PDU: Wrong Addr"

# ---------------------------------------------------------------- Passive inputs read on demand
# The value changed at the device a moment before the processing; no poll serves the record.
sim_command "set hr:60=777" > /dev/null
caput -c -w 10 p_hr60.PROC 1 > /dev/null
have=$(pv p_hr60)
same "$have" 777 || fail "p_hr60 after .PROC: want 777, have '$have'"
expect_alarm p_hr60 NO_ALARM NO_ALARM
sim_command "set hr:60=778" > /dev/null
caput -c -w 10 p_hr60.PROC 1 > /dev/null
have=$(pv p_hr60)
same "$have" 778 || fail "p_hr60 after a second .PROC: want 778, have '$have'"
# Refused: the alarm of its own read.
sim_command "fail hr:110,1 2" > /dev/null
caput -c -w 10 p_hr110.PROC 1 > /dev/null
expect_alarm p_hr110 READ INVALID 2
sim_command "fail off" > /dev/null

# ---------------------------------------------------------------- outputs that follow the device
expect "o_rb o_norb o_rb32 o_rbco o_rbmd" "400 401 402 1 7"
camonitor -n o_rb > "$work/camonitor.log" 2>&1 &
camonitor_pid=$!
pids+=($camonitor_pid)
sleep 1
writes_before=$(requests 6)
sim_command "set hr:400=-40,-41,0xFFFF,0xFFFE,0xA5" > /dev/null
sim_command "set co:20=0" > /dev/null
# Within two periods (0.4 s); the margin is wide.
expect "o_rb o_rb32 o_rbco o_rbmd" "-40 -2 0 165" 10
wait_for 10 grep -qE -- " -40 *\$" "$work/camonitor.log" || fail "camonitor o_rb: no -40 in: $(cat "$work/camonitor.log")"
kill $camonitor_pid
sleep 1
expect o_norb 401
[ "$(requests 6)" = "$writes_before" ] || fail "a value that followed the device was written back"
expect_device hr:400,2 "65496 65495"
# A write still goes out and is what the record then shows.
caput -c -w 10 o_rb 44 > /dev/null
expect_device hr:400,1 44
sleep 1
expect o_rb 44

# A write in flight is not overwritten by a poll that began before it was answered: on the
# slow device every poll takes 100 ms, so one is under way when the value changes there and
# the record is written at once.
expect s_rb 3
camonitor -n s_rb > "$work/camonitor-slow.log" 2>&1 &
camonitor_pid=$!
pids+=($camonitor_pid)
sleep 1
# simB reads no commands: its value is changed with a write through the IOC's shell instead.
for value in 9 19 29; do
    ioc_command "ZPR_Write slow 6 0 $((value - 4))" > /dev/null
    caput -c -w 10 s_rb $value > /dev/null
    sleep 1
    expect s_rb $value
done
kill $camonitor_pid
# After each put, the record never shows the value set at the device before it.
awk '{ v = $NF } v == 9 || v == 19 || v == 29 { put = v } put && (v == 5 || v == 15 || v == 25) && v == put - 4 { bad = 1 }
     END { exit bad }' "$work/camonitor-slow.log" ||
    fail "a poll overwrote a write in flight: $(cat "$work/camonitor-slow.log")"

# ---------------------------------------------------------------- ENABLE
# Each way one line of the device layer; the close is no fault, and prints no disconnect line.
expect "a_enable a_status" "1 1"
disconnects_before=$(console | grep -c '^Disconnecting auto\.')
caput -c -w 10 a_enable 0 > /dev/null
expect a_status 0
wait_for 10 eval 'console | grep -qxF "devZephrun auto: disabled (ENABLE 0): link closed, polls stopped"' ||
    fail "ENABLE 0: no line of its own"
expect_alarm a_hr10 COMM INVALID
expect_alarm a_ir5 COMM INVALID
caput -c -w 10 o_norb 5 > /dev/null
expect_alarm o_norb COMM INVALID
caput -c -w 10 p_hr60.PROC 1 > /dev/null
expect_alarm p_hr60 COMM INVALID 2
caput -c -w 10 a_enable 1 > /dev/null
expect a_status 1 15
wait_for 10 eval 'console | grep -qxF "devZephrun auto: enabled again (ENABLE 1): connecting"' ||
    fail "ENABLE 1: no line of its own"
[ "$(console | grep -c '^Disconnecting auto\.')" = "$disconnects_before" ] ||
    fail "ENABLE 0: a disconnect line: $(console | grep '^Disconnecting auto\.')"
expect_lines "devZephrun auto: disabled (ENABLE 0): link closed, polls stopped" \
    "devZephrun auto: enabled again (ENABLE 1): connecting"
expect_alarm a_hr10 NO_ALARM NO_ALARM 15
expect_alarm a_ir5 NO_ALARM NO_ALARM 15
caput -c -w 10 o_norb 6 > /dev/null
expect_alarm o_norb NO_ALARM NO_ALARM
expect_device hr:401,1 6

# ---------------------------------------------------------------- round trips
# The slow device answers after 100 ms: no round trip is shorter.
for name in s_p50 s_p99; do
    expect_alarm $name NO_ALARM NO_ALARM
    have=$(pv $name)
    awk -v v="$have" 'BEGIN { exit !(v >= 99 && v < 60000) }' || fail "$name: want at least 100 ms, have '$have'"
done
report=$(ioc_command "dbior devZephrun 1")
echo "$report" | sed -n '/^slow /,$p' | grep -q "^  round trip p50 [0-9.]* ms, p99 [0-9.]* ms, of [1-9][0-9]* transactions\$" ||
    fail "dbior level 1, round trips: $report"

end_ioc
if [ "$(failures)" = 0 ]; then
    echo "planned: all checks passed ($(grep -m1 -o 'EPICS R[0-9.]*' "$work/ioc.log"), $arch)"
    exit 0
fi
echo "planned: $(failures) checks failed"
exit 1
