# Sourced by every script here that checks the module in a real IOC (devices.sh, planned.sh,
# answers.sh, exit.sh, soak.sh through checks.sh; commission.sh, shell.sh, app.sh, docs.sh), right after
# set -u, with the script's own arguments, of which BASE ARCH MODULE come first; the script sets
# arguments to the words of its usage first. It checks their number, runs the script again with
# a loopback of its own (private-net.sh), sets base and module (absolute) and arch, puts the
# base's tools on PATH, keeps Channel Access on loopback, makes work (a fresh folder named
# after the script) and pids (the processes to stop at exit, empty), and sources
# ioc-console.sh. Every check that fails calls fail; finish ends the script with the verdict.
if [ $# -ne $(echo $arguments | wc -w) ]; then
    echo "usage: $0 $arguments" >&2
    exit 2
fi
if [ -z "${ZEPHRUN_PRIVATE_NET:-}" ]; then
    exec "$(dirname "$0")/private-net.sh" "$0" "$@"
fi
base=$(cd "$1" && pwd) arch=$2 module=$(cd "$3" && pwd)

export PATH="$base/bin/$arch:$PATH"
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1
work=$(mktemp -d "/tmp/zephrun-$(basename "$0" .sh).XXXXXX")
. "$(dirname "$0")/ioc-console.sh"
pids=()

# abs FILE: the file's absolute name.
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# Whether a process of ours is still there: a child of this shell. A number of one that ended
# may be another's by now (the numbers wrap soon on a busy machine), such as an IOC of a run
# side by side: that one is neither waited for nor signalled.
alive() {
    local pid
    for pid in "$@"; do
        [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2)" = $$ ] && return 0
    done
    return 1
}

cleanup() {
    local pid n
    for pid in "${pids[@]}"; do
        alive "$pid" || continue
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    for n in $(seq 50); do alive "${pids[@]}" && sleep 0.1; done
    for pid in "${pids[@]}"; do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$(failures)" = 0 ]; then rm -rf "$work"; else echo "logs kept in $work"; fi
}
trap cleanup EXIT

# Failures are counted in a file, so that those inside command substitutions count too: one
# line for each check, whatever lines its message has.
fail() {
    echo "FAIL: $*" >&2
    printf '%s\n' "$*" | tr '\n' ' ' >> "$work/failures"
    echo >> "$work/failures"
}
# A work folder that went away (removed from outside) lost them: that is one failure at least.
failures() {
    if [ ! -d "$work" ]; then echo 1
    elif [ -f "$work/failures" ]; then wc -l < "$work/failures"
    else echo 0
    fi
}

# finish [LINE]: LINE and status 0 when every check passed, else how many failed and status 1.
finish() {
    if [ "$(failures)" = 0 ]; then
        [ -z "${1:-}" ] || echo "$1"
        exit 0
    fi
    echo "$(basename "$0" .sh): $(failures) checks failed"
    exit 1
}
