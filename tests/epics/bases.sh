#!/usr/bin/env bash
# bases.sh: the EPICS bases to test against, one "BASE ARCH" line each, on standard output.
#   EPICS_BASE             installed bases, space-separated; every bin/<arch>/softIoc of
#                          linux-x86_64 and linux-x86 in each is tested
#   ZEPHRUN_EPICS_SOURCES  a folder of base-*.tar.gz archives (and their patches), each built
#                          once into the cache (epics-base.sh) for linux-x86_64, and R3.14
#                          also for the 32-bit linux-x86; the builds run side by side
# A base without softIoc, or an archive that does not build, fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arches="linux-x86_64 linux-x86"
status=0

for base in ${EPICS_BASE:-}; do
    found=0
    for arch in $arches; do
        if [ -x "$base/bin/$arch/softIoc" ]; then
            echo "$base $arch"
            found=1
        fi
    done
    if [ $found = 0 ]; then
        echo "EPICS base $base has no bin/linux-x86_64/softIoc nor bin/linux-x86/softIoc" >&2
        status=1
    fi
done

if [ -n "${ZEPHRUN_EPICS_SOURCES:-}" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    pids=() outs=() built=()
    archives=("$ZEPHRUN_EPICS_SOURCES"/base-*.tar.gz)
    if [ ! -f "${archives[0]}" ]; then
        echo "no base-*.tar.gz in $ZEPHRUN_EPICS_SOURCES" >&2
        exit 1
    fi
    for archive in "${archives[@]}"; do
        targets=linux-x86_64
        case "$(basename "$archive")" in base-R3.14*) targets="linux-x86_64 linux-x86" ;; esac
        for arch in $targets; do
            out=$tmp/${#outs[@]}
            "$here/epics-base.sh" "$archive" "$arch" >"$out" &
            pids+=($!); outs+=("$out"); built+=("$arch")
        done
    done
    for i in "${!pids[@]}"; do
        if wait "${pids[$i]}"; then
            echo "$(tail -n 1 "${outs[$i]}") ${built[$i]}"
        else
            status=1
        fi
    done
fi
exit $status
