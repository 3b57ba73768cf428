#!/bin/sh
# The shared library exports exactly the external interface and needs no EPICS library.
lib="$1"
expected="ZPR_Connect ZPR_DRV_DEBUG ZPR_Disconnect ZPR_ErrCodeToString ZPR_Function1
ZPR_Function15 ZPR_Function16 ZPR_Function2 ZPR_Function22 ZPR_Function23 ZPR_Function3 ZPR_Function4
ZPR_Function5 ZPR_Function6 ZPR_Function8 ZPR_GetAddr ZPR_GetLastErr ZPR_GetLinkStat
ZPR_GetName ZPR_GetNofPackets ZPR_GetNthOfConn ZPR_GetRemoteErrCnt ZPR_GetUNIT ZPR_Init
ZPR_Release ZPR_SetTimeLimitMs ZPR_Test ZPR_InitSerial ZPR_InitRtuTcp ZPR_SetUNIT ZPR_GetKind ZPR_GetFrameErrCnt
ZPR_GetNoAnswerCnt ZPR_GetDevice ZPR_GetSerialSettings ZPR_ParseSerialSettings connectWithTimeout readWithTimeout writeWithTimeout
drvZephrun pvar_drvet_drvZephrun drvZephrun_Register Zephrun_registerRecordDeviceDriver
${ZEPHRUN_EXTRA_EXPORTS:-}"
want=$(printf '%s\n' $expected | sort)
# Sanitizer builds add their own instrumentation symbols.
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Z]$/ && $2 != "A" && $3 !~ /^__(odr_asan|asan|tsan|ubsan)/ {print $3}' | sort)
status=0
if [ "$want" != "$have" ]; then
    echo "exported symbols differ from the external interface:"
    diff -u "$(printf '%s\n' "$want" | sed 's/^//' > /tmp/zephrun-want.$$; echo /tmp/zephrun-want.$$)" \
            "$(printf '%s\n' "$have" > /tmp/zephrun-have.$$; echo /tmp/zephrun-have.$$)"
    status=1
fi
rm -f /tmp/zephrun-want.$$ /tmp/zephrun-have.$$
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib_needed in $needed; do
    case "$lib_needed" in
        libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*|libasan.so.*|libubsan.so.*|libtsan.so.*) ;;
        *) echo "libZephrun needs $lib_needed: no host library may be recorded"; status=1 ;;
    esac
done
[ $status = 0 ] && echo "exports and needs are the external interface"
exit $status
