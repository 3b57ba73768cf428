#!/usr/bin/env bash
# commission.sh BASE ARCH MODULE SIM FAKE: ZPR_Read and ZPR_Write in the base's stock softIoc,
# on a configured link (through its worker, before and after iocInit) and on devices named by
# their address, against zephrun-sim on 127.0.0.2:5020 in a private network namespace: every
# code, bad targets, codes, counts and values, a refused connection, an exception answer and
# the frame trace, also of answers that the header's tests reject (FAKE: zephrun-fake-device,
# which answers with a wrong transaction identifier, protocol identifier, length and unit
# identifier in turn). What the IOC prints must be the table below, line for line.
set -uo pipefail
arguments="BASE ARCH MODULE SIM FAKE"
. "$(dirname "$0")/preamble.sh"
sim=$(abs "$4") fake=$(abs "$5")

"$sim" --address 127.0.0.2 --port 5020 --set hr:0=1,2,3 --set di:0=1,0,1 --set ir:0=10,20 \
    >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q serving "$work/sim.log"
"$fake" "03 02 00 2A" tid:1 pid:1 len:1 unit:7 >"$work/fake.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q serving "$work/fake.log"
fake_at=127.0.0.1:$(sed -n 's/^serving on //p' "$work/fake.log")/1

cat >"$work/st.cmd" <<EOF
$(device_layer_loading "$module" "$arch")
ZPR_LinkConfigure plc 127.0.0.2 5020 1 2
ZPR_PollConfigure plc 3 0 10 3600000
ZPR_LinkConfigure quiet 127.0.0.2 5020 1 2
EOF
# plc polls once, as its worker starts: before the second command through it ends, since the
# worker serves the commands between its polls. Its next poll is an hour later, long after
# the trace's window, which therefore holds the frames of the commands alone.
# The commands, each followed by what it prints; after ZPR_Trace 1 that includes every frame
# sent, so the writes refused there show that they send nothing.
expected=$(cat <<'EOF'
ZPR_Read plc 3 0 3
0 (0x0000): 1 (0x0001)
1 (0x0001): 2 (0x0002)
2 (0x0002): 3 (0x0003)
iocInit
ZPR_Read plc 1 0 4
0 (0x0000): 0
1 (0x0001): 0
2 (0x0002): 0
3 (0x0003): 0
ZPR_Read plc 2 0 3
0 (0x0000): 1
1 (0x0001): 0
2 (0x0002): 1
ZPR_Read plc 4 0 2
0 (0x0000): 10 (0x000A)
1 (0x0001): 20 (0x0014)
ZPR_Write plc 6 1 -2
ZPR_Write plc: 1 register written from 1 (0x0001)
ZPR_Write plc 16 2 7 8 0x10
ZPR_Write plc: 3 registers written from 2 (0x0002)
ZPR_Write plc 5 3 1
ZPR_Write plc: 1 coil written from 3 (0x0003)
ZPR_Write plc 15 0 1 0 1
ZPR_Write plc: 3 coils written from 0 (0x0000)
ZPR_Read plc 3 0 5
0 (0x0000): 1 (0x0001)
1 (0x0001): 65534 (0xFFFE)
2 (0x0002): 7 (0x0007)
3 (0x0003): 8 (0x0008)
4 (0x0004): 16 (0x0010)
ZPR_Read 127.0.0.2:5020/1 1 0 5
0 (0x0000): 1
1 (0x0001): 0
2 (0x0002): 1
3 (0x0003): 1
4 (0x0004): 0
ZPR_Read 127.0.0.2:5020 2 0 3
0 (0x0000): 1
1 (0x0001): 0
2 (0x0002): 1
ZPR_Read 127.0.0.2:5020/1 3 0 2
0 (0x0000): 1 (0x0001)
1 (0x0001): 65534 (0xFFFE)
ZPR_Read 127.0.0.2:5020 4 1 1
1 (0x0001): 20 (0x0014)
ZPR_Write 127.0.0.2:5020/1 5 7 1
ZPR_Write 127.0.0.2:5020/1: 1 coil written from 7 (0x0007)
ZPR_Write 127.0.0.2:5020/1 15 8 1 1
ZPR_Write 127.0.0.2:5020/1: 2 coils written from 8 (0x0008)
ZPR_Write 127.0.0.2:5020 6 0 99
ZPR_Write 127.0.0.2:5020: 1 register written from 0 (0x0000)
ZPR_Write 127.0.0.2:5020 16 9 1000 -1
ZPR_Write 127.0.0.2:5020: 2 registers written from 9 (0x0009)
ZPR_Read plc 1 7 3
7 (0x0007): 1
8 (0x0008): 1
9 (0x0009): 1
ZPR_Read plc 3 9 2
9 (0x0009): 1000 (0x03E8)
10 (0x000A): 65535 (0xFFFF)
ZPR_Write 127.0.0.1 6 0 1
ZPR_Write 127.0.0.1: failed, errCode 0x00000200: ZPRC: Connect Refused
ZPR_Read plc 3 5000 1
ZPR_Read_Response: Remote err code 2: EXCPT PDU: Wrong Addr
ZPR_Function3: Read Socket Error!
ZPR_Read plc: failed, errCode 0x00000902: EXCPT PDU: Wrong Addr
ZPR_Write 127.0.0.2:5020 6 5000 1
ZPR_Read_Response: Remote err code 2: EXCPT PDU: Wrong Addr
ZPR_Write 127.0.0.2:5020: failed, errCode 0x00000902: EXCPT PDU: Wrong Addr
ZPR_Write
ZPR_Write: no link or address given
ZPR_Read nolink 3 0 1
ZPR_Read: 'nolink' is neither a configured link nor an address A.B.C.D[:port][/unit]
ZPR_Read 300.1.2.3 3 0 1
ZPR_Read: '300.1.2.3' is neither a configured link nor an address A.B.C.D[:port][/unit]
ZPR_Read 127.0.0.2:0 3 0 1
ZPR_Read 127.0.0.2:0: bad port '0' (1 to 65535)
ZPR_Read 127.0.0.2:x 3 0 1
ZPR_Read 127.0.0.2:x: bad port 'x' (1 to 65535)
ZPR_Read 127.0.0.2:5020/300 3 0 1
ZPR_Read 127.0.0.2:5020/300: bad unit '300' (0 to 247 or 255)
ZPR_Read plc 7 0 1
ZPR_Read plc: bad function code '7' (1 to 4)
ZPR_Read plc 3 0 0
ZPR_Read plc: bad count '0' (1 to 125)
ZPR_Read plc 3 0 126
ZPR_Read plc: bad count '126' (1 to 125)
ZPR_Read plc 1 0 2001
ZPR_Read plc: bad count '2001' (1 to 2000)
ZPR_Read plc 3 65530 10
ZPR_Read plc: offset 65530 and count 10 pass 65535
ZPR_Write plc 7 0 1
ZPR_Write plc: bad function code '7' (5, 6, 15 or 16)
ZPR_Write plc 22 0 65535 1
ZPR_Write plc: bad function code '22' (5, 6, 15 or 16)
ZPR_Write plc 6 0 1 2
ZPR_Write plc: code 6 takes one value, not 2
ZPR_Write plc 16 0
ZPR_Write plc: code 16 takes 1 to 123 values, not 0
ZPR_Write plc 16 65535 1 2
ZPR_Write plc: offset 65535 and count 2 pass 65535
ZPR_Write plc 5 0 2
ZPR_Write plc: bad value '2' (0 or 1)
ZPR_Write plc 6 0 abc
ZPR_Write plc: bad value 'abc' (-32768 to 65535)
ZPR_Write plc 6 0 70000
ZPR_Write plc: bad value '70000' (-32768 to 65535)
ZPR_Write plc 6 20 65535
ZPR_Write plc: 1 register written from 20 (0x0014)
ZPR_Write plc 6 21 -32768
ZPR_Write plc: 1 register written from 21 (0x0015)
ZPR_Write plc 16 100 @123VALUES@
ZPR_Write plc: 123 registers written from 100 (0x0064)
ZPR_Read plc 3 20 2
20 (0x0014): 65535 (0xFFFF)
21 (0x0015): 32768 (0x8000)
ZPR_Read plc 3 222 1
222 (0x00DE): 123 (0x007B)
ZPR_Trace 1
ZPR_Write quiet 6 20 65536
ZPR_Write quiet: bad value '65536' (-32768 to 65535)
ZPR_Write quiet 6 20 -32769
ZPR_Write quiet: bad value '-32769' (-32768 to 65535)
ZPR_Write quiet 16 100 @124VALUES@
ZPR_Write quiet: code 16 takes 1 to 123 values, not 124
ZPR_Read quiet 3 0 2
quiet >> 12: 00 00 00 00 00 06 01 | 03 00 00 00 02
quiet << 13: 00 00 00 00 00 07 01 | 03 04 00 63 FF FE
0 (0x0000): 99 (0x0063)
1 (0x0001): 65534 (0xFFFE)
ZPR_Read 127.0.0.2:5020 4 0 1
127.0.0.2:5020 >> 12: 00 00 00 00 00 06 FF | 04 00 00 00 01
127.0.0.2:5020 << 11: 00 00 00 00 00 05 FF | 04 02 00 0A
0 (0x0000): 10 (0x000A)
ZPR_Read @FAKE@ 3 0 1
@FAKE@ >> 12: 00 00 00 00 00 06 01 | 03 00 00 00 01
@FAKE@ << 7: 00 01 00 00 00 05 01 |
@FAKE@ << rejected by the transaction identifier test: errCode 0x00000e00: ZPRC: Wrong RES TID
Disconnecting @FAKE@.  errCode 0x00000e00: ZPRC: Wrong RES TID
ZPR_Function3: Read Socket Error!
ZPR_Read @FAKE@: failed, errCode 0x00000e00: ZPRC: Wrong RES TID
ZPR_Read @FAKE@ 3 0 1
@FAKE@ >> 12: 00 00 00 00 00 06 01 | 03 00 00 00 01
@FAKE@ << 7: 00 00 00 01 00 05 01 |
@FAKE@ << rejected by the protocol identifier test: errCode 0x00001200: ZPRC: Illegal PID
Disconnecting @FAKE@.  errCode 0x00001200: ZPRC: Illegal PID
ZPR_Function3: Read Socket Error!
ZPR_Read @FAKE@: failed, errCode 0x00001200: ZPRC: Illegal PID
ZPR_Read @FAKE@ 3 0 1
@FAKE@ >> 12: 00 00 00 00 00 06 01 | 03 00 00 00 01
@FAKE@ << 7: 00 00 00 00 00 01 01 |
@FAKE@ << rejected by the length test: errCode 0x00000600: ZPRC: MBAP_HDR Len Error
Disconnecting @FAKE@.  errCode 0x00000600: ZPRC: MBAP_HDR Len Error
ZPR_Function3: Read Socket Error!
ZPR_Read @FAKE@: failed, errCode 0x00000600: ZPRC: MBAP_HDR Len Error
ZPR_Read @FAKE@ 3 0 1
@FAKE@ >> 12: 00 00 00 00 00 06 01 | 03 00 00 00 01
@FAKE@ << 7: 00 00 00 00 00 05 07 |
@FAKE@ << rejected by the unit identifier test: errCode 0x00001300: ZPRC: Wrong RES UNIT
Disconnecting @FAKE@.  errCode 0x00001300: ZPRC: Wrong RES UNIT
ZPR_Function3: Read Socket Error!
ZPR_Read @FAKE@: failed, errCode 0x00001300: ZPRC: Wrong RES UNIT
ZPR_Trace 0
EOF
)
expected=${expected//@FAKE@/$fake_at}
# The largest write of code 16, from the value 1 up, and one value more.
expected=${expected//@123VALUES@/$(seq -s ' ' 123)}
expected=${expected//@124VALUES@/$(seq -s ' ' 124)}
# Commands are the lines of a command name with no ": " (what they print has one).
grep -E '^(ZPR_(Read|Write|Trace)( |$)|iocInit$)' <<<"$expected" | grep -v ': ' >>"$work/st.cmd"
# ZEPHRUN_IOC_PRELOAD: a sanitizer's runtime, for a module built with it.
(cd "$work" && exec env ${ZEPHRUN_IOC_PRELOAD:+LD_PRELOAD="$ZEPHRUN_IOC_PRELOAD"} \
    timeout 120 "$base/bin/$arch/softIoc" st.cmd </dev/null >ioc.out 2>ioc.err)
ioc_status=$?
# The IOC's own lines: its banner, the script's lines before the first command, and the
# iocInit that the softIoc of older R7.0 releases (7.0.3.1) runs after the script.
sed -E -e '/^#/d' -e '/^iocInit\(\)$/d' -e 's/^epics> //' "$work/ioc.out" | sed -n '/^ZPR_Read plc 3 0 3$/,$p' |
    grep -v '^$' >"$work/got"
if [ $ioc_status != 0 ] || grep -q -E 'Sanitizer|runtime error:' "$work/ioc.err"; then
    cat "$work/ioc.err"
    fail "commission.sh: the IOC ended with status $ioc_status"
fi
diff -u --label expected --label softIoc <(echo "$expected") "$work/got" ||
    fail "commission.sh: the IOC printed other than expected (above)"
# The address as base's ipAddrToA gives it: the name the machine's resolver has for it, if any
# (a fresh root file system may have no /etc/hosts).
loopback_name=$(getent hosts 127.0.0.1 | awk '{ print $2; exit }')
for line in "ModBusTCP connection to device 127.0.0.1 at ${loopback_name:-127.0.0.1}:502 was refused!"; do
    grep -qxF "$line" "$work/ioc.err" || { cat "$work/ioc.err"; fail "commission.sh: no '$line' in standard error"; }
done
finish "commission: as expected ($(basename "$base"), $arch)"
