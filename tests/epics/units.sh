#!/usr/bin/env bash
# units.sh BASE ARCH MODULE SIM
# Several units behind one connection, in EPICS base's stock softIoc against zephrun-sim as a
# gateway (--units 1,2,3: a map per unit; --one-connection: any second connection is closed at
# once): the link u1 and its units u2 and u3 on one connection, and unit 9, which the gateway
# does not serve, so that it never answers. The served units keep their values, STATUS 1 and
# their one connect while unit 9 is paused (STATUS 0, LAST_ERROR saying why, paused in the
# report, each of its pauses costing the others at most one time limit); a write to unit 2
# reaches the device meanwhile; the IOC exits cleanly (a sanitizer's runtime in
# ZEPHRUN_IOC_PRELOAD, as devices.sh). Behaviour that one IOC shows is in the module's own
# devZephrunUnitsTest; this checks the processes: the simulator's gateway and the stock softIoc.
set -u
. "$(dirname "$0")/checks.sh"

mkfifo "$work/simA.in" "$work/ioc.in"
exec 4<>"$work/simA.in"
# Ours, so that caget starts none that would hold its output open.
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
SIM_OPTIONS="--units 1,2,3 --one-connection" start_sim simA 127.0.0.1 hr:0=4321 hr:20=0x1A5

cat > "$work/units.db" <<'DB'
record(ai, "u1_hr0")     { field(DTYP, "Zephrun") field(INP, "@u1 3 0") field(SCAN, "I/O Intr") }
record(ai, "u2_hr0")     { field(DTYP, "Zephrun") field(INP, "@u2 3 0") field(SCAN, "I/O Intr") }
record(ai, "u3_hr20")    { field(DTYP, "Zephrun") field(INP, "@u3 3 20") field(SCAN, "I/O Intr") }
record(ai, "u9_hr0")     { field(DTYP, "Zephrun") field(INP, "@u9 3 0") field(SCAN, "I/O Intr") }
record(ao, "u2_set")     { field(DTYP, "Zephrun") field(OUT, "@u2 6 10") }
DB
for u in u1 u2 u3 u9; do
    cat >> "$work/units.db" <<DB
record(bi, "${u}_status")      { field(DTYP, "Zephrun") field(INP, "@$u STATUS") field(SCAN, "I/O Intr") }
record(stringin, "${u}_error") { field(DTYP, "Zephrun") field(INP, "@$u LAST_ERROR") field(SCAN, "I/O Intr") }
record(longin, "${u}_connects") { field(DTYP, "Zephrun") field(INP, "@$u CONNECTS") field(SCAN, ".5 second") }
DB
done

cat > "$work/st.cmd" <<ST
$(device_layer_loading "$module" "$arch")
ZPR_LinkConfigure u1 127.0.0.1 5020 1 0.3 100
ZPR_UnitConfigure u2 u1 2
ZPR_UnitConfigure u3 u1 3 200
ZPR_UnitConfigure u9 u1 9
ZPR_UnitConfigure u2again u1 2
ZPR_UnitConfigure u4 nolink 4
ZPR_UnitConfigure u5 u1 248
ZPR_PollConfigure u3 3 20 1 100
dbLoadRecords $work/units.db
iocInit
ST

boot_ioc

expect_lines \
    "ZPR_UnitConfigure u2again: unit 2 is 'u2' on the connection of 'u1' already" \
    "ZPR_UnitConfigure u4: unknown link 'nolink'" \
    "ZPR_UnitConfigure u5: bad unit '248' (0 to 247 or 255)"

expect_table <<'T'
u1_hr0   4321
u2_hr0   4321
u3_hr20  421
u1_status 1
u2_status 1
u3_status 1
u9_status 0
T
expect_alarm u9_hr0 COMM INVALID 20
expect u9_error "ZPRC: Read MBAP_HDR Error" 10 text

caput -t -w 5 u2_set 1357 > /dev/null 2>&1 || fail "caput u2_set"
expect u2_set.PACT 0
expect_alarm u2_set NO_ALARM NO_ALARM
# The simulator's commands act on the first unit's map: unit 2's write is not there.
expect_device hr:10,1 0

# Unit 9's pause grows: over 16 s at least it gets a request every 8 s, not one every period.
wait_for 30 eval 'ioc_command "dbior devZephrun 0" | grep -qxF "  u9 unit 9 paused"' ||
    fail "the report does not show u9 paused: $(ioc_command 'dbior devZephrun 0')"
report=$(ioc_command "dbior devZephrun 1")
grep -qxF "u1 127.0.0.1:5020 connected" <<<"$report" && grep -qxF "  u2 unit 2 answering" <<<"$report" &&
    grep -qxF "  u3 unit 3 answering" <<<"$report" || fail "dbior devZephrun 1: $report"
expect "u1_status u2_status u3_status u9_status" "1 1 1 0"
# One connect for every pause of unit 9 and the first: CONNECTS the same for all units, and
# the gateway never refused one.
have=$(pv u1_connects u2_connects u9_connects)
read -r c1 c2 c9 <<<"$have"
[ "$c1" = "$c2" ] && [ "$c1" = "$c9" ] || fail "CONNECTS per unit differ: $have"
console | grep -q "link down" && fail "a unit's silence took the link down: $(console | grep 'link down')"

end_ioc
[ "$(failures)" = 0 ] || exit 1
echo "units.sh: all checks passed"
