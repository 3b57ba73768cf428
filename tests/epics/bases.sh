#!/usr/bin/env bash
# bases.sh [--debian]: the EPICS bases to test against, one "BASE ARCH" line each, oldest
# release first, on standard output.
#   EPICS_BASE             installed bases, space-separated; every bin/<arch>/softIoc of
#                          linux-x86_64 and linux-x86 in each is tested
#   ZEPHRUN_EPICS_SOURCES  a folder of base-*.tar.gz archives (and their patches), each built
#                          once into the cache (epics-base.sh) for linux-x86_64, and R3.14
#                          also for the 32-bit linux-x86; the builds run side by side
#   --debian               also the base from Debian's source package (debian-base.sh) for
#                          linux-x86_64, beside those builds, where it can be had; where it
#                          cannot, its one line says why and nothing fails for it
# A base without softIoc, or an archive that does not build, fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arches="linux-x86_64 linux-x86"
status=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
found=$tmp/found

for base in ${EPICS_BASE:-}; do
    any=0
    for arch in $arches; do
        if [ -x "$base/bin/$arch/softIoc" ]; then
            echo "$base $arch" >>"$found"
            any=1
        fi
    done
    if [ $any = 0 ]; then
        echo "EPICS base $base has no bin/linux-x86_64/softIoc nor bin/linux-x86/softIoc" >&2
        status=1
    fi
done

# The builds side by side: one job each, its output in $tmp/N, its architecture in built[N].
pids=() built=() required=()
build_job() {
    local arch=$1; shift
    "$@" >"$tmp/${#pids[@]}" &
    pids+=($!); built+=("$arch")
}
if [ -n "${ZEPHRUN_EPICS_SOURCES:-}" ]; then
    archives=("$ZEPHRUN_EPICS_SOURCES"/base-*.tar.gz)
    if [ ! -f "${archives[0]}" ]; then
        echo "no base-*.tar.gz in $ZEPHRUN_EPICS_SOURCES" >&2
        exit 1
    fi
    for archive in "${archives[@]}"; do
        targets=linux-x86_64
        case "$(basename "$archive")" in base-R3.14*) targets="linux-x86_64 linux-x86" ;; esac
        for arch in $targets; do
            required+=(1)
            build_job "$arch" "$here/epics-base.sh" "$archive" "$arch"
        done
    done
fi
if [ "${1:-}" = --debian ]; then
    required+=(0)
    build_job linux-x86_64 "$here/debian-base.sh" linux-x86_64
fi
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "$(tail -n 1 "$tmp/$i") ${built[$i]}" >>"$found"
    elif [ "${required[$i]}" = 1 ]; then
        status=1
    fi
done

# Oldest first, by the release each base records of itself.
release() {
    sed -n -E 's/^EPICS_(VERSION|REVISION|MODIFICATION|PATCH_LEVEL) *= *([0-9]+).*/\2/p' \
        "$1/configure/CONFIG_BASE_VERSION" 2>/dev/null | paste -sd.
}
if [ -f "$found" ]; then
    while read -r base arch; do
        printf '%s\t%s %s\n' "$(release "$base")" "$base" "$arch"
    done <"$found" | sort -s -t "$(printf '\t')" -k1,1V | cut -f2-
fi
exit $status
