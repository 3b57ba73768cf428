#!/usr/bin/env bash
# libZephrun's RTU and ASCII links against servers it did not write: pymodbus's RTU and ASCII
# serial servers and its RTU-over-TCP server, and the simulator (libmodbus) on a serial device,
# each line a socat pseudo-terminal pair. One fixed sequence of operations
# (zephrun-line-client) must give the same lines from each.
# The README's serial example program runs against the simulator last.
#   serial_peers.sh CLIENT SIM EXAMPLE
set -u
client=$1 sim=$2 example=$3
python=/usr/bin/python3
peer="$(dirname "$0")/serial-peer.py"
work=$(mktemp -d /tmp/zephrun-peers-XXXXXX)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null; done
    for pid in $pids; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
status=0

expected="F3 5 3: 1005 1006 1007
F4 17 2: 2017 2018
F2 1 12: 24 09
F16 40 3: ok
F6 44 4660: ok
F3 40 5: 4660 43981 255 1043 4660
F15 30 10: ok
F5 41 on: ok
F1 30 12: A5 0A
F23 40 2 / 41 2: 4660 258
F3 40 3: 4660 258 772
ZPR_Read_Response: Remote err code 2: EXCPT PDU: Wrong Addr
ZPR_Function3: Read Socket Error!
F3 5000 1: error 0x0902 EXCPT PDU: Wrong Addr
ZPR_Function3: Read Socket Error!
F3 5 1 unit+1: error 0x2300 ZPRC: No Response
F3 6 1: 1006
link 1, frame errors 0, unanswered 1"

# Waits up to 20 s for a line in a log.
await() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "no '$2' in $1:"; cat "$1"; return 1; }
        sleep 0.1
    done
}

# Waits up to 20 s until process $1 has the device $2 open.
await_open() {
    target=$(readlink -f "$2") i=0
    until ls -l /proc/"$1"/fd 2>/dev/null | grep -q -- "-> $target\$"; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "process $1 never opened $2"; return 1; }
        sleep 0.1
    done
}

# A pseudo-terminal pair: $work/NAME.dev (the server's end) and $work/NAME.tty (the client's).
pair() {
    socat -d -d "pty,raw,echo=0,link=$work/$1.dev" "pty,raw,echo=0,link=$work/$1.tty" \
        >"$work/$1.socat" 2>&1 &
    pids="$pids $!"
    await "$work/$1.socat" "starting data transfer loop"
}

check() {
    name=$1; shift
    got=$("$client" "$@" 2>&1)
    if [ "$got" = "$expected" ]; then
        echo "ok: $name"
    else
        echo "FAILED: $name"
        printf '%s\n' "$expected" >"$work/expected"
        printf '%s\n' "$got" >"$work/got"
        diff -u "$work/expected" "$work/got"
        status=1
    fi
}

# pymodbus: RTU and ASCII on serial lines, RTU over TCP
pair rtu
"$python" "$peer" rtu "$work/rtu.dev" 19200 7 >"$work/rtu.log" 2>&1 &
pids="$pids $!"
await_open $! "$work/rtu.dev" || status=1
check "pymodbus RTU server on a serial line" serial "$work/rtu.tty" 19200:8N1 7

pair ascii
"$python" "$peer" ascii "$work/ascii.dev" 9600 12 >"$work/ascii.log" 2>&1 &
pids="$pids $!"
await_open $! "$work/ascii.dev" || status=1
check "pymodbus ASCII server on a serial line" serial "$work/ascii.tty" 9600:8N1:ascii 12

# A port the system has just handed out and taken back, so that parallel suites do not meet.
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$python" "$peer" rtutcp "$port" 3 >"$work/tcp.log" 2>&1 &
pids="$pids $!"
i=0
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "pymodbus never listened on $port:"; cat "$work/tcp.log"; status=1; break; }
    sleep 0.1
done
check "pymodbus RTU over TCP server" rtutcp 127.0.0.1 "$port" 3

# the simulator: libmodbus's RTU server on a serial device
pair sim
holding=$(seq 1000 1099 | paste -sd,) inputs=$(seq 2000 2099 | paste -sd,)
"$sim" --serial "$work/sim.dev" --settings 115200:8N1 --unit 21 \
    --set "hr:0=$holding" --set "ir:0=$inputs" >"$work/sim.log" 2>&1 &
pids="$pids $!"
await "$work/sim.log" "zephrun-sim: serving RTU" || status=1
check "zephrun-sim RTU server on a serial line" serial "$work/sim.tty" 115200:8N1 21
got=$("$example" "$work/sim.tty" 115200:8N1 21 2>&1)
if [ "$got" = "1000 + 1001 = 2001" ]; then
    echo "ok: the serial example"
else
    echo "FAILED: the serial example: $got"
    status=1
fi

exit $status
