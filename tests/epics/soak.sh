#!/usr/bin/env bash
# soak.sh BASE ARCH MODULE SIM
# The device layer under faults for a while (ZEPHRUN_SOAK_SECONDS, 90 by default), in EPICS
# base's stock softIoc against four simulators on loopback, in a private network namespace:
# links polled by planned blocks, outputs of every family (a readback one among them) written
# over and over with unique values, while the devices are killed with SIGKILL and started
# again, stopped with SIGSTOP and continued, answer writes with exceptions for a while, and
# the links are switched off with ENABLE 0. Every write is counted at the device (the
# simulators print each write they do): sent, acknowledged (the record completed without an
# alarm), present at the end. No write reported good may be missing at the device (lost), none
# may reach it twice or unasked (doubled), and afterwards every output writes good again and
# its device holds it. Exits non-zero after printing every check that failed.
# ZEPHRUN_IOC_PRELOAD, when set, is preloaded into the IOC alone (a sanitizer's runtime).
set -u
. "$(dirname "$0")/checks.sh"

seconds=${ZEPHRUN_SOAK_SECONDS:-90}
links=4
int64=no
[ -f "$base/dbd/int64inRecord.dbd" ] && int64=yes
# mbboDirect takes VAL from its bits at the first write after an INVALID alarm on 3.14, and
# whenever it processes on 7.0 before 7.0.6.1: a put to VAL is not what it writes there.
release=$(sed -n -E 's/^EPICS_(VERSION|REVISION|MODIFICATION|PATCH_LEVEL) *= *([0-9]+).*/\2/p' \
              "$base/configure/CONFIG_BASE_VERSION" | paste -sd.)
mbbod=yes
case $release in 3.14.*|7.0.[0-5].*|7.0.6.0) mbbod=no ;; esac

# ---------------------------------------------------------------- the devices
# Device k on 127.0.0.1:$((5031 + k)); its commands come from $work/dev$k.in (held open on
# descriptor 5 + k), its answers and write lines go to $work/dev$k.log, across restarts.
declare -a dev_pid
# A process once reaped leaves the list of those the exit stops: its number may belong to
# another process by then.
forget() {
    local pid kept=()
    for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    pids=("${kept[@]}")
}
start_device() {
    local k=$1 started
    started=$(grep -c serving "$work/dev$k.log" 2>/dev/null || true)
    "$sim" --address 127.0.0.1 --port $((5031 + k)) --commands --trace-writes \
        --set hr:0=$((10 + k)) < "$work/dev$k.in" >> "$work/dev$k.log" 2>&1 &
    dev_pid[$k]=$!
    pids+=($!)
    wait_for 20 eval '[ "$(grep -c serving "$work/dev$k.log")" -gt "${started:-0}" ]' ||
        fail "device $k did not start: $(tail -n 3 "$work/dev$k.log")"
}
for k in $(seq 0 $((links - 1))); do
    mkfifo "$work/dev$k.in"
    eval "exec $((5 + k))<>\"\$work/dev\$k.in\""
    : > "$work/dev$k.log"
    start_device $k
done
device_command() { echo "$2" >&$((5 + $1)); }

# ---------------------------------------------------------------- the IOC
# Each link: inputs of three codes on its planned blocks, its status and ENABLE, and an output
# of each family with the registers (or coil) its writes go to.
outputs() {
    echo "ao     ao         6  100 INT16"
    echo "lo     longout    16 101 INT32"
    [ $mbbod = yes ] && echo "mbbod  mbboDirect 6  103 UINT16"
    echo "so     stringout  16 104 STRING"
    echo "aao    aao        16 106 INT16"
    echo "bo     bo         5  10  -"
    echo "rb     longout    6  120 readback"
    if [ $int64 = yes ]; then
        echo "i64    int64out   16 110 INT64"
        echo "lso    lso        16 114 STRING"
    fi
}
mkfifo "$work/ioc.in"
"$base/bin/$arch/caRepeater" > /dev/null 2>&1 &
pids+=($!)
{
    for k in $(seq 0 $((links - 1))); do
        L=L$k
        cat <<DB
record(ai, "${L}_in")     { field(DTYP, "Zephrun") field(INP, "@$L 3 0") field(SCAN, "I/O Intr") }
record(bi, "${L}_coil")   { field(DTYP, "Zephrun") field(INP, "@$L 1 0") field(SCAN, "I/O Intr") }
record(longin, "${L}_ir") { field(DTYP, "Zephrun") field(INP, "@$L 4 0") field(SCAN, "I/O Intr") }
record(bi, "${L}_st")     { field(DTYP, "Zephrun") field(INP, "@$L STATUS") field(SCAN, "I/O Intr") }
record(bo, "${L}_en")     { field(DTYP, "Zephrun") field(OUT, "@$L ENABLE") }
DB
        while read -r name rtype code offset type; do
            case $name in
            ao|mbbod|bo) out="@$L $code $offset" ;;
            lo|i64) out="@$L $code $offset $type" ;;
            so|lso) out="@$L $code $offset STRING 2" ;;
            aao) out="@$L $code $offset" ;;
            rb) out="@$L $code $offset readback" ;;
            esac
            extra=
            [ $name = aao ] && extra='field(NELM, "2") field(FTVL, "SHORT")'
            [ $name = lso ] && extra='field(SIZV, "20")'
            echo "record($rtype, \"${L}_$name\") { field(DTYP, \"Zephrun\") field(OUT, \"$out\") $extra }"
        done < <(outputs)
    done
} > "$work/soak.db"
{
    device_layer_loading "$module" "$arch"
    for k in $(seq 0 $((links - 1))); do echo "ZPR_LinkConfigure L$k 127.0.0.1 $((5031 + k)) 1 1"; done
    echo "dbLoadRecords $work/soak.db"
    echo "iocInit"
} > "$work/st.cmd"
boot_ioc
for k in $(seq 0 $((links - 1))); do expect "L${k}_st" 1 20; done

# ---------------------------------------------------------------- the writers
# The registers (or coil) a write of value n leaves, as the device prints them: "CODE OFFSET
# V..."; the text of n is its four hexadecimal digits, so that n up to 30500 (an INT16 holds them
# all) writes a text of its own.
text_of() { printf '%04x' "$1"; }
registers_of() {
    local name=$1 code=$2 offset=$3 n=$4 t
    case $name in
    ao|mbbod|rb) echo "$code $offset $n" ;;
    lo) echo "$code $offset 0 $n" ;;
    i64) echo "$code $offset 0 0 0 $n" ;;
    aao) echo "$code $offset $n 7" ;;
    bo) echo "$code $offset $((n % 2))" ;;
    so|lso)
        t=$(text_of "$n")
        echo "$code $offset $(( $(printf '%d' "'${t:0:1}") * 256 + $(printf '%d' "'${t:1:1}") ))" \
            "$(( $(printf '%d' "'${t:2:1}") * 256 + $(printf '%d' "'${t:3:1}") ))" ;;
    esac
}
# The puts go through a Channel Access client of the shell's own (ca-put.c, built for the
# base): one connection for all of a shell's puts, where a caput would be a client coming and
# going for each. start_ca_put NAME starts this shell's, on descriptors ca_in and ca_out;
# ca_put PV VALUE... puts, waits for the completion (5 s at most) and prints the record's
# severity then, or "none".
ca_put_tool=$work/ca-put
ca_put_flags=(-m64)
[ "$arch" = linux-x86 ] && ca_put_flags=(-m32)
cc "${ca_put_flags[@]}" -DUNIX -Dlinux -D_REENTRANT -I"$base/include" -I"$base/include/os/Linux" \
   -I"$base/include/compiler/gcc" -o "$ca_put_tool" "$(dirname "$0")/ca-put.c" \
   -L"$base/lib/$arch" -lca -lCom -Wl,-rpath,"$base/lib/$arch" ||
    { fail "the Channel Access client ca-put.c does not build for $arch"; exit 1; }
start_ca_put() {
    mkfifo "$work/$1.in" "$work/$1.out"
    exec {ca_in}<>"$work/$1.in" {ca_out}<>"$work/$1.out"
    "$ca_put_tool" 5 < "$work/$1.in" > "$work/$1.out" 2> "$work/$1.err" {ca_in}>&- {ca_out}>&- &
    pids+=($!)
}
ca_put() {
    local answer
    echo "$*" >&"$ca_in"
    read -r -t 40 answer <&"$ca_out" || answer=none
    echo "$answer"
}
# write_once LINK NAME N: one put, waited for, and its record's alarm after it; prints
# "registers|SEVR" (SEVR "none" when the put did not complete within its limit).
write_once() {
    local pv=L$1_$2 n=$3 sevr
    case $2 in
    aao) sevr=$(ca_put "$pv" -a 2 "$n" 7) ;;
    so|lso) sevr=$(ca_put "$pv" "$(text_of "$n")") ;;
    bo) sevr=$(ca_put "$pv" $((n % 2))) ;;
    *) sevr=$(ca_put "$pv" "$n") ;;
    esac
    echo "$(registers_of "$2" "$4" "$5" "$n")|$sevr"
}
# One writer per link, through its outputs in turn, until $work/stop shows; n counts from 1
# and never repeats within a link.
writer() {
    local k=$1 n=0 name rtype code offset type
    start_ca_put "writer$k"
    while [ ! -e "$work/stop" ] && [ $n -lt 29000 ]; do
        while read -r name rtype code offset type; do
            n=$((n + 1))
            write_once "$k" "$name" "$n" "$code" "$offset" >> "$work/writes$k.log"
        done < <(outputs)
    done
}
writer_pids=()
for k in $(seq 0 $((links - 1))); do
    writer $k &
    writer_pids+=($!)
    pids+=($!)
done
start_ca_put faults

# ---------------------------------------------------------------- the faults
# Link by link in turn, one fault each: SIGKILL and a start 1 s later; SIGSTOP for 1.5 s (a
# write then waits beyond its limit); exceptions to every write for 2 s; ENABLE 0 for 2 s.
declare -A faults=([kill]=0 [stop]=0 [exception]=0 [enable]=0)
kinds=(kill stop exception enable)
end=$((SECONDS + seconds))
round=0
while [ $SECONDS -lt $end ]; do
    k=$((round % links))
    kind=${kinds[$(( (round / links) % 4 ))]}
    case $kind in
    kill)
        kill -KILL "${dev_pid[$k]}" 2>/dev/null
        wait "${dev_pid[$k]}" 2>/dev/null
        forget "${dev_pid[$k]}"
        sleep 1
        start_device $k ;;
    stop)
        kill -STOP "${dev_pid[$k]}"
        sleep 1.5
        kill -CONT "${dev_pid[$k]}" ;;
    exception)
        device_command $k "fail hr:100,21 4"
        sleep 2
        device_command $k "fail off" ;;
    enable)
        [ "$(ca_put "L${k}_en" 0)" != none ] || fail "L${k}_en 0: no completion"
        sleep 2
        [ "$(ca_put "L${k}_en" 1)" != none ] || fail "L${k}_en 1: no completion" ;;
    esac
    faults[$kind]=$((faults[$kind] + 1))
    round=$((round + 1))
    sleep 0.5
done
touch "$work/stop"
# Each writer ends within its last put and read, each bounded.
for pid in "${writer_pids[@]}"; do
    wait "$pid" 2>/dev/null
    forget "$pid"
done
for k in $(seq 0 $((links - 1))); do expect "L${k}_st" 1 30; done

# ---------------------------------------------------------------- afterwards
# Every output writes good again, and its device holds it.
n=30000
for k in $(seq 0 $((links - 1))); do
    while read -r name rtype code offset type; do
        n=$((n + 1))
        line=$(write_once "$k" "$name" "$n" "$code" "$offset")
        echo "$line" >> "$work/writes$k.log"
        [ "${line#*|}" = 0 ] || fail "L${k}_$name: the write after the faults completed with SEVR '${line#*|}'"
    done < <(outputs)
done
# The device's write lines, and the writers' "registers|SEVR": lost, doubled, unasked.
summary=$(for k in $(seq 0 $((links - 1))); do
    awk -v k=$k '
        FNR == NR { if ($1 == "write") { key = $2; for (i = 3; i <= NF; i++) key = key " " $i; done[key]++; sent++ } next }
        {
            split($0, part, "|"); key = part[1]; attempts++
            split(key, w, " ")
            if (w[1] == 5) { bits++; if (part[2] == "0") bitsGood++; acked += part[2] == "0"; next }
            asked[key] = 1
            if (part[2] == "0") { acked++; if (!(key in done)) { lost++; print "lost: L" k " " key > "/dev/stderr" } }
        }
        END {
            for (key in done) {
                split(key, w, " ")
                if (w[1] == 5) { bitsDone += done[key]; continue }
                if (done[key] > 1) { doubled++; print "doubled: L" k " " key " x" done[key] > "/dev/stderr" }
                if (!(key in asked)) { doubled++; print "unasked: L" k " " key > "/dev/stderr" }
            }
            if (bitsDone < bitsGood || bitsDone > bits) { lost++; print "coil writes: L" k " " bitsDone " done for " bitsGood " good of " bits > "/dev/stderr" }
            printf "%d %d %d %d %d\n", attempts, sent, acked, lost, doubled
        }' <(cat "$work/dev$k.log") "$work/writes$k.log"
done | awk '{ a += $1; s += $2; k += $3; l += $4; d += $5 } END { print a, s, k, l, d }')
read -r attempts sent acked lost doubled <<<"$summary"
present=0
for k in $(seq 0 $((links - 1))); do
    while read -r name rtype code offset type; do
        table=hr count=1
        case $name in bo) table=co ;; lo|so|aao|lso) count=2 ;; i64) count=4 ;; esac
        want=$(tail -n 100 "$work/writes$k.log" | grep "^$code $offset " | tail -n 1 | sed 's/|.*//' | cut -d' ' -f3-)
        device_command $k "get $table:$offset,$count"
        if wait_for 10 eval 'tail -n 20 "$work/dev$k.log" | grep -qE "(^|: )$table:$offset = $want\$"'; then
            present=$((present + 1))
        else
            fail "L${k}_$name: the device does not hold '$want': $(tail -n 5 "$work/dev$k.log" | grep "^$table:$offset" | tail -n 1)"
        fi
    done < <(outputs)
done
echo "soak.sh: $seconds s on $release $arch; faults: ${faults[kill]} SIGKILL, ${faults[stop]} SIGSTOP," \
     "${faults[exception]} exception windows, ${faults[enable]} ENABLE 0; writes: $attempts put, $sent sent," \
     "$acked acknowledged, $present of $(( $(outputs | wc -l) * links )) outputs present at the end;" \
     "lost ${lost:-?}, doubled ${doubled:-?}"
[ "${lost:-1}" = 0 ] || fail "$lost writes reported good that the device never had"
[ "${doubled:-1}" = 0 ] || fail "$doubled writes that the device had twice or that nobody asked for"
[ "${acked:-0}" -gt $(( links * 20 )) ] 2>/dev/null || fail "only ${acked:-0} writes acknowledged: the soak wrote too little"
for k in $(seq 0 $((links - 1))); do kill -0 "${dev_pid[$k]}" 2>/dev/null || fail "device $k is not running"; done

end_ioc
[ "$(failures)" = 0 ] || { echo "soak.sh: $(failures) checks failed against $base for $arch" >&2; exit 1; }
echo "soak.sh: all checks passed against $base for $arch"
