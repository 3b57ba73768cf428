#!/usr/bin/env bash
# exit.sh BASE ARCH MODULE SIM
# The IOC exits while its records are busy: inputs of every record type and register type,
# periodic (0.1 s) and I/O Intr on polls of 50 ms, the link's own items, and periodic outputs
# that write at every scan; a base that still runs its scan and callback threads while the
# process runs its exit handlers (R7.0.3.1) finds everything its records reach still there.
# Three boots and exits, each clean: status 0 and no sanitizer's report (the module built
# under one, ZEPHRUN_IOC_PRELOAD its runtime, as for devices.sh).
set -u
. "$(dirname "$0")/checks.sh"

int64=no
[ -f "$base/dbd/int64inRecord.dbd" ] && int64=yes
mkfifo "$work/simA.in" "$work/ioc.in"
exec 4<>"$work/simA.in"
# Registers 0..: the numbers of every width; 200..: text; 400..: the outputs, each its own
# registers (the analog outputs from 1004 on).
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
start_sim simA 127.0.0.1 hr:0=0x4048,0xF5C3,0x1234,0x5678,0x0102,0x0304,0xA5C3,0x3FC0 \
    hr:200=0x4142,0x4344,0x4546,0 co:0=1,0,1,1 di:0=0,1,1

{
    n=0
    for type in INT16 INT16_BS UINT16 UINT16_BS INT32 INT32_SWAP INT32_BS INT32_SWAP_BS UINT32 \
                UINT32_SWAP UINT32_BS UINT32_SWAP_BS INT64 INT64_SWAP INT64_BS INT64_SWAP_BS UINT64 \
                UINT64_SWAP UINT64_BS UINT64_SWAP_BS FLOAT32 FLOAT32_SWAP FLOAT32_BS FLOAT32_SWAP_BS \
                FLOAT64 FLOAT64_SWAP FLOAT64_BS FLOAT64_SWAP_BS BCD BCD_BS BCD32 BCD32_SWAP BCD32_BS \
                BCD32_SWAP_BS; do
        n=$((n + 1))
        case $type in BCD*) at=100 ;; *) at=0 ;; esac
        for scan in ".1 second" "I/O Intr"; do
            s=P; [ "$scan" = "I/O Intr" ] && s=I
            printf 'record(ai, "ai%s_%s") { field(DTYP, "Zephrun") field(INP, "@plc 3 %s %s") field(SCAN, "%s") }\n' \
                "$s" "$type" $at "$type" "$scan"
            printf 'record(waveform, "wf%s_%s") { field(DTYP, "Zephrun") field(INP, "@plc 4 %s %s") field(SCAN, "%s") field(NELM, "2") field(FTVL, "DOUBLE") }\n' \
                "$s" "$type" $at "$type" "$scan"
            printf 'record(aai, "aai%s_%s") { field(DTYP, "Zephrun") field(INP, "@plc 3 %s %s") field(SCAN, "%s") field(NELM, "2") field(FTVL, "DOUBLE") }\n' \
                "$s" "$type" $at "$type" "$scan"
            case $type in
                *INT16*|*INT32*|BCD*)
                    printf 'record(longin, "li%s_%s") { field(DTYP, "Zephrun") field(INP, "@plc 4 %s %s") field(SCAN, "%s") }\n' \
                        "$s" "$type" $at "$type" "$scan" ;;
            esac
            case $type in
                *INT*) [ $int64 = yes ] &&
                    printf 'record(int64in, "i64%s_%s") { field(DTYP, "Zephrun") field(INP, "@plc 3 %s %s") field(SCAN, "%s") }\n' \
                        "$s" "$type" $at "$type" "$scan" ;;
            esac
        done
        # Outputs that write at every scan, each to registers of its own.
        printf 'record(ao, "ao_%s") { field(DTYP, "Zephrun") field(OUT, "@plc 16 %s %s") field(SCAN, ".1 second") }\n' \
            "$type" $((1000 + 4 * n)) "$type"
    done
    for scan in ".1 second" "I/O Intr"; do
        s=P; [ "$scan" = "I/O Intr" ] && s=I
        cat <<DB
record(bi, "bi${s}") { field(DTYP, "Zephrun") field(INP, "@plc 1 2") field(SCAN, "$scan") }
record(bi, "bi${s}_di") { field(DTYP, "Zephrun") field(INP, "@plc 2 1") field(SCAN, "$scan") }
record(bi, "bi${s}_bit") { field(DTYP, "Zephrun") field(INP, "@plc 3 6.15") field(SCAN, "$scan") }
record(mbbi, "mbbi${s}") { field(DTYP, "Zephrun") field(INP, "@plc 3 6") field(SCAN, "$scan") field(NOBT, "4") field(SHFT, "4") }
record(mbbiDirect, "mbbid${s}") { field(DTYP, "Zephrun") field(INP, "@plc 4 6") field(SCAN, "$scan") }
record(stringin, "si${s}") { field(DTYP, "Zephrun") field(INP, "@plc 3 200 STRING 3") field(SCAN, "$scan") }
record(waveform, "wfs${s}") { field(DTYP, "Zephrun") field(INP, "@plc 3 200 STRING") field(SCAN, "$scan") field(NELM, "6") field(FTVL, "CHAR") }
record(aai, "aaico${s}") { field(DTYP, "Zephrun") field(INP, "@plc 1 0") field(SCAN, "$scan") field(NELM, "4") field(FTVL, "UCHAR") }
record(bi, "status${s}") { field(DTYP, "Zephrun") field(INP, "@plc STATUS") field(SCAN, "$scan") }
record(longin, "connects${s}") { field(DTYP, "Zephrun") field(INP, "@plc CONNECTS") field(SCAN, "$scan") }
record(longin, "packets${s}") { field(DTYP, "Zephrun") field(INP, "@plc PACKETS") field(SCAN, "$scan") }
record(longin, "remote${s}") { field(DTYP, "Zephrun") field(INP, "@plc REMOTE_ERRORS") field(SCAN, "$scan") }
record(stringin, "error${s}") { field(DTYP, "Zephrun") field(INP, "@plc LAST_ERROR") field(SCAN, "$scan") }
DB
        [ $int64 = yes ] && cat <<DB
record(lsi, "lsi${s}") { field(DTYP, "Zephrun") field(INP, "@plc 3 200 STRING 3") field(SCAN, "$scan") field(SIZV, "20") }
DB
    done
    cat <<'DB'
record(longout, "lo") { field(DTYP, "Zephrun") field(OUT, "@plc 6 400") field(SCAN, ".1 second") }
record(bo, "bo") { field(DTYP, "Zephrun") field(OUT, "@plc 5 10") field(SCAN, ".1 second") }
record(mbbo, "mbbo") { field(DTYP, "Zephrun") field(OUT, "@plc 6 401") field(SCAN, ".1 second") field(NOBT, "4") field(SHFT, "4") }
record(mbboDirect, "mbbod") { field(DTYP, "Zephrun") field(OUT, "@plc 16 402") field(SCAN, ".1 second") }
record(stringout, "so") { field(DTYP, "Zephrun") field(OUT, "@plc 16 410 STRING 4") field(SCAN, ".1 second") }
record(aao, "aao") { field(DTYP, "Zephrun") field(OUT, "@plc 16 420") field(SCAN, ".1 second") field(NELM, "3") field(FTVL, "SHORT") }
record(aao, "aaoco") { field(DTYP, "Zephrun") field(OUT, "@plc 15 20") field(SCAN, ".1 second") field(NELM, "4") field(FTVL, "UCHAR") }
DB
    [ $int64 = yes ] && cat <<'DB'
record(int64out, "i64o") { field(DTYP, "Zephrun") field(OUT, "@plc 16 430 INT64") field(SCAN, ".1 second") }
record(lso, "lso") { field(DTYP, "Zephrun") field(OUT, "@plc 16 440 STRING 3") field(SCAN, ".1 second") field(SIZV, "20") }
DB
} > "$work/exit.db"

cat > "$work/st.cmd" <<ST
$(device_layer_loading "$module" "$arch")
ZPR_LinkConfigure plc 127.0.0.1 5020 1 2 50
dbLoadRecords $work/exit.db
iocInit
ST

for round in 1 2 3; do
    boot_ioc
    # Busy: the polls come in and the periodic outputs reach the device (each took its first
    # value from it).
    expect "aiI_INT16 aiP_FLOAT32 siP siI" "16456 3.14 ABCDEF ABCDEF"
    caput -n -c -w 10 lo $((1234 + round)) > /dev/null || fail "caput lo: no completion"
    expect_device hr:400,1 $((1234 + round))
    if [ $round = 1 ] && console | grep -q '^devZephrun: '; then
        fail "records that did not bind: $(console | grep '^devZephrun: ')"
    fi
    end_ioc
    [ "$(failures)" = 0 ] || { tail -n 40 "$work/ioc.log" >&2; break; }
done

if [ "$(failures)" = 0 ]; then
    echo "exit: three exits while the records were busy, all clean ($(grep -m1 -o 'EPICS R[0-9.]*' "$work/ioc.log"), $arch)"
    exit 0
fi
echo "exit: $(failures) checks failed"
exit 1
