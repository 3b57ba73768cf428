#!/usr/bin/env bash
# devices.sh BASE ARCH MODULE SIM
# The device layer in EPICS base's stock softIoc, against zephrun-sim on loopback: every
# record type and register type, writes, alarms, a stopped, a restarted and a stalled device,
# bad records and bad commands. BASE is an EPICS base tree built for ARCH, MODULE this module
# built against it (lib/ARCH, dbd/), SIM the zephrun-sim binary. Runs in a private network
# namespace of its own; exits non-zero after printing every check that failed.
# ZEPHRUN_IOC_PRELOAD, when set, is preloaded into the IOC alone: the runtime of a sanitizer the
# module was built with (the stock softIoc is not).
set -u
. "$(dirname "$0")/checks.sh"

# ---------------------------------------------------------------- the devices
# A: every table preset. hr 100..: INT16 -2; INT32 -100000 (and swapped); UINT32 2000000000
# (and swapped); FLOAT32 3.14 (and swapped); FLOAT64 -2.5 (and swapped); 0xA5 for the
# multi-bit records; 0x0005 for bits; 1000 for a conversion; FLOAT32 1.5 and -0.25.
presetsA=(
    hr:100=-2,0xFFFE,0x7960,0x7960,0xFFFE,0x7735,0x9400,0x9400,0x7735
    hr:109=0x4048,0xF5C3,0xF5C3,0x4048,0xC004,0,0,0,0,0,0,0xC004
    hr:121=0xA5,5,1000
    hr:130=0x3FC0,0,0xBE80,0
    hr:400=123,0,0x4020,0
    ir:200=0x1234,0x5678,0x1234
    co:10=1,0,1,1 co:50=1
    di:20=1,1,0
)
# The edges: the last address of a poll block (hr 139 alone and with 138 as INT32 66313, coil
# 79), and outputs that start from non-zero registers (INT32 -100000; 0x1A5 for an mbbo with
# NOBT 4 from bit 4, whose mask leaves 0xA0; three SHORTs).
presetsA+=(
    hr:138=1,777 co:79=1
    hr:440=0xFFFE,0x7960,0x1A5,5,-6,7
)
# Every layout read and written: "type input output words value" a line. The input reads the
# words preset at its address (hr 500 on); the output writes the value to hr 800 on, which must
# then hold the same words. 64-bit values travel whole through int64in and int64out where the
# base has them, and as doubles through ai and ao (exact below 2^53) where it does not.
int64=no
[ -f "$base/dbd/int64inRecord.dbd" ] && int64=yes
layouts() {
    cat <<'T'
INT16           longin  longout 0xA5C3                      -23101
INT16_BS        longin  longout 0xC3A5                      -23101
UINT16          longin  longout 0xA5C3                      42435
UINT16_BS       longin  longout 0xC3A5                      42435
INT32           longin  longout 0x1122,0x3344               287454020
INT32_SWAP      longin  longout 0x3344,0x1122               287454020
INT32_BS        longin  longout 0x2211,0x4433               287454020
INT32_SWAP_BS   longin  longout 0x4433,0x2211               287454020
UINT32          ai      ao      0xB2D0,0x5E00               3000000000
UINT32_SWAP     ai      ao      0x5E00,0xB2D0               3000000000
UINT32_BS       ai      ao      0xD0B2,0x005E               3000000000
UINT32_SWAP_BS  ai      ao      0x005E,0xD0B2               3000000000
FLOAT32         ai      ao      0xC2F6,0xE979               -123.45600128173828
FLOAT32_SWAP    ai      ao      0xE979,0xC2F6               -123.45600128173828
FLOAT32_BS      ai      ao      0xF6C2,0x79E9               -123.45600128173828
FLOAT32_SWAP_BS ai      ao      0x79E9,0xF6C2               -123.45600128173828
FLOAT64         ai      ao      0xC0FE,0x240C,0x9FBE,0x76C9 -123456.789
FLOAT64_SWAP    ai      ao      0x76C9,0x9FBE,0x240C,0xC0FE -123456.789
FLOAT64_BS      ai      ao      0xFEC0,0x0C24,0xBE9F,0xC976 -123456.789
FLOAT64_SWAP_BS ai      ao      0xC976,0xBE9F,0x0C24,0xFEC0 -123456.789
BCD             longin  longout 0x1234                      1234
BCD_BS          longin  longout 0x3412                      1234
BCD32           longin  longout 0x9876,0x5432               98765432
BCD32_SWAP      longin  longout 0x5432,0x9876               98765432
BCD32_BS        longin  longout 0x7698,0x3254               98765432
BCD32_SWAP_BS   longin  longout 0x3254,0x7698               98765432
T
    if [ $int64 = yes ]; then
        cat <<'T'
INT64           int64in int64out 0x1122,0x3344,0x5566,0x7788 1234605616436508552
INT64_SWAP      int64in int64out 0x7788,0x5566,0x3344,0x1122 1234605616436508552
INT64_BS        int64in int64out 0x2211,0x4433,0x6655,0x8877 1234605616436508552
INT64_SWAP_BS   int64in int64out 0x8877,0x6655,0x4433,0x2211 1234605616436508552
UINT64          int64in int64out 0x7FFF,0xFFFF,0xFFFF,0xFFFE 9223372036854775806
UINT64_SWAP     int64in int64out 0xFFFE,0xFFFF,0xFFFF,0x7FFF 9223372036854775806
UINT64_BS       int64in int64out 0xFF7F,0xFFFF,0xFFFF,0xFEFF 9223372036854775806
UINT64_SWAP_BS  int64in int64out 0xFEFF,0xFFFF,0xFFFF,0xFF7F 9223372036854775806
T
    else
        cat <<'T'
INT64           ai      ao      0xFFFE,0xFFFD,0xFFFC,0xFFFC -281483566841860
INT64_SWAP      ai      ao      0xFFFC,0xFFFC,0xFFFD,0xFFFE -281483566841860
INT64_BS        ai      ao      0xFEFF,0xFDFF,0xFCFF,0xFCFF -281483566841860
INT64_SWAP_BS   ai      ao      0xFCFF,0xFCFF,0xFDFF,0xFEFF -281483566841860
UINT64          ai      ao      0x0001,0x0002,0x0003,0x0004 281483566841860
UINT64_SWAP     ai      ao      0x0004,0x0003,0x0002,0x0001 281483566841860
UINT64_BS       ai      ao      0x0100,0x0200,0x0300,0x0400 281483566841860
UINT64_SWAP_BS  ai      ao      0x0400,0x0300,0x0200,0x0100 281483566841860
T
    fi
}
layout_presets=()
layout_address=500
while read -r type rin rout words value; do
    layout_presets+=("hr:$layout_address=$words")
    layout_address=$((layout_address + 4))
done < <(layouts)
presetsA+=("${layout_presets[@]}")
# Bit patterns with bit 15 set (the default type); BCD with a bad nibble; a UINT32 beyond
# longin; the values of the LINEAR conversions; a float to smooth (10.0); text of 8
# characters, of 3 in swapped bytes and of 40; 1e300, beyond a FLOAT element; an mbbo whose
# value is none of its states.
presetsA+=(
    hr:660=0xA5C3,0x8000,0x12A4,0xFFFF,0xFFFF,32767,-32768,65535,0,0x4120,0
    hr:680=0x4142,0x4344,0x4546,0x4748,0x4241,0x0043,0x4869,0
    hr:700=0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141,0x4141
    hr:720=0x7E37,0xE43C,0x8800,0x759C
    hr:730=7,0xA5C3
)
# 2^63 as UINT64, beyond int64in.
presetsA+=(hr:640=0x8000,0,0,0)
# Bits written alone: registers whose bits 0, 7, 8 and 15 are clear (one for the link without
# code 22, one for the link with it), an mbbo's field of 0xA5C3, an mbboDirect's, a bit as
# INT16_BS numbers it, a UINT32 0x12345678 and two bits that follow the device.
presetsA+=(hr:1100=0x5A3C,0xA5C3,0x1230,0x5A3C,0,0x1234,0x5678,0x0A04)
# Registers around the texts of the default count (stringout: 20 registers; lso of SIZV 20: 10),
# whose value at iocInit is too long for the record: the first write is good all the same.
# 19 characters and the NUL in 10 registers, for an lsi of SIZV 20 and the default count.
presetsA+=(hr:688=0x4142,0x4344,0x4546,0x4748,0x494A,0x4B4C,0x4D4E,0x4F50,0x5152,0x5300,0x5A5A)
presetsA+=(hr:1000=$(printf '0x5A5A,%.0s' {1..20})0x5A5A hr:1030=$(printf '0x5A5A,%.0s' {1..10})0x5A5A)
mkfifo "$work/simA.in" "$work/ioc.in"
exec 4<>"$work/simA.in"
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
start_sim simA 127.0.0.1 "${presetsA[@]}"
start_sim simB 127.0.0.2                 # stalled from the start
kill -STOP "$simB_pid"
start_sim simC 127.0.0.3 hr:0=42         # stopped and started again
SIM_PORT=502 start_sim simD 127.0.0.5 hr:7=-9   # reached through port 0, which means 502

# ---------------------------------------------------------------- the IOC
cat > "$work/devices.db" <<'DB'
# inputs: register types, bits, conversions, arrays
record(ai, "i_int16")     { field(DTYP, "Zephrun") field(INP, "@plc 3 100") field(SCAN, "I/O Intr") }
record(ai, "i_uint16")    { field(DTYP, "Zephrun") field(INP, "@plc 3 100 UINT16") field(SCAN, "I/O Intr") }
record(ai, "i_int32")     { field(DTYP, "Zephrun") field(INP, "@plc 3 101 INT32") field(SCAN, "I/O Intr") }
record(ai, "i_int32s")    { field(DTYP, "Zephrun") field(INP, "@plc 3 103 INT32_SWAP") field(SCAN, "I/O Intr") }
record(ai, "i_uint32")    { field(DTYP, "Zephrun") field(INP, "@plc 3 105 UINT32") field(SCAN, "I/O Intr") }
record(ai, "i_uint32s")   { field(DTYP, "Zephrun") field(INP, "@plc 3 107 UINT32_SWAP") field(SCAN, "I/O Intr") }
record(ai, "i_f32")       { field(DTYP, "Zephrun") field(INP, "@plc 3 109 FLOAT32") field(SCAN, "I/O Intr") }
record(ai, "i_f32s")      { field(DTYP, "Zephrun") field(INP, "@plc 3 111 FLOAT32_SWAP") field(SCAN, "I/O Intr") }
record(ai, "i_f64")       { field(DTYP, "Zephrun") field(INP, "@plc 3 113 FLOAT64") field(SCAN, "I/O Intr") }
record(ai, "i_f64s")      { field(DTYP, "Zephrun") field(INP, "@plc 3 117 FLOAT64_SWAP") field(SCAN, "I/O Intr") }
record(ai, "i_linear")    { field(DTYP, "Zephrun") field(INP, "@plc 3 123") field(SCAN, "I/O Intr")
                            field(LINR, "SLOPE") field(ESLO, "0.5") field(EOFF, "10") }
record(ai, "i_periodic")  { field(DTYP, "Zephrun") field(INP, "@plc 3 100") field(SCAN, ".5 second") }
record(ai, "i_tse1")      { field(DTYP, "Zephrun") field(INP, "@plc 3 100") field(SCAN, "I/O Intr") field(TSE, "-2") }
record(ai, "i_tse2")      { field(DTYP, "Zephrun") field(INP, "@plc 3 123") field(SCAN, "I/O Intr") field(TSE, "-2") }
record(ai, "i_ir")        { field(DTYP, "Zephrun") field(INP, "@plc 4 200") field(SCAN, "I/O Intr") }
record(longin, "i_li32")  { field(DTYP, "Zephrun") field(INP, "@plc 3 101 INT32") field(SCAN, "I/O Intr") }
record(longin, "i_liu16") { field(DTYP, "Zephrun") field(INP, "@plc 3 100 UINT16") field(SCAN, "I/O Intr") }
record(longin, "i_liir")  { field(DTYP, "Zephrun") field(INP, "@plc 4 201 UINT32_SWAP") field(SCAN, "I/O Intr") }
record(mbbi, "i_mbbi")    { field(DTYP, "Zephrun") field(INP, "@plc 3 121") field(SCAN, "I/O Intr")
                            field(NOBT, "4") field(SHFT, "4") }
record(mbbiDirect, "i_mbbid") { field(DTYP, "Zephrun") field(INP, "@plc 3 121") field(SCAN, "I/O Intr") }
record(bi, "i_bit0")      { field(DTYP, "Zephrun") field(INP, "@plc 3 122.0") field(SCAN, "I/O Intr") }
record(bi, "i_bit1")      { field(DTYP, "Zephrun") field(INP, "@plc 3 122.1") field(SCAN, "I/O Intr") }
record(bi, "i_bit2")      { field(DTYP, "Zephrun") field(INP, "@plc 3 122.2") field(SCAN, "I/O Intr") }
record(bi, "i_bit15")     { field(DTYP, "Zephrun") field(INP, "@plc 3 100.15") field(SCAN, "I/O Intr") }
record(bi, "i_coil10")    { field(DTYP, "Zephrun") field(INP, "@plc 1 10") field(SCAN, "I/O Intr") }
record(bi, "i_coil11")    { field(DTYP, "Zephrun") field(INP, "@plc 1 11") field(SCAN, "I/O Intr") }
record(bi, "i_di20")      { field(DTYP, "Zephrun") field(INP, "@plc 2 20") field(SCAN, "I/O Intr") }
record(bi, "i_di22")      { field(DTYP, "Zephrun") field(INP, "@plc 2 22") field(SCAN, "I/O Intr") }
record(waveform, "i_wf")  { field(DTYP, "Zephrun") field(INP, "@plc 3 100") field(SCAN, "I/O Intr")
                            field(NELM, "3") field(FTVL, "LONG") }
record(waveform, "i_wff") { field(DTYP, "Zephrun") field(INP, "@plc 3 130 FLOAT32") field(SCAN, "I/O Intr")
                            field(NELM, "2") field(FTVL, "DOUBLE") }
record(waveform, "i_wfir") { field(DTYP, "Zephrun") field(INP, "@plc 4 300 UINT16") field(SCAN, "I/O Intr")
                            field(NELM, "5") field(FTVL, "ULONG") }
record(aai, "i_aaico")    { field(DTYP, "Zephrun") field(INP, "@plc 1 10") field(SCAN, "I/O Intr")
                            field(NELM, "4") field(FTVL, "UCHAR") }
record(aai, "i_aaif64")   { field(DTYP, "Zephrun") field(INP, "@plc 3 117 FLOAT64_SWAP") field(SCAN, "1 second")
                            field(NELM, "1") field(FTVL, "FLOAT") }
record(ai, "i_exc")       { field(DTYP, "Zephrun") field(INP, "@plc 3 140") field(SCAN, "I/O Intr") }
record(ai, "i_pause")     { field(DTYP, "Zephrun") field(INP, "@plc 4 500") field(SCAN, "I/O Intr") }
# the link itself
record(bi, "plc_status")       { field(DTYP, "Zephrun") field(INP, "@plc STATUS") field(SCAN, "I/O Intr") }
record(longin, "plc_connects") { field(DTYP, "Zephrun") field(INP, "@plc CONNECTS") field(SCAN, "I/O Intr") }
record(longin, "plc_packets")  { field(DTYP, "Zephrun") field(INP, "@plc PACKETS") field(SCAN, "I/O Intr") }
record(longin, "plc_remote")   { field(DTYP, "Zephrun") field(INP, "@plc REMOTE_ERRORS") field(SCAN, "I/O Intr") }
record(stringin, "plc_error")  { field(DTYP, "Zephrun") field(INP, "@plc LAST_ERROR") field(SCAN, "I/O Intr") }
# outputs
record(ao, "o_ao16")      { field(DTYP, "Zephrun") field(OUT, "@plc 6 400") }
record(ao, "o_aof32")     { field(DTYP, "Zephrun") field(OUT, "@plc 16 402 FLOAT32") }
record(ao, "o_aoi32s")    { field(DTYP, "Zephrun") field(OUT, "@plc 16 404 INT32_SWAP") }
record(ao, "o_aof64")     { field(DTYP, "Zephrun") field(OUT, "@plc 16 406 FLOAT64") }
record(ao, "o_aolinear")  { field(DTYP, "Zephrun") field(OUT, "@plc 6 424") field(LINR, "SLOPE")
                            field(ESLO, "0.5") field(EOFF, "10") }
record(longout, "o_lou16") { field(DTYP, "Zephrun") field(OUT, "@plc 6 410 UINT16") }
record(longout, "o_lo32") { field(DTYP, "Zephrun") field(OUT, "@plc 16 411 INT32") }
record(mbbo, "o_mbbo")    { field(DTYP, "Zephrun") field(OUT, "@plc 6 413") field(NOBT, "4") field(SHFT, "4") }
record(mbboDirect, "o_mbbod") { field(DTYP, "Zephrun") field(OUT, "@plc 16 414") }
record(bo, "o_bo")        { field(DTYP, "Zephrun") field(OUT, "@plc 5 50") }
record(aao, "o_aao16")    { field(DTYP, "Zephrun") field(OUT, "@plc 16 420") field(NELM, "3") field(FTVL, "SHORT") }
record(aao, "o_aaoco")    { field(DTYP, "Zephrun") field(OUT, "@plc 15 60") field(NELM, "4") field(FTVL, "UCHAR") }
record(ao, "o_exc")       { field(DTYP, "Zephrun") field(OUT, "@plc 6 430") }
record(ao, "o_seq")       { field(DTYP, "Zephrun") field(OUT, "@plc 6 440") }
# one of each family, for writes that the device refuses
record(ao, "f_ao")        { field(DTYP, "Zephrun") field(OUT, "@plc 6 1300") }
record(longout, "f_lo")   { field(DTYP, "Zephrun") field(OUT, "@plc 16 1301 INT32") }
record(mbbo, "f_mbbo")    { field(DTYP, "Zephrun") field(OUT, "@plc 6 1303") field(ZRVL, "0") field(ONVL, "1") field(TWVL, "2") }
record(mbboDirect, "f_mbbod") { field(DTYP, "Zephrun") field(OUT, "@plc 6 1304") }
record(stringout, "f_so") { field(DTYP, "Zephrun") field(OUT, "@plc 16 1305 STRING 2") }
record(aao, "f_aao")      { field(DTYP, "Zephrun") field(OUT, "@plc 16 1307") field(NELM, "2") field(FTVL, "SHORT") }
record(aao, "f_aaoco")    { field(DTYP, "Zephrun") field(OUT, "@plc 15 300") field(NELM, "3") field(FTVL, "UCHAR") }
record(bo, "f_bo")        { field(DTYP, "Zephrun") field(OUT, "@plc 5 304") }
record(ai, "rb_ao16")     { field(DTYP, "Zephrun") field(INP, "@plc 3 400") field(SCAN, "I/O Intr") }
record(bi, "rb_bo")       { field(DTYP, "Zephrun") field(INP, "@plc 1 50") field(SCAN, "I/O Intr") }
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
record(ao, "g_out")       { field(DTYP, "Zephrun") field(OUT, "@gone 6 0") }
record(ai, "d_in")        { field(DTYP, "Zephrun") field(INP, "@dflt 3 7") field(SCAN, "I/O Intr") }
# the edges: the last address of a block; a block whose first poll is an hour away (its link
# "late", of the longest default period, is not link 0); outputs whose registers are not 0 at
# boot; the mask of NOBT 4; the closed port's last error; the connects of the device stopped
# and started again
record(ai, "e_last16")    { field(DTYP, "Zephrun") field(INP, "@plc 3 139") field(SCAN, "I/O Intr") }
record(ai, "e_last32")    { field(DTYP, "Zephrun") field(INP, "@plc 3 138 INT32") field(SCAN, "I/O Intr") }
record(bi, "e_lastcoil")  { field(DTYP, "Zephrun") field(INP, "@plc 1 79") field(SCAN, "I/O Intr") }
record(ai, "n_ai")        { field(DTYP, "Zephrun") field(INP, "@late 3 0") field(SCAN, "1 second") }
record(longin, "n_li")    { field(DTYP, "Zephrun") field(INP, "@late 3 1") field(SCAN, "1 second") }
record(bi, "n_bi")        { field(DTYP, "Zephrun") field(INP, "@late 3 2.0") field(SCAN, "1 second") }
record(waveform, "n_wf")  { field(DTYP, "Zephrun") field(INP, "@late 3 0") field(SCAN, "1 second")
                            field(NELM, "3") field(FTVL, "LONG") }
record(longout, "o_lo_boot")  { field(DTYP, "Zephrun") field(OUT, "@plc 16 440 INT32") }
record(mbbo, "o_mbbo_boot")   { field(DTYP, "Zephrun") field(OUT, "@plc 6 442") field(NOBT, "4") field(SHFT, "4") }
record(aao, "o_aao_boot")     { field(DTYP, "Zephrun") field(OUT, "@plc 16 443") field(NELM, "3") field(FTVL, "SHORT") }
record(mbboDirect, "o_mbbod4") { field(DTYP, "Zephrun") field(OUT, "@plc 6 415") field(NOBT, "4") }
record(stringin, "g_error")   { field(DTYP, "Zephrun") field(INP, "@gone LAST_ERROR") field(SCAN, "I/O Intr") }
record(longin, "c_connects")  { field(DTYP, "Zephrun") field(INP, "@cycle CONNECTS") field(SCAN, "I/O Intr") }
# bad records
record(ai, "bad_link")    { field(DTYP, "Zephrun") field(INP, "@nolink 3 100") field(SCAN, "I/O Intr") }
record(ai, "bad_text")    { field(DTYP, "Zephrun") field(INP, "@plc 3") }
record(waveform, "bad_cover") { field(DTYP, "Zephrun") field(INP, "@plc 3 3000") field(SCAN, "I/O Intr")
                            field(NELM, "126") field(FTVL, "LONG") }
record(ai, "bad_typename") { field(DTYP, "Zephrun") field(INP, "@plc 3 100 INT8") }
record(longin, "bad_type") { field(DTYP, "Zephrun") field(INP, "@plc 3 109 FLOAT32") }
record(ao, "bad_code")    { field(DTYP, "Zephrun") field(OUT, "@plc 3 400") }
record(ao, "bad_code6")   { field(DTYP, "Zephrun") field(OUT, "@plc 6 400 INT32") }
record(bi, "bad_bit")     { field(DTYP, "Zephrun") field(INP, "@plc 1 10.3") }
# bit patterns, BCD, limits of reads, ai conversions and smoothing
record(mbbiDirect, "v_mbbid15") { field(DTYP, "Zephrun") field(INP, "@plc 3 660") field(SCAN, "I/O Intr") }
record(mbbi, "v_mbbi8000") { field(DTYP, "Zephrun") field(INP, "@plc 3 661") field(SCAN, "I/O Intr")
                            field(ZRVL, "0") field(ONVL, "32768") field(ONST, "high") }
record(bi, "v_bi15")      { field(DTYP, "Zephrun") field(INP, "@plc 3 660.15") field(SCAN, "I/O Intr") }
# bits of the value as the type reads it: 0xA5C3 from registers holding 0xC3A5 (hr 504, 512)
record(bi, "v_bsbit1")    { field(DTYP, "Zephrun") field(INP, "@plc 3 512.1 UINT16_BS") field(SCAN, "I/O Intr") }
record(bi, "v_bsbit9")    { field(DTYP, "Zephrun") field(INP, "@plc 3 512.9 UINT16_BS") field(SCAN, "I/O Intr") }
record(bi, "v_bsbit14")   { field(DTYP, "Zephrun") field(INP, "@plc 3 504.14 INT16_BS") field(SCAN, "I/O Intr") }
record(longin, "v_bcdbad") { field(DTYP, "Zephrun") field(INP, "@plc 3 662 BCD") field(SCAN, "I/O Intr") }
record(longin, "v_liu32max") { field(DTYP, "Zephrun") field(INP, "@plc 3 663 UINT32") field(SCAN, "I/O Intr") }
record(ai, "v_aiu32max")  { field(DTYP, "Zephrun") field(INP, "@plc 3 663 UINT32") field(SCAN, "I/O Intr") }
record(ai, "v_lin16")     { field(DTYP, "Zephrun") field(INP, "@plc 3 665") field(SCAN, "I/O Intr")
                            field(LINR, "LINEAR") field(EGUL, "-10") field(EGUF, "10") }
record(ai, "v_lin16low")  { field(DTYP, "Zephrun") field(INP, "@plc 3 666") field(SCAN, "I/O Intr")
                            field(LINR, "LINEAR") field(EGUL, "-10") field(EGUF, "10") }
record(ai, "v_linu16")    { field(DTYP, "Zephrun") field(INP, "@plc 3 667 UINT16") field(SCAN, "I/O Intr")
                            field(LINR, "LINEAR") field(EGUL, "0") field(EGUF, "100") }
record(ai, "v_linu16low") { field(DTYP, "Zephrun") field(INP, "@plc 3 668 UINT16") field(SCAN, "I/O Intr")
                            field(LINR, "LINEAR") field(EGUL, "0") field(EGUF, "100") }
record(waveform, "v_wfbig") { field(DTYP, "Zephrun") field(INP, "@plc 3 720 FLOAT64") field(SCAN, "I/O Intr")
                            field(NELM, "1") field(FTVL, "FLOAT") }
record(ai, "v_smoo")      { field(DTYP, "Zephrun") field(INP, "@plc 3 669 FLOAT32") field(SCAN, "I/O Intr")
                            field(SMOO, "0.5") }
# text
record(stringin, "v_si8")   { field(DTYP, "Zephrun") field(INP, "@plc 3 680 STRING 4") field(SCAN, "I/O Intr") }
record(stringin, "v_si4")   { field(DTYP, "Zephrun") field(INP, "@plc 3 680 STRING 2") field(SCAN, "I/O Intr") }
record(stringin, "v_sibs")  { field(DTYP, "Zephrun") field(INP, "@plc 3 684 STRING_BS 2") field(SCAN, "I/O Intr") }
record(stringin, "v_sinul") { field(DTYP, "Zephrun") field(INP, "@plc 3 686") field(SCAN, "I/O Intr") }
record(stringin, "v_si40")  { field(DTYP, "Zephrun") field(INP, "@plc 3 700 STRING") field(SCAN, "I/O Intr") }
record(waveform, "v_wfs")   { field(DTYP, "Zephrun") field(INP, "@plc 3 680 STRING") field(SCAN, "I/O Intr")
                              field(NELM, "10") field(FTVL, "CHAR") }
record(stringout, "v_so")   { field(DTYP, "Zephrun") field(OUT, "@plc 16 760 STRING 4") }
record(stringout, "v_sodflt") { field(DTYP, "Zephrun") field(OUT, "@plc 16 1000") }
record(stringout, "v_sobs") { field(DTYP, "Zephrun") field(OUT, "@plc 16 766 STRING_BS 2") }
record(aao, "v_aaos")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 770 STRING") field(NELM, "6") field(FTVL, "UCHAR") }
# the limits of writes
record(longout, "w_i16")  { field(DTYP, "Zephrun") field(OUT, "@plc 6 740") }
record(ao, "w_aoi16")     { field(DTYP, "Zephrun") field(OUT, "@plc 6 741") }
record(longout, "w_u16")  { field(DTYP, "Zephrun") field(OUT, "@plc 6 742 UINT16") }
record(ao, "w_i32")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 743 INT32") }
record(ao, "w_u32")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 745 UINT32") }
record(longout, "w_bcd")  { field(DTYP, "Zephrun") field(OUT, "@plc 6 747 BCD") }
record(longout, "w_bcd32") { field(DTYP, "Zephrun") field(OUT, "@plc 16 748 BCD32") }
record(ao, "w_f32")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 750 FLOAT32") }
record(ao, "w_i64")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 752 INT64") }
record(ao, "w_u64")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 734 UINT64") }
# bit patterns and states written
record(mbbo, "w_mbbo")    { field(DTYP, "Zephrun") field(OUT, "@plc 6 730") field(ZRVL, "1") field(ONVL, "2")
                            field(ZRST, "one") field(ONST, "two") }
record(mbboDirect, "w_mbbod15") { field(DTYP, "Zephrun") field(OUT, "@plc 6 731") }
# NELM times the width past 2^32: the count must not wrap
record(aai, "bad_nelm_aai") { field(DTYP, "Zephrun") field(INP, "@plc 3 100 INT32") field(NELM, "2147483649") field(FTVL, "LONG") }
record(aao, "bad_nelm_aao") { field(DTYP, "Zephrun") field(OUT, "@plc 16 100 FLOAT64") field(NELM, "1073741825") field(FTVL, "DOUBLE") }
record(stringin, "bad_count") { field(DTYP, "Zephrun") field(INP, "@plc 3 100 INT16 4") }
record(longin, "bad_type2") { field(DTYP, "Zephrun") field(INP, "@plc 3 60 INT32_SWAP INT64") }
record(longout, "bad_rb2") { field(DTYP, "Zephrun") field(OUT, "@plc 3 readback readback 60") }
record(stringout, "bad_scount") { field(DTYP, "Zephrun") field(OUT, "@plc 16 100 STRING 124") }
record(longin, "bad_string") { field(DTYP, "Zephrun") field(INP, "@plc 3 100 STRING") }
record(waveform, "bad_ftvl") { field(DTYP, "Zephrun") field(INP, "@plc 3 100 STRING") field(NELM, "4") field(FTVL, "SHORT") }
record(bo, "bad_bobit") { field(DTYP, "Zephrun") field(OUT, "@plc 6 1100") }
record(mbbo, "bad_field") { field(DTYP, "Zephrun") field(OUT, "@plc 6 1100") field(NOBT, "4") field(SHFT, "14") }
# bits and fields of registers written alone: by a read and a write on plc, with code 22 on
# plc22; the mbboDirects take their values from records of their own (7.0 before 7.0.6.1
# builds a supervisory one's VAL from its bits)
record(bo, "b_bit0")  { field(DTYP, "Zephrun") field(OUT, "@plc 6 1100.0") }
record(bo, "b_bit7")  { field(DTYP, "Zephrun") field(OUT, "@plc 16 1100.7") }
record(bo, "b_bit8")  { field(DTYP, "Zephrun") field(OUT, "@plc 6 1100.8") }
record(bo, "b_bit15") { field(DTYP, "Zephrun") field(OUT, "@plc 16 1100.15") }
record(bo, "m_bit0")  { field(DTYP, "Zephrun") field(OUT, "@plc22 6 1103.0") }
record(bo, "m_bit7")  { field(DTYP, "Zephrun") field(OUT, "@plc22 16 1103.7") }
record(bo, "m_bit8")  { field(DTYP, "Zephrun") field(OUT, "@plc22 6 1103.8") }
record(bo, "m_bit15") { field(DTYP, "Zephrun") field(OUT, "@plc22 16 1103.15") }
record(bo, "b_bitbs") { field(DTYP, "Zephrun") field(OUT, "@plc 6 1104.0 INT16_BS") }
record(bi, "r_bitbs") { field(DTYP, "Zephrun") field(INP, "@plc 3 1104.0 INT16_BS") field(SCAN, "I/O Intr") }
record(mbbo, "b_field") { field(DTYP, "Zephrun") field(OUT, "@plc 6 1101") field(NOBT, "3") field(SHFT, "4")
                          field(ZRVL, "0") field(ONVL, "1") field(TWVL, "2") field(THVL, "4") field(FRVL, "9") }
record(longout, "m_direct_in") { }
record(mbboDirect, "m_direct") { field(DTYP, "Zephrun") field(OUT, "@plc22 6 1102") field(NOBT, "4")
                                 field(OMSL, "closed_loop") field(DOL, "m_direct_in NPP") }
record(longout, "m_wide_in") { }
record(mbboDirect, "m_wide") { field(DTYP, "Zephrun") field(OUT, "@plc22 16 1105 UINT32") field(NOBT, "8")
                               field(SHFT, "12") field(OMSL, "closed_loop") field(DOL, "m_wide_in NPP") }
record(bo, "r_raced") { field(DTYP, "Zephrun") field(OUT, "@plc 6 1107.2 readback") field(FLNK, "r_follows") }
record(bo, "r_other") { field(DTYP, "Zephrun") field(OUT, "@plc 6 1107.9 readback") }
record(calc, "r_follows") { field(CALC, "A+1") field(INPA, "r_follows NPP") }
record(longin, "r_word") { field(DTYP, "Zephrun") field(INP, "@plc 3 1107 UINT16") field(SCAN, "I/O Intr") }
DB
# The record's own buffer of 1 GB is reserved, not touched, where the address space has room.
[ "$arch" = linux-x86_64 ] && cat >> "$work/devices.db" <<'DB'
record(waveform, "bad_nelm_wf") { field(DTYP, "Zephrun") field(INP, "@plc 3 100 FLOAT64") field(NELM, "1073741825") field(FTVL, "CHAR") }
DB
layout_address=500
while read -r type rin rout words value; do
    printf 'record(%s, "l_in_%s") { field(DTYP, "Zephrun") field(INP, "@plc 3 %s %s") field(SCAN, "I/O Intr") }\n' \
        "$rin" "$type" $layout_address "$type"
    printf 'record(%s, "l_out_%s") { field(DTYP, "Zephrun") field(OUT, "@plc 16 %s %s") }\n' \
        "$rout" "$type" $((layout_address + 300)) "$type"
    layout_address=$((layout_address + 4))
done < <(layouts) >> "$work/devices.db"
if [ $int64 = yes ]; then
    cat >> "$work/devices.db" <<'DB'
record(int64in, "v_i64u64max") { field(DTYP, "Zephrun") field(INP, "@plc 3 663 UINT32") field(SCAN, "I/O Intr") }
record(int64in, "v_i64u64big") { field(DTYP, "Zephrun") field(INP, "@plc 3 640 UINT64") field(SCAN, "I/O Intr") }
record(int64out, "w_u64out") { field(DTYP, "Zephrun") field(OUT, "@plc 16 790 UINT64") }
record(int64out, "w_i64max") { field(DTYP, "Zephrun") field(OUT, "@plc 16 795 INT64") }
record(lsi, "v_lsidflt")   { field(DTYP, "Zephrun") field(INP, "@plc 3 688") field(SCAN, "I/O Intr") field(SIZV, "20") }
record(lsi, "v_lsi")       { field(DTYP, "Zephrun") field(INP, "@plc 3 680 STRING 4") field(SCAN, "I/O Intr") field(SIZV, "20") }
record(lso, "v_lsodflt")   { field(DTYP, "Zephrun") field(OUT, "@plc 16 1030") field(SIZV, "20") }
record(lso, "v_lso")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 776 STRING 3") field(SIZV, "20") }
record(waveform, "v_wf64") { field(DTYP, "Zephrun") field(INP, "@plc 3 608 INT64_SWAP") field(SCAN, "I/O Intr")
                             field(NELM, "1") field(FTVL, "INT64") }
record(aao, "v_aao64")     { field(DTYP, "Zephrun") field(OUT, "@plc 16 780 UINT64") field(NELM, "2") field(FTVL, "UINT64") }
record(int64out, "f_i64")  { field(DTYP, "Zephrun") field(OUT, "@plc 16 1310 INT64") }
record(lso, "f_lso")       { field(DTYP, "Zephrun") field(OUT, "@plc 16 1314 STRING 2") field(SIZV, "20") }
DB
fi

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
ZPR_LinkConfigure late 127.0.0.1 5020 1 1 3600000
ZPR_LinkConfigure plc22 127.0.0.1 5020 1 2
ZPR_LinkMaskWrite plc22
ZPR_LinkMaskWrite nolink
ZPR_PollConfigure late 3 0 10 3600000
ZPR_LinkConfigure plc 127.0.0.1 5020 1 2
ZPR_LinkConfigure bad 300.1.2.3 502 1 1
ZPR_LinkConfigure bad 127.0.0.1 502 300 1
ZPR_LinkConfigure bad 127.0.0.1 502 1 1 3600001
ZPR_LinkConfigure
ZPR_PollConfigure nolink 3 0 10 100
ZPR_PollConfigure plc 7 0 10 100
ZPR_PollConfigure plc 3 0 126 100
ZPR_PollConfigure plc 1 0 2001 100
ZPR_PollConfigure plc 3 0 10 0
ZPR_PollConfigure plc 3 100 40 500
ZPR_PollConfigure plc 3 65530 10 100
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

# ---------------------------------------------------------------- bad commands and records
expect_lines \
    "ZPR_LinkConfigure: duplicate link name 'plc'" \
    "ZPR_LinkConfigure bad: bad address '300.1.2.3' (a device's dotted IPv4 address)" \
    "ZPR_LinkConfigure bad: bad unit '300' (0 to 247 or 255)" \
    "ZPR_LinkConfigure bad: bad period '3600001' (0 to 3600000 ms; 0 means 100)" \
    "ZPR_LinkConfigure: missing link name (one word of printable characters, as a link text names it)" \
    "ZPR_PollConfigure: unknown link 'nolink'" \
    "ZPR_PollConfigure plc: bad function code '7' (1 to 4)" \
    "ZPR_PollConfigure plc: bad count '126' (1 to 125)" \
    "ZPR_PollConfigure plc: bad count '2001' (1 to 2000)" \
    "ZPR_PollConfigure plc: bad period '0' (1 to 3600000 ms)" \
    "ZPR_PollConfigure plc: code 3 offset 100 count 40 is polled already" \
    "ZPR_PollConfigure plc: offset 65530 and count 10 pass 65535" \
    "devZephrun: bad_link.INP: unknown link 'nolink'" \
    "devZephrun: bad_text.INP: no offset after function code '3': expected 'link fcode offset[.bit] [type [count]] [readback]'" \
    "devZephrun: bad_cover.INP: NELM 126 of INT16 needs more registers than a block can hold" \
    "devZephrun: bad_typename.INP: unknown type 'INT8'" \
    "devZephrun: bad_type.INP: type FLOAT32 does not fit the record type" \
    "devZephrun: bad_code.OUT: function code 3 does not fit the record type" \
    "devZephrun: bad_code6.OUT: code 6 writes one register, not INT32" \
    "devZephrun: bad_bit.INP: a coil or input takes no type and no bit" \
    "devZephrun: bad_nelm_aai.INP: NELM 2147483649 of INT32 needs more registers than a block can hold" \
    "devZephrun: bad_nelm_aao.OUT: NELM 1073741825 of FLOAT64 needs more registers than a block can hold" \
    "devZephrun: bad_count.INP: count '4' after 'INT16': a count follows a STRING type only" \
    "devZephrun: bad_type2.INP: a second type 'INT64' after 'INT32_SWAP'" \
    "devZephrun: bad_rb2.OUT: bad offset 'readback'" \
    "devZephrun: bad_scount.OUT: STRING 124 needs more registers than a block can hold" \
    "devZephrun: bad_string.INP: type STRING does not fit the record type" \
    "devZephrun: bad_ftvl.FTVL: a STRING takes an FTVL of CHAR or UCHAR" \
    "devZephrun: bad_bobit.OUT: a bo on a register takes a bit" \
    "devZephrun: bad_field.OUT: NOBT 4 from SHFT 14 passes the 16 bits of INT16" \
    "ZPR_LinkMaskWrite: unknown link 'nolink'"
bad_records=18
if [ "$arch" = linux-x86_64 ]; then
    expect_lines "devZephrun: bad_nelm_wf.INP: NELM 1073741825 of FLOAT64 needs more registers than a block can hold"
    bad_records=19
fi
[ "$(console | grep -c '^devZephrun: ')" = $bad_records ] || fail "IOC console: other record faults: $(console | grep '^devZephrun: ')"
ioc_command "ZPR_LinkConfigure late 127.0.0.1 5020 1 1" > /dev/null
ioc_command "ZPR_PollConfigure plc 3 0 10 100" > /dev/null
expect_lines "ZPR_LinkConfigure: not allowed after iocInit" "ZPR_PollConfigure: not allowed after iocInit"
# Bad records never process.
expect "bad_link.PACT bad_cover.PACT bad_code.PACT" "1 1 1"

# ---------------------------------------------------------------- inputs
expect_table <<'T'
i_int16     -2
i_uint16    65534
i_int32     -100000
i_int32s    -100000
i_uint32    2000000000
i_uint32s   2000000000
i_linear    510
i_periodic  -2
i_ir        4660
i_li32      -100000
i_liu16     65534
i_liir      305419896
i_mbbi      10
i_mbbid     165
i_mbbid.B0  1
i_mbbid.B1  0
i_bit0      1
i_bit1      0
i_bit2      1
i_bit15     1
i_coil10    1
i_coil11    0
i_di20      1
i_di22      0
i_wf        3 -2 -2 31072
i_wff       2 1.5 -0.25
i_wfir      5 300 301 302 303 304
i_aaico     4 1 0 1 1
i_aaif64    -2.5
plc_status  1
plc_connects 1
plc_remote  0
plc_error   ZPRC: No Error
d_in        -9
e_last16    777
e_last32    66313
e_lastcoil  1
T
for name in i_f32 i_f32s; do
    have=$(pv $name)
    awk -v v="$have" 'BEGIN { exit !(v > 3.13999 && v < 3.14001) }' || fail "$name: want 3.14, have '$have'"
done
expect "i_f64 i_f64s" "-2.5 -2.5"
# Floating types set VAL, and the good poll clears UDF (3.14's ai record does not).
for name in i_f32 i_f64s; do expect_alarm $name NO_ALARM NO_ALARM; done
expect_alarm i_int16 NO_ALARM NO_ALARM
[ "$(pv plc_packets)" -gt 0 ] 2>/dev/null || fail "plc_packets: want more than 0, have '$(pv plc_packets)'"
# TSE -2: both records carry the time of their poll, the same one.
tse_same() {
    local t1 t2
    t1=$(caget -a -w 5 i_tse1 | awk '{print $2, $3}')
    t2=$(caget -a -w 5 i_tse2 | awk '{print $2, $3}')
    [ -n "$t1" ] && [ "$t1" = "$t2" ]
}
wait_for 10 tse_same || fail "i_tse1 and i_tse2: not the time of the same poll: $(caget -a i_tse1 i_tse2)"
# Processed before its block's first poll, a record has no value yet: UDF, INVALID. It did
# process: it has a time stamp. The block of "late" is first polled a fraction of an hour after
# iocInit, since that link is not the first.
late_block=$(ioc_command "dbior devZephrun 2" | awk '/^[^ ]/ { link = $1 } link == "late" && /poll code/')
echo "$late_block" | grep -q "good 0, failed 0," || fail "the block of late was polled already: $late_block"
for name in n_ai n_li n_bi n_wf; do
    expect_alarm $name UDF INVALID
    caget -a -w 5 $name | grep -qE "^$name +[12][0-9][0-9][0-9]-" || fail "$name: never processed: $(caget -a -w 5 $name)"
done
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
# dbgf reads what caget reads.
have=$(ioc_command "dbgf i_li32" | sed -n 's/^DB[FR]_LONG: *//p' | awk '{print $1}')
[ "$have" = -100000 ] || fail "dbgf i_li32: want -100000, have '$have'"

# ---------------------------------------------------------------- outputs
# They start from the device; the one whose device never answered stays UDF.
expect_table <<'T'
o_ao16      123
o_aof32     2.5
o_bo        1
o_ao16.UDF  0
g_out.UDF   1
s_out1.UDF  1
s_out4.UDF  1
o_lo_boot   -100000
o_mbbo_boot 10
o_aao_boot  3 5 -6 7
T
for name in o_lo_boot o_mbbo_boot o_aao_boot; do expect_alarm $name NO_ALARM NO_ALARM; done
expect_alarm g_out UDF INVALID
expect_alarm o_ao16 NO_ALARM NO_ALARM
# The mbboDirect record of R7.0 before 7.0.6.1 builds VAL from its bits B0-B1F whenever it
# processes in supervisory mode, so that a put to VAL is lost there: it is written through its
# bits, one put each, the last of which leaves the whole value on the device.
release=$(sed -n -E 's/^EPICS_(VERSION|REVISION|MODIFICATION|PATCH_LEVEL) *= *([0-9]+).*/\2/p' \
              "$base/configure/CONFIG_BASE_VERSION" | paste -sd.)
mbbod_by_bits=0
case $release in 7.0.[0-5].*|7.0.6.0) mbbod_by_bits=1 ;; esac
put_by_bits() {
    local bit
    for bit in $(seq 0 15); do
        caput -n -c -w 10 "$1.B$(printf %X $bit)" $(( ($2 >> bit) & 1 )) < /dev/null > /dev/null
    done
}
# put NAME VALUE[,VALUE...]: caput, and waits for the record's completion.
put() {
    if [ $mbbod_by_bits = 1 ] && [ "$(caget -t -w 5 "$1.RTYP" 2>/dev/null)" = mbboDirect ]; then
        put_by_bits "$1" "$2"
    elif [ "${2#*,}" != "$2" ]; then
        caput -n -c -w 10 -a "$1" $(echo "$2" | tr ',' ' ' | wc -w) $(echo "$2" | tr ',' ' ') > /dev/null
    else
        caput -n -c -w 10 "$1" "$2" < /dev/null > /dev/null
    fi
}
dbpf_put() { ioc_command "dbpf $1 $2" > /dev/null; }
# writes_leave PUTTER STAT SEVR, then "record value(s) table:address,count registers" a line:
# what each write leaves in the device's tables, and the record's alarm after it.
writes_leave() {
    local putter=$1 stat=$2 sevr=$3 name value target want
    while read -r name value target want; do
        [ -z "$name" ] && continue
        $putter "$name" "$value"
        expect_device "$target" "$(echo "$want" | tr ',' ' ')"
        expect_alarm "$name" "$stat" "$sevr"
    done
}
writes_leave put NO_ALARM NO_ALARM <<'T'
o_ao16      -5         hr:400,1 65531
o_aof32     1.25       hr:402,2 16288,0
o_aoi32s    -100000    hr:404,2 31072,65534
o_aof64     -2.5       hr:406,4 49156,0,0,0
o_aolinear  510        hr:424,1 1000
o_lou16     40000      hr:410,1 40000
o_lo32      -100000    hr:411,2 65534,31072
o_mbbo      10         hr:413,1 160
o_mbbod     165        hr:414,1 165
o_bo        0          co:50,1  0
o_aao16     1,-2,3     hr:420,3 1,65534,3
o_aaoco     1,0,1,1    co:60,4  1,0,1,1
o_mbbod4    9          hr:415,1 9
T
# A put of fewer elements than NELM writes those alone; the device keeps the others.
sim_command "set hr:422=99" > /dev/null
caput -n -c -w 10 -a o_aao16 2 7 8 > /dev/null
expect_device hr:420,3 "7 8 99"
# The same writes read back through the polls.
expect "rb_ao16 rb_bo" "-5 0"
# dbpf writes as caput does.
ioc_command "dbpf o_lou16 1234" > /dev/null
expect_device hr:410,1 1234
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

# ---------------------------------------------------------------- values as the device holds them
# Every layout: the input reads the value exactly (dbgf, which shows 64-bit values whole); the
# output writes the same registers.
precise() { caget -t -n -w 5 -g 17 "$@" 2>&1 | tr '\n' ' ' | sed 's/ *$//; s/  */ /g'; }
dbgf_value() { ioc_command "dbgf $1" | sed -n 's/^DB[FR]_[A-Z0-9]*\(\[[0-9]*\]\)\{0,1\}: *//p' | awk '{print $1}'; }
layout_address=500
while read -r type rin rout words value; do
    expect "l_in_$type" "$value" 10 precise
    if [ "$rin" = int64in ]; then
        have=$(dbgf_value "l_in_$type")
        [ "$have" = "$value" ]
    else
        have=$(precise "l_in_$type")
        awk -v a="$have" -v b="$value" 'BEGIN { exit !(a + 0 == b + 0) }'
    fi || fail "l_in_$type: want exactly $value, have '$have'"
    if [ "$rout" = int64out ]; then dbpf_put "l_out_$type" "$value"; else put "l_out_$type" "$value"; fi
    n=$(echo "$words" | tr ',' ' ' | wc -w)
    expect_device "hr:$((layout_address + 300)),$n" "$(printf '%d ' $(echo "$words" | tr ',' ' ') | sed 's/ $//')"
    expect_alarm "l_out_$type" NO_ALARM NO_ALARM
    layout_address=$((layout_address + 4))
done < <(layouts)
# Bit patterns take bit 15 as it is; a bad BCD nibble and a value beyond the field are refused.
expect_table <<'T'
v_mbbid15     42435
v_mbbid15.BF  1
v_mbbi8000    1
v_bi15        1
v_bsbit1      1
v_bsbit9      0
v_bsbit14     0
v_aiu32max    4294967295
v_lin16       10
w_mbbod15     42435
v_lin16low    -10
v_linu16      100
v_linu16low   0
T
expect_alarm v_bcdbad HWLIMIT INVALID
expect_alarm v_liu32max HWLIMIT INVALID
expect_alarm v_wfbig HWLIMIT INVALID
expect_alarm v_aiu32max NO_ALARM NO_ALARM
# Smoothing starts from the first value and moves half the way with every poll.
camonitor -n v_smoo > "$work/smoo.log" 2>&1 &
pids+=($!)
expect v_smoo 10
sleep 1
sim_command "set hr:669=0x41A0,0" > /dev/null
wait_for 10 grep -qE " 15 *\$" "$work/smoo.log" || fail "v_smoo: no 15 after 10 and 20: $(cat "$work/smoo.log")"
expect v_smoo 20 20
# Text: up to the first NUL, as many registers as given or as the record holds.
expect_table <<'T'
v_si8   ABCDEFGH
v_si4   ABCD
v_sibs  ABC
v_sinul Hi
T
expect_alarm v_si40 HWLIMIT INVALID
have=$(caget -t -S -w 5 v_wfs 2>&1)
[ "$have" = ABCDEFGHBA ] || fail "v_wfs: want 'ABCDEFGHBA', have '$have'"
# Writes that fit, the largest and smallest values of each type among them.
writes_leave put NO_ALARM NO_ALARM <<'T'
w_i16     32767        hr:740,1 32767
w_i16     -32768       hr:740,1 32768
w_aoi16   32767        hr:741,1 32767
w_u16     65535        hr:742,1 65535
w_u16     0            hr:742,1 0
w_i32     2147483647   hr:743,2 32767,65535
w_i32     -2147483648  hr:743,2 32768,0
w_u32     4294967295   hr:745,2 65535,65535
w_bcd     9999         hr:747,1 39321
w_bcd32   99999999     hr:748,2 39321,39321
w_f32     3.4e38       hr:750,2 32639,51614
w_f32     -3.4028235e38 hr:750,2 65407,65535
w_f32     3.4028235e38 hr:750,2 32639,65535
w_i64     -1e15        hr:752,4 65532,29313,23353,32768
w_u64     1.8e19       hr:734,4 63948,55457,50440,0
v_so      ABCDEFGH     hr:760,4 16706,17220,17734,18248
v_so      ABC          hr:760,4 16706,17152,0,0
v_sodflt  A            hr:1000,21 16640,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,23130
v_sobs    ABC          hr:766,2 16961,67
w_mbbod15 42435        hr:731,1 42435
T
# What no type holds is not sent: the record is INVALID with HW_LIMIT_ALARM and the device
# keeps the value before (no request of code 6 or 16 at all); the next value that fits clears the alarm.
writes_sent() { sim_command count | sed -n 's/.* 6:\([0-9]*\) 15:[0-9]* 16:\([0-9]*\) 22:\([0-9]*\)$/\1 \2 \3/p'; }
writes_before=$(writes_sent)
writes_leave put HWLIMIT INVALID <<'T'
w_i16     32768        hr:740,1 32768
w_i16     70000        hr:740,1 32768
w_i16     -32769       hr:740,1 32768
w_aoi16   40000        hr:741,1 32767
w_u16     65536        hr:742,1 0
w_u16     -1           hr:742,1 0
w_i32     2147483648   hr:743,2 32768,0
w_i32     -2147483649  hr:743,2 32768,0
w_u32     4294967296   hr:745,2 65535,65535
w_u32     -1           hr:745,2 65535,65535
w_bcd     10000        hr:747,1 39321
w_bcd     -1           hr:747,1 39321
w_bcd32   100000000    hr:748,2 39321,39321
w_f32     3.5e38       hr:750,2 32639,65535
w_f32     3.4028236e38 hr:750,2 32639,65535
w_i64     1e19         hr:752,4 65532,29313,23353,32768
w_i64     9223372036854775808 hr:752,4 65532,29313,23353,32768
w_u64     18446744073709551616 hr:734,4 63948,55457,50440,0
w_u64     2e19         hr:734,4 63948,55457,50440,0
w_u64     -1           hr:734,4 63948,55457,50440,0
v_so      ABCDEFGHI    hr:760,4 16706,17152,0,0
v_sobs    ABCDE        hr:766,2 16961,67
T
writes_after=$(writes_sent)
[ -n "$writes_before" ] && [ "$writes_after" = "$writes_before" ] ||
    fail "refused writes: the requests of codes 6 and 16 went from '$writes_before' to '$writes_after'"
caput -n -c -w 10 w_i16 5 < /dev/null > /dev/null
expect_alarm w_i16 NO_ALARM NO_ALARM
expect_device hr:740,1 5
# ---------------------------------------------------------------- bits and fields of registers
# Each written alone, the device keeping the other bits, its own changes between the writes
# included (SET: what the device sets first, or -); SENT: the requests of codes 6, 16 and 22
# it takes (a read and a write on plc; code 22 a register on plc22).
bits_leave() {
    local name value set target want sent before after
    while read -r name value set target want sent; do
        [ -z "$name" ] && continue
        [ "$set" = - ] || sim_command "set ${target%,*}=$set" > /dev/null
        before=$(writes_sent)
        case $name in
            m_direct|m_wide) caput -n -c -w 10 "${name}_in" "$value" < /dev/null > /dev/null
                             caput -n -c -w 10 "$name.PROC" 1 < /dev/null > /dev/null ;;
            *) caput -n -c -w 10 "$name" "$value" < /dev/null > /dev/null ;;
        esac
        expect_device "$target" "$(echo "$want" | tr ',' ' ')"
        expect_alarm "$name" NO_ALARM NO_ALARM
        after=$(writes_sent)
        have=$(echo "$before $after" | awk '{ print $4 - $1, $5 - $2, $6 - $3 }')
        [ "$have" = "$(echo "$sent" | tr ',' ' ')" ] ||
            fail "$name $value: requests of codes 6, 16 and 22 sent '$have', want '$sent'"
    done
}
expect_table <<'T'
b_bit0   0
m_bit15  0
b_field  3
m_direct 0
m_wide   69
r_raced  1
r_other  1
T
bits_leave <<'T'
b_bit0   1    -      hr:1100,1 23101       1,0,0
b_bit7   1    -      hr:1100,1 23229       0,1,0
b_bit8   1    0x5EBF hr:1100,1 24511       1,0,0
b_bit15  1    -      hr:1100,1 57279       0,1,0
b_bit0   0    -      hr:1100,1 57278       1,0,0
b_bit15  0    -      hr:1100,1 24510       0,1,0
b_bit8   0    -      hr:1100,1 24254       1,0,0
b_bit7   0    0xDEBF hr:1100,1 56895       0,1,0
m_bit0   1    -      hr:1103,1 23101       0,0,1
m_bit7   1    -      hr:1103,1 23229       0,0,1
m_bit8   1    0x5EBF hr:1103,1 24511       0,0,1
m_bit15  1    -      hr:1103,1 57279       0,0,1
m_bit0   0    -      hr:1103,1 57278       0,0,1
m_bit15  0    -      hr:1103,1 24510       0,0,1
m_bit8   0    -      hr:1103,1 24254       0,0,1
m_bit7   0    0xDEBF hr:1103,1 56895       0,0,1
b_bitbs  1    -      hr:1104,1 256         1,0,0
b_field  2    -      hr:1101,1 42403       1,0,0
m_direct 9    -      hr:1102,1 4665        0,0,1
m_wide   171  -      hr:1105,2 4666,46712  0,0,2
T
expect r_bitbs 1
# A value beyond the field is refused: nothing sent, the device keeps its value.
before=$(writes_sent)
caput -n -c -w 10 m_direct_in 31 < /dev/null > /dev/null
caput -n -c -w 10 m_direct.PROC 1 < /dev/null > /dev/null
expect_alarm m_direct HWLIMIT INVALID
caput -n -c -w 10 b_field 4 < /dev/null > /dev/null
expect_alarm b_field HWLIMIT INVALID
after=$(writes_sent)
[ -n "$before" ] && [ "$after" = "$before" ] ||
    fail "values beyond the field: the requests of codes 6, 16 and 22 went from '$before' to '$after'"
expect_device hr:1101,2 "42403 4665"
# Two bits of one register written together, again and again, while its readback is polled:
# each keeps the other's bit and the device's, and no poll takes a record back from what it
# wrote; the device's change of another bit moves neither, a change of its own bit moves
# r_raced once (r_follows counts each time it processes).
counted=$(pv r_follows)
word=2564
for round in 0 1 2 3 4 5 6 7; do
    mine=$((round % 2)) theirs=$(((round / 2) % 2))
    caput -n -c -w 10 r_raced $mine < /dev/null > /dev/null &
    caput -n -c -w 10 r_other $theirs < /dev/null > /dev/null
    wait $!
    word=$(( (word & ~0x0204) | (mine << 2) | (theirs << 9) ))
    expect_device hr:1107,1 $word
done
word=$((word ^ 0x1000))
sim_command "set hr:1107=$word" > /dev/null
expect r_word $word
expect "r_raced r_other" "$mine $theirs"
expect r_follows $((counted + 8))
sim_command "set hr:1107=$((word & ~0x0004))" > /dev/null
expect r_raced 0
expect r_follows $((counted + 9))

# An empty text: every register NUL.
writes_leave dbpf_put NO_ALARM NO_ALARM <<'T'
v_so      ""           hr:760,4 0,0,0,0
T
# Text from a character array: sent whole, padded with NULs.
caput -n -c -w 10 -S v_aaos "Hey" > /dev/null
expect_device hr:770,3 "18533 30976 0"
# An mbbo whose device value is none of its states starts UDF; its first write is good.
expect_alarm w_mbbo UDF INVALID
caput -n -c -w 10 w_mbbo 1 < /dev/null > /dev/null
expect_device hr:730,1 2
expect_alarm w_mbbo NO_ALARM NO_ALARM
if [ $int64 = yes ]; then
    expect v_i64u64max 4294967295
    expect_alarm v_i64u64max NO_ALARM NO_ALARM
    expect_alarm v_i64u64big HWLIMIT INVALID
    have=$(dbgf_value v_wf64)
    [ "$have" = 1234605616436508552 ] || fail "dbgf v_wf64: want 1234605616436508552, have '$have'"
    expect v_lsi ABCDEFGH 10 text
    expect v_lsidflt ABCDEFGHIJKLMNOPQRS 10 text
    # dbpf: a 64-bit value whole, which Channel Access would carry as a double.
    writes_leave dbpf_put NO_ALARM NO_ALARM <<'T'
w_i64max  9223372036854775807  hr:795,4 32767,65535,65535,65535
w_i64max  -9223372036854775808 hr:795,4 32768,0,0,0
w_u64out  0                    hr:790,4 0,0,0,0
v_lso     ABCDEF               hr:776,3 16706,17220,17734
v_lsodflt A                    hr:1030,11 16640,0,0,0,0,0,0,0,0,0,23130
T
    writes_leave dbpf_put HWLIMIT INVALID <<'T'
w_u64out  -1                   hr:790,4 0,0,0,0
v_lso     ABCDEFG              hr:776,3 16706,17220,17734
T
    caput -n -c -w 10 -a v_aao64 2 1 4294967296 > /dev/null
    expect_device hr:780,8 "0 0 0 1 0 1 0 0"
fi

# ---------------------------------------------------------------- exception answers
sim_command "fail hr:140,1" > /dev/null
expect_alarm i_exc READ INVALID
expect plc_error "EXCPT PDU: Slave Fail"
[ "$(pv plc_remote)" -gt 0 ] 2>/dev/null || fail "plc_remote: want more than 0, have '$(pv plc_remote)'"
expect_alarm i_int16 NO_ALARM NO_ALARM
sim_command "fail off" > /dev/null
expect_alarm i_exc NO_ALARM NO_ALARM
sim_command "fail hr:430,1" > /dev/null
caput -n -c -w 10 o_exc 5 > /dev/null
expect_alarm o_exc WRITE INVALID
sim_command "fail off" > /dev/null
caput -n -c -w 10 o_exc 6 > /dev/null
expect_alarm o_exc NO_ALARM NO_ALARM
expect_device hr:430,1 6
# A write of every output family answered with an exception completes INVALID with
# WRITE_ALARM and leaves the device as it was: also 3.14's aao, whose record does not call the
# device support again at completion. Let through, the same write completes good (an
# mbboDirect through its bits: base's takes VAL from them at the first write after an INVALID
# alarm).
refused_writes() {
    local name value target want putter again
    while read -r name value target want; do
        [ -z "$name" ] && continue
        putter=put again=put
        case $(caget -t -w 5 "$name.RTYP" 2>/dev/null) in
        int64out) putter=dbpf_put again=dbpf_put ;;
        mbboDirect) again=put_by_bits ;;
        esac
        sim_command "fail $target 4" > /dev/null
        $putter "$name" "$value"
        expect_alarm "$name" WRITE INVALID
        expect_device "$target" "$(echo "$want" | sed 's/[0-9][0-9]*/0/g; s/,/ /g')"
        sim_command "fail off" > /dev/null
        $again "$name" "$value"
        expect_device "$target" "$(echo "$want" | tr ',' ' ')"
        expect_alarm "$name" NO_ALARM NO_ALARM
    done
}
refused_writes <<'T'
f_ao      -7         hr:1300,1 65529
f_lo      70001      hr:1301,2 1,4465
f_mbbo    2          hr:1303,1 2
f_mbbod   163        hr:1304,1 163
f_so      Hi         hr:1305,2 18537,0
f_aao     5,-6       hr:1307,2 5,65530
f_aaoco   1,0,1      co:300,3  1,0,1
f_bo      1          co:304,1  1
T
[ $int64 = yes ] && refused_writes <<'T'
f_i64     -3         hr:1310,4 65535,65535,65535,65533
f_lso     Ok         hr:1314,2 20331,0
T
# On bases with alarm messages the alarm carries the error's text.
amsg=false
grep -q namsg "$base/include/dbCommon.h" && amsg=true
if $amsg; then
    sim_command "fail hr:430,1" > /dev/null
    caput -n -c -w 10 o_exc 7 > /dev/null
    expect_alarm o_exc WRITE INVALID
    expect o_exc.AMSG "EXCPT PDU: Slave Fail" 10 text
    sim_command "fail off" > /dev/null
    caput -n -c -w 10 o_exc 6 > /dev/null
    expect "o_exc.STAT o_exc.AMSG" "NO_ALARM" 10 text
fi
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
[ "$links $blocks" = "7 14" ] || fail "dbior devZephrun 2 > file: $links links and $blocks blocks, want 7 and 14: $(cat "$work/report.txt")"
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
# disconnect, X link down, R a refused connect, G good again) follow the events.
lines_order=$(sed 's/^\(epics> \)*//' "$work/lines.log" | awk '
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
