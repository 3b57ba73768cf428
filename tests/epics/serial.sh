#!/usr/bin/env bash
# serial.sh BASE ARCH MODULE SIM
# Serial links in the module's example application (bin/ARCH/zephrunExample) against serial
# lines that are socat pseudo-terminal pairs, and RTU over TCP on loopback: what needs processes.
#   - the simulator (libmodbus's RTU server, zephrun-sim --serial) with units 5 and 6 on line
#     S5, RTU 19200:8E1 (unit 0 the broadcast);
#   - pymodbus (line-peer.py), an independent implementation, with units 1, 2 and 3 on line P1
#     (unit 4 configured but never answered, unit 0 the broadcast), records of every family
#     on it; and in ASCII, 9600:7E1, unit 7 on line A7;
#   - RTU over TCP (ZPR_RtuTcpConfigure) to zephrun-sim --rtu (R3) and to pymodbus's TCP server
#     with the RTU framer, units 8 and 9 (T8, T9).
# Checked: the values of every family read from pymodbus and writes found in its map; each
# unit's own map; the broadcast write reaching every unit; the silent unit paused with its
# line while the others keep their polls, and one silent for a while answering again; the report of lines, units and their counters;
# ZPR_Read and ZPR_Write through the link and the trace of their RTU frames with a CRC computed
# here; a second link on the same device refused; a second IOC on the same device refused
# (link down, in use) while the first goes on undisturbed; the line's port gone (the socat
# pair killed) and back behind the same names: link down with its reason, good again, values
# flowing; a clean exit (a sanitizer's runtime in ZEPHRUN_IOC_PRELOAD, as for devices.sh).
# The values, conversions and alarms of the families are the module's own tests; this keeps one
# record of each to see them cross a line. No network namespace is needed for the lines; RTU
# over TCP uses 127.0.0.1 in the loopback of private-net.sh.
set -u
. "$(dirname "$0")/checks.sh"

python=/usr/bin/python3
peer=$(abs "$(dirname "$0")/line-peer.py")
ioc_program=$module/bin/$arch/zephrunExample
int64=no
[ -f "$base/dbd/int64inRecord.dbd" ] && int64=yes

# ---------------------------------------------------------------- the lines and their devices
# pair NAME: a pseudo-terminal pair, $work/NAME.dev the device's end, $work/NAME.ioc the IOC's;
# sets NAME_socat.
pair() {
    socat -d -d "pty,raw,echo=0,link=$work/$1.dev" "pty,raw,echo=0,link=$work/$1.ioc" \
        > "$work/$1.socat" 2>&1 &
    pids+=($!)
    eval "${1}_socat=$!"
    wait_for 10 grep -qs "starting data transfer loop" "$work/$1.socat" ||
        fail "the pair $1 did not start: $(cat "$work/$1.socat")"
}

# start_peer NAME KIND WHERE UNITS: line-peer.py on a line's device end (or a TCP port), its
# log $work/NAME.log, its commands from $work/NAME.in held open on the descriptor in NAME_fd;
# every unit with the presets below.
presets=(hr:0=0x4048,0xF5C3 ir:10=0xFB2E hr:20=0x0205 hr:30=0xFFFE,0x1DC0 hr:40=0xA5C3
         ir:41=0x8421 ir:50=7,-300,32767 hr:60=0xC2F6,0xE979,0x3B23,0xD70A
         hr:70=0xFFFF,0x8012,0x2463,0x589B hr:120=0xA5C3 hr:130=0x00F0
         hr:200=0x5365,0x7269,0x616C,0x2100 co:3=1 di:5=1)
start_peer() {
    local name=$1 fd
    mkfifo "$work/$name.in"
    exec {fd}<>"$work/$name.in"
    eval "${name}_fd=$fd"
    "$python" "$peer" "$2" "$3" "$4" "${presets[@]}" < "$work/$name.in" > "$work/$name.log" 2>&1 &
    pids+=($!)
    eval "${name}_pid=$!"
    wait_for 20 grep -qs "^line-peer: serving" "$work/$name.log" ||
        fail "the peer $name did not start: $(cat "$work/$name.log")"
}

# peer_command NAME COMMAND: the peer's one line of answer.
peer_command() {
    local log=$work/$1.log lines fd
    eval "fd=\$${1}_fd"
    lines=$(grep -c "^line-peer: " "$log")
    echo "$2" >&"$fd"
    wait_for 10 eval '[ $(grep -c "^line-peer: " "$log") -gt $lines ]' || fail "$1: no answer to '$2'"
    grep "^line-peer: " "$log" | sed -n "$((lines + 1))s/^line-peer: //p"
}

# expect_peer NAME UNIT TABLE:ADDRESS,COUNT WANT: that unit's map in the peer.
expect_peer() {
    local name=$1 unit=$2 target=$3 want=$4 have
    if ! wait_for 10 eval 'have=$(peer_command $name "get $unit $target" | sed "s/^.* = //"); same "$have" "$want"'; then
        fail "peer $name unit $unit $target: want '$want', have '$have'"
    fi
}

# follows FIRST SECOND: whether a line FIRST on standard input has SECOND right after it.
follows() { awk -v a="$1" -v b="$2" 'last == a && $0 == b { found = 1 } { last = $0 } END { exit !found }'; }

# start_rtu_sim: zephrun-sim, units 5 and 6, on the line rtu as simA (its commands on
# descriptor 4; "get" and "set" are unit 5's). A port that has gone leaves it serving nothing:
# it is started again with the line.
start_rtu_sim() {
    "$sim" --serial "$work/rtu.dev" --settings 19200:8E1 --units 5,6 --commands "$@" \
        < "$work/simA.in" > "$work/simA.log" 2>&1 &
    simA_pid=$!
    pids+=($simA_pid)
    wait_for 10 grep -qs "serving RTU" "$work/simA.log" || fail "simA did not start: $(cat "$work/simA.log")"
}

mkfifo "$work/simA.in" "$work/ioc.in"
exec 4<>"$work/simA.in"
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
for line in rtu line ascii; do pair $line; done
sim_presets=(--set hr:0=0x4049,0x0FDB --set hr:2=0xFFFE)
start_rtu_sim "${sim_presets[@]}"
sim_command "unit 6 set hr:0=0xC0A0,0" > /dev/null
start_peer peer rtu "$work/line.dev" 1,2,3
start_peer apeer ascii "$work/ascii.dev" 7
start_peer tpeer rtutcp 5022 8,9
"$sim" --rtu --address 127.0.0.1 --port 5021 --unit 3 --set hr:0=0x3FC0,0 > "$work/simR.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qs "serving RTU" "$work/simR.log" || fail "simR did not start: $(cat "$work/simR.log")"
# Each unit a map of its own.
peer_command peer "set 2 hr:0=0x3B23,0xD70A" > /dev/null
peer_command peer "set 3 ir:10=777" > /dev/null
peer_command tpeer "set 9 ir:10=9876" > /dev/null

# A descriptor of P1's line opened before the IOC opens it, to find its lock taken later: a
# second opener of the port is refused by the terminal's exclusive use unless privileged (root
# outside a user namespace), and then by the lock, which is seen so as any user.
mkfifo "$work/lock.in"
exec 6<>"$work/lock.in"
"$python" -c '
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
print("open", flush=True)
for line in sys.stdin:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        print("free", flush=True)
    except BlockingIOError:
        print("taken", flush=True)
' "$work/line.ioc" < "$work/lock.in" > "$work/lock.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qs "^open" "$work/lock.log" || fail "the lock's looker did not open the line: $(cat "$work/lock.log")"

# ---------------------------------------------------------------- the IOC
# One record of each family on unit 1 (pymodbus), a few on the other units and lines.
{
    cat <<'DB'
record(ai, "p_ai")          { field(DTYP, "Zephrun") field(INP, "@P1 3 0 FLOAT32") field(SCAN, "I/O Intr") }
record(ai, "p_ai16")        { field(DTYP, "Zephrun") field(INP, "@P1 4 10") field(SCAN, "I/O Intr") field(ASLO, "0.25") }
record(ao, "p_ao")          { field(DTYP, "Zephrun") field(OUT, "@P1 6 100") field(ASLO, "-0.25") }
record(bi, "p_bi_di")       { field(DTYP, "Zephrun") field(INP, "@P1 2 5") field(SCAN, "I/O Intr") }
record(bi, "p_bi_co")       { field(DTYP, "Zephrun") field(INP, "@P1 1 3") field(SCAN, "I/O Intr") }
record(bi, "p_bi_bit")      { field(DTYP, "Zephrun") field(INP, "@P1 3 20.9") field(SCAN, "I/O Intr") }
record(bo, "p_bo")          { field(DTYP, "Zephrun") field(OUT, "@P1 5 7") }
record(bo, "p_bo_bit")      { field(DTYP, "Zephrun") field(OUT, "@P1 6 130.10") }
record(longin, "p_li")      { field(DTYP, "Zephrun") field(INP, "@P1 3 30 INT32") field(SCAN, "I/O Intr") }
record(longout, "p_lo")     { field(DTYP, "Zephrun") field(OUT, "@P1 16 110 INT32_SWAP") }
record(mbbi, "p_mbbi")      { field(DTYP, "Zephrun") field(INP, "@P1 3 40") field(SCAN, "I/O Intr") field(NOBT, "4") field(SHFT, "4") }
record(mbbiDirect, "p_mbbid") { field(DTYP, "Zephrun") field(INP, "@P1 4 41") field(SCAN, "I/O Intr") }
record(mbbo, "p_mbbo")      { field(DTYP, "Zephrun") field(OUT, "@P1 6 120") field(NOBT, "3") field(SHFT, "4") }
record(longout, "p_mbbod_set") { field(FLNK, "p_mbbod") }
record(mbboDirect, "p_mbbod") { field(DTYP, "Zephrun") field(OUT, "@P1 16 121") field(OMSL, "closed_loop") field(DOL, "p_mbbod_set") }
record(stringin, "p_si")    { field(DTYP, "Zephrun") field(INP, "@P1 3 200 STRING 4") field(SCAN, "I/O Intr") }
record(stringout, "p_so")   { field(DTYP, "Zephrun") field(OUT, "@P1 16 210 STRING 3") }
record(waveform, "p_wf")    { field(DTYP, "Zephrun") field(INP, "@P1 4 50") field(SCAN, "I/O Intr") field(NELM, "3") field(FTVL, "LONG") }
record(aai, "p_aai")        { field(DTYP, "Zephrun") field(INP, "@P1 3 60 FLOAT32") field(SCAN, "I/O Intr") field(NELM, "2") field(FTVL, "DOUBLE") }
record(aao, "p_aao")        { field(DTYP, "Zephrun") field(OUT, "@P1 16 230") field(NELM, "3") field(FTVL, "SHORT") }
record(ai, "p2_ai")         { field(DTYP, "Zephrun") field(INP, "@P2 3 0 FLOAT32") field(SCAN, "I/O Intr") }
record(longin, "p3_li")     { field(DTYP, "Zephrun") field(INP, "@P3 4 10") field(SCAN, "I/O Intr") }
record(longout, "p3_lo")    { field(DTYP, "Zephrun") field(OUT, "@P3 6 150") }
record(ai, "p4_ai")         { field(DTYP, "Zephrun") field(INP, "@P4 3 0 FLOAT32") field(SCAN, "I/O Intr") }
record(ao, "p0_ao")         { field(DTYP, "Zephrun") field(OUT, "@P0 6 300") }
record(longin, "p1_packets") { field(DTYP, "Zephrun") field(INP, "@P1 PACKETS") field(SCAN, "I/O Intr") }
record(longin, "p4_noanswers") { field(DTYP, "Zephrun") field(INP, "@P4 NO_ANSWERS") field(SCAN, "I/O Intr") }
record(ai, "a_ai")          { field(DTYP, "Zephrun") field(INP, "@A7 4 10") field(SCAN, "I/O Intr") field(ASLO, "0.01") }
record(stringin, "a_si")    { field(DTYP, "Zephrun") field(INP, "@A7 3 200 STRING 4") field(SCAN, "I/O Intr") }
record(bi, "a_bi")          { field(DTYP, "Zephrun") field(INP, "@A7 2 5") field(SCAN, "I/O Intr") }
record(longout, "a_lo")     { field(DTYP, "Zephrun") field(OUT, "@A7 6 5") }
record(ai, "s_ai")          { field(DTYP, "Zephrun") field(INP, "@S5 3 0 FLOAT32") field(SCAN, "I/O Intr") }
record(longin, "s_li")      { field(DTYP, "Zephrun") field(INP, "@S5 3 2") field(SCAN, ".2 second") }
record(longout, "s_lo")     { field(DTYP, "Zephrun") field(OUT, "@S5 16 20 INT32") }
record(ai, "s6_ai")         { field(DTYP, "Zephrun") field(INP, "@S6 3 0 FLOAT32") field(SCAN, "I/O Intr") }
record(longout, "s6_lo")    { field(DTYP, "Zephrun") field(OUT, "@S6 6 11") }
record(ao, "s0_ao")         { field(DTYP, "Zephrun") field(OUT, "@S0 6 12") }
record(ai, "r_ai")          { field(DTYP, "Zephrun") field(INP, "@R3 3 0 FLOAT32") field(SCAN, "I/O Intr") }
record(ai, "t8_ai")         { field(DTYP, "Zephrun") field(INP, "@T8 3 0 FLOAT32") field(SCAN, "I/O Intr") }
record(longin, "t9_li")     { field(DTYP, "Zephrun") field(INP, "@T9 4 10") field(SCAN, "I/O Intr") }
DB
    for link in P1 P2 P3 P4 S5 S6; do
        cat <<DB
record(bi, "${link}_status")       { field(DTYP, "Zephrun") field(INP, "@$link STATUS") field(SCAN, "I/O Intr") }
record(stringin, "${link}_error")  { field(DTYP, "Zephrun") field(INP, "@$link LAST_ERROR") field(SCAN, "I/O Intr") }
record(longin, "${link}_connects") { field(DTYP, "Zephrun") field(INP, "@$link CONNECTS") field(SCAN, ".5 second") }
DB
    done
    [ $int64 = yes ] && cat <<'DB'
record(int64in, "p_i64")    { field(DTYP, "Zephrun") field(INP, "@P1 3 70 INT64") field(SCAN, "I/O Intr") }
record(int64out, "p_i64o")  { field(DTYP, "Zephrun") field(OUT, "@P1 16 240 INT64") }
record(lsi, "p_lsi")        { field(DTYP, "Zephrun") field(INP, "@P1 3 200 STRING 4") field(SCAN, "I/O Intr") field(SIZV, "20") }
record(lso, "p_lso")        { field(DTYP, "Zephrun") field(OUT, "@P1 16 220 STRING 3") field(SIZV, "20") }
DB
} > "$work/serial.db"

# Line P1 at a period of 200 ms: pymodbus answers in a few ms, and five units share the line.
cat > "$work/st.cmd" <<ST
dbLoadDatabase $module/dbd/zephrunExample.dbd
zephrunExample_registerRecordDeviceDriver pdbbase
ZPR_SerialConfigure S5 $work/rtu.ioc 19200:8E1 5 0.5 100
ZPR_UnitConfigure S6 S5 6
ZPR_UnitConfigure S0 S5 0
ZPR_SerialConfigure S5again $(readlink -f "$work/rtu.ioc") 19200:8E1 6 0.5
ZPR_SerialConfigure P1 $work/line.ioc 115200:8N1 1 0.3 200
ZPR_UnitConfigure P2 P1 2
ZPR_UnitConfigure P3 P1 3
ZPR_UnitConfigure P4 P1 4
ZPR_UnitConfigure P0 P1 0
ZPR_SerialConfigure A7 $work/ascii.ioc 9600:7E1:ascii 7 0.5 100
ZPR_RtuTcpConfigure R3 127.0.0.1 5021 3 0.5 100
ZPR_RtuTcpConfigure T8 127.0.0.1 5022 8 0.5 100
ZPR_UnitConfigure T9 T8 9
dbLoadRecords $work/serial.db
iocInit
ST

boot_ioc
expect_lines "ZPR_SerialConfigure S5again: device '$(readlink -f "$work/rtu.ioc")' is in use by link 'S5'"
[ "$(console | grep -c '^devZephrun: ')" = 0 ] || fail "IOC console: record faults: $(console | grep '^devZephrun: ')"

# ---------------------------------------------------------------- every family through pymodbus, RTU
# 3.14 (0x4048F5C3), -1234 by 0.25, bits 9 and 0 of 0x0205, -123456, bits 4..7 of 0xA5C3,
# 0x8421, "Serial!", INT16 values, FLOAT32 -123.456 and 0.0025.
expect_table <<'T'
p_ai      3.14
p_ai16    -308.5
p_bi_di   1
p_bi_co   1
p_bi_bit  1
p_li      -123456
p_mbbi    12
p_mbbid   33825
p_wf      3 7 -300 32767
p_aai     2 -123.456001 0.0025
P1_status 1
P2_status 1
P3_status 1
T
expect p_si "Serial!" 10 text
if [ $int64 = yes ]; then
    # 0xFFFF80122463589B; Channel Access carries a double, exact below 2^53.
    expect p_i64 -140659568453477 10 "caget -t -f0 -w 5"
    expect p_lsi "Serial!" 10 text
fi
caput -w 5 p_ao 10.5 > /dev/null 2>&1 || fail "caput p_ao"
caput -w 5 p_bo 1 > /dev/null 2>&1 || fail "caput p_bo"
caput -w 5 p_bo_bit 1 > /dev/null 2>&1 || fail "caput p_bo_bit"
caput -w 5 p_lo 305419896 > /dev/null 2>&1 || fail "caput p_lo"
caput -w 5 p_mbbo 5 > /dev/null 2>&1 || fail "caput p_mbbo"
caput -w 5 p_mbbod_set 23100 > /dev/null 2>&1 || fail "caput p_mbbod_set"
caput -w 5 p_so Rtu5 > /dev/null 2>&1 || fail "caput p_so"
caput -w 5 -a p_aao 3 5 -6 1234 > /dev/null 2>&1 || fail "caput p_aao"
expect_peer peer 1 hr:100 65494          # 10.5 over -0.25: -42
expect_peer peer 1 co:7 1
expect_peer peer 1 hr:130 1264           # 0x04F0: bit 10 set, the others kept
expect_peer peer 1 hr:110,2 "22136 4660" # 0x12345678, the low word first
expect_peer peer 1 hr:120 42451          # 0xA5D3: 5 in bits 4..6, the others kept
expect_peer peer 1 hr:121 23100
expect_peer peer 1 hr:210,3 "21108 30005 0"
expect_peer peer 1 hr:230,3 "5 65530 1234"
if [ $int64 = yes ]; then
    caput -w 5 p_i64o -1234567890123 > /dev/null 2>&1 || fail "caput p_i64o"
    caput -w 5 p_lso lso7 > /dev/null 2>&1 || fail "caput p_lso"
    expect_peer peer 1 hr:240,4 "65535 65248 36356 64309"
    expect_peer peer 1 hr:220,3 "27763 28471 0"
fi
for record in p_ao p_bo p_bo_bit p_lo p_mbbo p_mbbod p_so p_aao; do expect_alarm $record NO_ALARM NO_ALARM; done

# ---------------------------------------------------------------- units on one line
# Each unit its own map, polled; a write to unit 3 is not unit 1's.
expect "p2_ai p3_li" "0.0025 777"
peer_command peer "set 2 hr:0=0xC2F6,0xE979" > /dev/null
expect "p2_ai p_ai" "-123.456001 3.14"
caput -w 5 p3_lo 4242 > /dev/null 2>&1 || fail "caput p3_lo"
expect_peer peer 3 hr:150 4242
expect_peer peer 1 hr:150 0
# The broadcast: one write, no answer, every unit has it.
caput -w 5 p0_ao 321 > /dev/null 2>&1 || fail "caput p0_ao"
for unit in 1 2 3; do expect_peer peer $unit hr:300 321; done
expect_alarm p0_ao NO_ALARM NO_ALARM

# ---------------------------------------------------------------- ASCII and RTU over TCP
expect_table <<'T'
a_ai   -12.34
a_bi   1
r_ai   1.5
t8_ai  3.14
t9_li  9876
T
expect a_si "Serial!" 10 text
caput -w 5 a_lo 31415 > /dev/null 2>&1 || fail "caput a_lo"
expect_peer apeer 7 hr:5 31415

# ---------------------------------------------------------------- the simulator's line: ZPR_Read, ZPR_Write, the trace
expect "s_ai s_li S5_status" "3.14159 -2 1"
caput -w 5 s_lo -70000 > /dev/null 2>&1 || fail "caput s_lo"
expect_device hr:20,2 "65534 61072"
# expect_unit UNIT TABLE:ADDRESS,COUNT WANT: that unit's map in the simulator.
expect_unit() {
    local unit=$1 target=$2 want=$3 have
    if ! wait_for 10 eval 'have=$(sim_command "unit $unit get $target" | sed "s/^.* = //"); same "$have" "$want"'; then
        fail "simA unit $unit $target: want '$want', have '$have'"
    fi
}
# Its units: each its own map, the broadcast done by both, and unit 6 silent for a while:
# paused, unit 5 polled meanwhile, then answering again with what it has now.
expect "s6_ai S6_status" "-5 1"
caput -w 5 s6_lo 2468 > /dev/null 2>&1 || fail "caput s6_lo"
expect_unit 6 hr:11,1 2468
expect_device hr:11,1 0
caput -w 5 s0_ao 1357 > /dev/null 2>&1 || fail "caput s0_ao"
for unit in 5 6; do expect_unit $unit hr:12,1 1357; done
expect_alarm s0_ao NO_ALARM NO_ALARM
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null
lines_before=$(console | wc -l)
window() { console | sed -n "$((lines_before + 1)),\$p"; }
sim_command "unit 6 silent" > /dev/null
expect_alarm s6_ai COMM INVALID
expect S6_status 0
silent="devZephrun S6: unit 6 did not answer in 0.5 s, errCode 0x00002300: ZPRC: No Response; paused for 0.1 s, the connection serves the other units"
wait_for 10 eval 'window | grep -qxF -- "$silent"' || fail "unit 6 silent: no '$silent' in: $(window)"
sim_command "set hr:2=0x0457" > /dev/null
expect s_li 1111
expect_alarm s_li NO_ALARM NO_ALARM
sim_command "unit 6 set hr:0=0x40E0,0" > /dev/null
sim_command "unit 6 silent off" > /dev/null
expect "s6_ai S6_status" "7 1" 20
wait_for 10 eval 'window | grep -qxF "devZephrun S6: unit 6 answers again"' ||
    fail "unit 6 answering again: no 'devZephrun S6: unit 6 answers again' in: $(window)"
for line in "$silent" "devZephrun S6: unit 6 answers again"; do
    [ "$(window | grep -cxF -- "$line")" = 1 ] || fail "unit 6 silent for a while: want '$line' once in: $(window)"
done
window | grep -q "^devZephrun S5" && fail "unit 5 while unit 6 was silent: $(window | grep '^devZephrun S5')"
sim_command "set hr:2=0xFFFE" > /dev/null
# rtu_line NAME DIRECTION BYTES...: the trace's line of that RTU frame, its CRC computed here.
rtu_line() {
    "$python" - "$@" <<'PY'
import sys
name, direction, data = sys.argv[1], sys.argv[2], [int(b, 16) for b in sys.argv[3:]]
crc = 0xFFFF
for byte in data:
    crc ^= byte
    for _ in range(8):
        crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
hex_ = lambda bs: " ".join("%02X" % b for b in bs)
print("%s %s %d: %s | %s | %02X %02X" % (name, direction, len(data) + 2, hex_(data[:1]), hex_(data[1:]),
                                          crc & 0xFF, crc >> 8))
PY
}
ioc_command "ZPR_Trace 1 S5" > /dev/null
read_out=$(ioc_command "ZPR_Read S5 3 0 3")
write_out=$(ioc_command "ZPR_Write S5 6 9 0x1D2C")
ioc_command "ZPR_Trace 0" > /dev/null
want=$(printf '%s\n' "0 (0x0000): 16457 (0x4049)" "1 (0x0001): 4059 (0x0FDB)" "2 (0x0002): 65534 (0xFFFE)")
# The application's shell echoes the command.
[ "$(grep -v -e '^S5 ' -e '^ZPR_Read S5 3 0 3$' <<<"$read_out")" = "$want" ] || fail "ZPR_Read S5 3 0 3: $read_out"
expect_device hr:9,1 7468
grep -qxF "ZPR_Write S5: 1 register written from 9 (0x0009)" <<<"$write_out" || fail "ZPR_Write S5 6 9 0x1D2C: $write_out"
for line in "$(rtu_line S5 '>>' 05 03 00 00 00 03)" "$(rtu_line S5 '<<' 05 03 06 40 49 0F DB FF FE)" \
            "$(rtu_line S5 '>>' 05 06 00 09 1D 2C)" "$(rtu_line S5 '<<' 05 06 00 09 1D 2C)"; do
    console | grep -qxF -- "$line" || fail "the trace of ZPR_Read and ZPR_Write on S5: no '$line' in: $(console | grep '^S5 ')"
done
# Every frame traced is the line's (S5's polls between them too), each with a good CRC.
traced=$(console | grep -E '^S5 (>>|<<) ' | sort -u)
while read -r name direction size bytes; do
    frame=$(tr -d '|' <<<"$bytes" | xargs)
    data=$(awk '{ NF -= 2; print }' <<<"$frame")
    [ "$(rtu_line S5 "$direction" $data)" = "S5 $direction $size $bytes" ] ||
        fail "a traced frame of S5 with a bad CRC or layout: S5 $direction $size $bytes"
done <<<"$traced"

# ---------------------------------------------------------------- a second IOC on the same device
echo look >&6
wait_for 10 grep -qs "^\(taken\|free\)" "$work/lock.log" || fail "the lock's looker: $(cat "$work/lock.log")"
grep -qx "taken" "$work/lock.log" || fail "the lock of P1's line, held by the IOC: $(cat "$work/lock.log")"
# The line of P1 is this IOC's: the second one's link is down with the reason, tried again
# with the backoff, and the first one's polls on the line go on without a fault.
report=$(ioc_command "dbior devZephrun 1")
p1_before=$(sed -n '/^P1 /,/^  P2 /p' <<<"$report" | sed -n 2p)
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null
lines_before=$(console | wc -l)
cat > "$work/second.db" <<'DB'
record(ai, "x_ai") { field(DTYP, "Zephrun") field(INP, "@X1 3 0 FLOAT32") field(SCAN, "I/O Intr") }
DB
cat > "$work/second.cmd" <<ST
dbLoadDatabase $module/dbd/zephrunExample.dbd
zephrunExample_registerRecordDeviceDriver pdbbase
ZPR_SerialConfigure X1 $work/line.ioc 115200:8N1 1 0.3 200
dbLoadRecords $work/second.db
iocInit
ST
mkfifo "$work/second.in"
exec 5<>"$work/second.in"
# Its Channel Access server on a port of its own (3.14's takes its UDP port on every address),
# so that the first IOC's stays the one that Channel Access finds.
(cd "$work" && exec env EPICS_CAS_SERVER_PORT=5074 ${ZEPHRUN_IOC_PRELOAD:+LD_PRELOAD="$ZEPHRUN_IOC_PRELOAD"} \
    "$ioc_program" second.cmd < second.in > second.log 2>&1) &
second_pid=$!
pids+=($second_pid)
second() { sed 's/^\(epics> \)*//' "$work/second.log"; }
wait_for 60 eval 'second | grep -q "iocRun: All initialization complete"' || fail "the second IOC did not boot: $(second)"
# The library's line and the system's text (perror) on the next; the device layer's line.
wait_for 10 eval 'second | grep -qxF "devZephrun X1: link down, errCode 0x00002800: ZPRC: Serial Port Busy"' ||
    fail "the second IOC: no 'devZephrun X1: link down' in: $(second)"
second | follows "Serial port $work/line.ioc of device X1 is in use!" ": Device or resource busy" ||
    fail "the second IOC: no 'in use' line of the library in: $(second)"
# Its tries again, at 0.5, 1.5 and 3.5 s, while the first polls on; the device layer said once
# that the link is down.
sleep 4
peer_command peer "set 1 hr:30=0x0001,0xE240" > /dev/null
expect p_li 123456
tries=$(second | grep -cxF "Serial port $work/line.ioc of device X1 is in use!")
[ "$tries" -ge 3 ] && [ "$tries" -le 8 ] || fail "the second IOC tried the port $tries times in some 4 s, want 3 to 8"
[ "$(second | grep -c "^devZephrun X1: ")" = 1 ] || fail "the second IOC's lines: $(second | grep "^devZephrun X1: ")"
echo "dbior devZephrun 1" >&5
wait_for 10 eval 'second | grep -qxF "X1 $work/line.ioc 115200:8N1 RTU down"' ||
    fail "the second IOC's report: $(second | grep -A2 '^X1 ')"
second | grep -q "^  connects 0, .*last error 0x2800: ZPRC: Serial Port Busy\$" ||
    fail "the second IOC's report: $(second | grep -A2 '^X1 ')"
echo "exit" >&5
if wait_for 30 eval '! alive $second_pid'; then
    wait "$second_pid" || fail "the second IOC exited with status $?"
else
    fail "the second IOC did not exit"
fi
exec 5>&-
grep -q -E 'Sanitizer|runtime error:' "$work/second.log" && fail "a sanitizer reported in the second IOC: $(grep -A 30 -E 'Sanitizer|runtime error:' "$work/second.log" | head -60)"
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null
window=$(console | sed -n "$((lines_before + 1)),\$p" | grep -E "^devZephrun P[0-9]|^(Disconnecting |Serial port )")
[ -z "$window" ] || fail "the first IOC while the second tried its line: $window"
report=$(ioc_command "dbior devZephrun 1")
p1_after=$(sed -n '/^P1 /,/^  P2 /p' <<<"$report" | sed -n 2p)
faults() { sed -E 's/packets [0-9]+, //'; }
[ "$(faults <<<"$p1_after")" = "$(faults <<<"$p1_before")" ] ||
    fail "the first IOC's line P1 while the second tried it: '$p1_before' then '$p1_after'"

# ---------------------------------------------------------------- a unit that never answers
# Unit 4 pauses, its pause doubling up to 8 s: the others' polls go on. Unit 1's planned blocks
# every 200 ms make 20 polls each in 4 s; half of them is the margin. Were unit 4 tried every
# period, each try would hold the line for its limit and the silence after it (0.6 s).
expect_alarm p4_ai COMM INVALID
expect P4_status 0
expect P4_error "ZPRC: No Response" 10 text
expect_lines "devZephrun P4: unit 4 did not answer in 0.3 s, errCode 0x00002300: ZPRC: No Response; paused for 0.2 s, the connection serves the other units"
blocks=$(ioc_command "dbior devZephrun 2" | sed -n '/^P1 /,/^  P2 /p' | grep -c "^  poll code ")
[ "$blocks" -ge 4 ] || fail "unit 1: $blocks planned blocks in the report, want one of each code at least"
before=$(pv p1_packets)
sleep 4
after=$(pv p1_packets)
[ $((after - before)) -ge $((blocks * 10)) ] 2>/dev/null ||
    fail "unit 1 beside the silent unit 4: $((after - before)) packets in 4 s for $blocks blocks"
noanswers=$(pv p4_noanswers)
[ "$noanswers" -ge 2 ] 2>/dev/null || fail "unit 4: NO_ANSWERS $noanswers"
console | grep -q "^devZephrun P[0-4]: link down" && fail "the silent unit took its line down: $(console | grep '^devZephrun P[0-4]: ')"

# ---------------------------------------------------------------- the report
report=$(ioc_command "dbior devZephrun 1")
for line in "S5 $work/rtu.ioc 19200:8E1 RTU connected" "P1 $work/line.ioc 115200:8N1 RTU connected" \
            "  P2 unit 2 answering" "  P3 unit 3 answering" "  P4 unit 4 paused" \
            "A7 $work/ascii.ioc 9600:7E1:ascii connected" "R3 127.0.0.1:5021 RTU over TCP connected" \
            "T8 127.0.0.1:5022 RTU over TCP connected" "  T9 unit 9 answering"; do
    grep -qxF -- "$line" <<<"$report" || fail "dbior devZephrun 1: no '$line' in: $report"
done
counters() { sed -n "/^$1 /,\$p" <<<"$report" | sed -n 2p; }
for link in S5 P1; do
    counters $link | grep -qx "  connects 1, packets [1-9][0-9]*, remote errors 0, CRC errors 0, frame errors 0, no answer 0, last error 0x0000: ZPRC: No Error" ||
        fail "dbior devZephrun 1, $link: $(counters $link)"
done
counters A7 | grep -qx "  connects 1, packets [1-9][0-9]*, remote errors 0, LRC errors 0, frame errors 0, no answer 0, last error 0x0000: ZPRC: No Error" ||
    fail "dbior devZephrun 1, A7: $(counters A7)"
sed -n '/^  P4 /{n;p}' <<<"$report" |
    grep -qx "    packets \([0-9]*\), remote errors 0, CRC errors 0, frame errors 0, no answer \1, last error 0x2300: ZPRC: No Response" ||
    fail "dbior devZephrun 1, P4: $(sed -n '/^  P4 /{n;p}' <<<"$report")"

# ---------------------------------------------------------------- the port gone and back
# The pair killed: the IOC's end hangs up and its name goes; the link is down with the reason,
# and tried again with the backoff until the pair is back behind the same names.
ioc_command "epicsEnvShow ZPR_MARK" > /dev/null
lines_before=$(console | wc -l)
kill "$rtu_socat" "$simA_pid"
wait_for 10 eval '! alive $rtu_socat $simA_pid' || fail "the pair rtu or its simulator did not stop"
expect_alarm s_ai COMM INVALID
expect S5_status 0
down="devZephrun S5: link down, errCode 0x00002a00: ZPRC: Serial I/O Error"
wait_for 10 eval 'window | grep -qxF -- "$down"' || fail "the port gone: no '$down' in: $(window)"
wait_for 10 eval 'window | follows "Serial port $work/rtu.ioc of device S5 cannot be opened!" ": No such file or directory"' ||
    fail "the port gone: no 'cannot be opened' line of the library in: $(window)"
expect S5_error "ZPRC: Serial Open Error" 10 text
pair rtu
start_rtu_sim --set hr:0=0x4120,0 --set hr:2=0xFFFE
expect s_ai 10 25
expect "S5_status S5_connects s_li s6_ai S6_status" "1 2 -2 10 1"
expect_alarm s_li NO_ALARM NO_ALARM
wait_for 10 eval 'window | grep -qxF "devZephrun S5: link good again"' || fail "the port back: no 'link good again' in: $(window)"
for line in "$down" "devZephrun S5: link good again"; do
    [ "$(window | grep -cxF -- "$line")" = 1 ] || fail "the port gone and back: want '$line' once in: $(window)"
done
caput -w 5 s_lo 99999 > /dev/null 2>&1 || fail "caput s_lo"
expect_device hr:20,2 "1 34463"
window | grep -q "^devZephrun [PAR]" && fail "the other lines while S5 was gone: $(window | grep '^devZephrun [PAR]')"

end_ioc
finish "serial: all checks passed ($(grep -m1 -o 'EPICS R[0-9.]*' "$work/ioc.log"), $arch)"
