#!/usr/bin/env bash
# answers.sh BASE ARCH MODULE SIM
# What a link says of its device in the stock softIoc, against zephrun-sim on loopback: STATUS
# is 1 only while the device answers (a device that takes the connection and never answers
# shows 0 throughout, an exception answer counts as one); time limits below a second against
# devices that answer after 0.1 s and 0.3 s; the frame trace of one link among three; and the
# shell arguments that the commands refuse, each with one line. Runs in a private network
# namespace of its own; exits non-zero after printing every check that failed.
set -u
. "$(dirname "$0")/checks.sh"

mkfifo "$work/ioc.in"
# caget would start one of its own, which would hold its output open.
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
# plc answers at once, quick after 0.1 s, late after 0.3 s, silent never (an hour).
start_sim plc 127.0.0.1 hr:0=1234
SIM_OPTIONS="--delay 100" start_sim quick 127.0.0.2 hr:0=2345
SIM_OPTIONS="--delay 300" start_sim late 127.0.0.3 hr:0=3456
SIM_OPTIONS="--delay 3600000" start_sim silent 127.0.0.4

cat > "$work/answers.db" <<'DB'
record(ai, "plc_hr0")    { field(DTYP, "Zephrun") field(INP, "@plc 3 0") field(SCAN, "I/O Intr") }
record(ai, "quick_hr0")  { field(DTYP, "Zephrun") field(INP, "@quick 3 0") field(SCAN, "I/O Intr") }
record(ai, "late_hr0")   { field(DTYP, "Zephrun") field(INP, "@late 3 0") field(SCAN, "I/O Intr") }
record(ai, "silent_hr0") { field(DTYP, "Zephrun") field(INP, "@silent 3 0") field(SCAN, "I/O Intr") }
record(ai, "refused")    { field(DTYP, "Zephrun") field(INP, "@refusing 3 5000") field(SCAN, "I/O Intr") }
DB
# Each link's STATUS and CONNECTS, and how often STATUS was seen 1 (a calc that counts it).
for link in plc quick late silent refusing; do
    cat >> "$work/answers.db" <<DB
record(bi, "${link}_status")   { field(DTYP, "Zephrun") field(INP, "@$link STATUS") field(SCAN, "I/O Intr") }
record(longin, "${link}_connects") { field(DTYP, "Zephrun") field(INP, "@$link CONNECTS") field(SCAN, ".1 second") }
record(calc, "${link}_ones")   { field(INPA, "${link}_status CP") field(INPB, "${link}_ones NPP") field(CALC, "A?B+1:B") }
DB
done

cat > "$work/st.cmd" <<ST
$(device_layer_loading "$module" "$arch")
ZPR_LinkConfigure plc 127.0.0.1 5020 1 1 100
ZPR_LinkConfigure quick 127.0.0.2 5020 1 0.2 100
ZPR_LinkConfigure late 127.0.0.3 5020 1 0.2 100
ZPR_LinkConfigure silent 127.0.0.4 5020 1 .2 100
ZPR_LinkConfigure refusing 127.0.0.1 5020 1 1 100
ZPR_LinkConfigure "a b" 127.0.0.1 5020 1 1
ZPR_LinkConfigure zero 0.0.0.0 5020 1 1
ZPR_LinkConfigure multi 224.0.0.1 5020 1 1
ZPR_LinkConfigure unit 127.0.0.1 5020 4294967297 1
ZPR_LinkConfigure port 127.0.0.1 5020x 1 1
ZPR_LinkConfigure fine 127.0.0.1 5020 1 0.005
ZPR_LinkConfigure places 127.0.0.1 5020 1 0.2505
ZPR_LinkConfigure hour 127.0.0.1 5020 1 3600.001
ZPR_LinkConfigure period 127.0.0.1 5020 1 1 99999999999
ZPR_PollConfigure plc 3 0 10 86400000
ZPR_PollConfigure plc 3 4294967296 10 100
ZPR_PollConfigure plc 4294967299 0 10 100
ZPR_PollConfigure plc 3 0 -1 100
dbLoadRecords $work/answers.db
iocInit
ST
boot_ioc

# ---------------------------------------------------------------- bad arguments
expect_lines \
    "ZPR_LinkConfigure: bad link name 'a b' (one word of printable characters, as a link text names it)" \
    "ZPR_LinkConfigure zero: bad address '0.0.0.0' (a device's dotted IPv4 address)" \
    "ZPR_LinkConfigure multi: bad address '224.0.0.1' (a device's dotted IPv4 address)" \
    "ZPR_LinkConfigure unit: bad unit '4294967297' (0 to 247 or 255)" \
    "ZPR_LinkConfigure port: bad port '5020x' (0 to 65535; 0 means 502)" \
    "ZPR_LinkConfigure fine: bad time limit '0.005' (0.01 to 3600 s, at most 3 decimals)" \
    "ZPR_LinkConfigure places: bad time limit '0.2505' (0.01 to 3600 s, at most 3 decimals)" \
    "ZPR_LinkConfigure hour: bad time limit '3600.001' (0.01 to 3600 s, at most 3 decimals)" \
    "ZPR_LinkConfigure period: bad period '99999999999' (0 to 3600000 ms; 0 means 100)" \
    "ZPR_PollConfigure plc: bad period '86400000' (1 to 3600000 ms)" \
    "ZPR_PollConfigure plc: bad offset '4294967296' (0 to 65535)" \
    "ZPR_PollConfigure plc: bad function code '4294967299' (1 to 4)" \
    "ZPR_PollConfigure plc: bad count '-1' (1 to 125)"
# None of the refused links exists.
report=$(ioc_command "dbior devZephrun 0")
for link in zero multi unit port fine places hour period; do
    grep -q "^$link " <<<"$report" && fail "link $link configured: $report"
done
[ "$(grep -c ' connected$\| down$' <<<"$report")" = 5 ] || fail "links other than the five: $report"
ioc_command "ZPR_Read plc 3 4294967297 1" | grep -qxF "ZPR_Read plc: bad offset '4294967297' (0 to 65535)" ||
    fail "ZPR_Read with an offset beyond an int"
ioc_command "ZPR_Read plc 3 0 99999999999" | grep -qxF "ZPR_Read plc: bad count '99999999999' (1 to 125)" ||
    fail "ZPR_Read with a count beyond an int"
ioc_command "ZPR_Write plc 6 0 4294967297" | grep -qxF "ZPR_Write plc: bad value '4294967297' (-32768 to 65535)" ||
    fail "ZPR_Write with a value beyond an int"
ioc_command "ZPR_Read 0.0.0.0 3 0 1" | grep -qxF "ZPR_Read 0.0.0.0: bad address '0.0.0.0' (a device's dotted IPv4 address)" ||
    fail "ZPR_Read of 0.0.0.0"
ioc_command "ZPR_Trace 4294967296" | grep -qxF "ZPR_Trace: bad level '4294967296' (an integer: 0 off, any other on)" ||
    fail "ZPR_Trace with a level beyond an int"

# ---------------------------------------------------------------- STATUS and time limits
expect_table <<'T'
plc_hr0     1234
quick_hr0   2345
plc_status  1
quick_status 1
refusing_status 1
T
expect_alarm refused READ INVALID 10
expect_alarm late_hr0 COMM INVALID 10
expect_alarm silent_hr0 COMM INVALID 10
# The devices that answer too late or never: connected again and again, never 1.
wait_for 30 eval '[ "$(pv late_connects)" -ge 3 ] && [ "$(pv silent_connects)" -ge 3 ]' ||
    fail "late and silent did not connect three times: $(pv late_connects silent_connects)"
expect "late_status silent_status late_ones silent_ones" "0 0 0 0"
for link in late silent; do
    expect_lines "devZephrun $link: link down, errCode 0x00000500: ZPRC: Read MBAP_HDR Error (no answer in 0.2 s)"
done
expect late_hr0.UDF 1

# ---------------------------------------------------------------- the trace of one link
# traced FROM: the links of the frame lines after console line FROM, one each.
traced() { console | sed -n "$(($1 + 1)),\$p" | sed -n 's/^\([^ ]*\) [<>][<>] [0-9]*: .*/\1/p' | sort -u | tr '\n' ' '; }
from=$(console | wc -l)
ioc_command "ZPR_Trace 1 quick" > /dev/null
wait_for 10 eval 'console | sed -n "$((from + 1)),\$p" | grep -c "^quick << " | grep -qv "^[0-4]$"' ||
    fail "the trace of quick shows fewer than 5 answers"
ioc_command "ZPR_Trace 0" > /dev/null
[ "$(traced "$from")" = "quick " ] || fail "the trace of quick alone shows frames of: $(traced "$from")"
from=$(console | wc -l)
ioc_command "ZPR_Trace 1" > /dev/null
wait_for 10 eval '[ "$(traced "$from")" = "late plc quick refusing silent " ]' ||
    fail "the trace of every link shows frames of: $(traced "$from")"
ioc_command "ZPR_Trace 0" > /dev/null

end_ioc
if [ "$(failures)" = 0 ]; then
    echo "answers: as expected ($(basename "$base"), $arch)"
    exit 0
fi
exit 1
