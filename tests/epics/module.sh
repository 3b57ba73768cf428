#!/usr/bin/env bash
# module.sh BASE ARCH DIR: builds a copy of the module in DIR/module with its own EPICS
# Makefiles against that base, and checks what it installs. ZEPHRUN_MODULE_FLAGS adds
# compiler and linker flags (a sanitizer, say).
#   - no warning from the module's own sources (built with -Wall -Wextra);
#   - lib/ARCH/libZephrun.so and .a, the public headers, dbd/Zephrun.dbd, the device layer and
#     the example application bin/ARCH/zephrunExample;
#   - the shared library exports exactly the external interface and needs no EPICS library;
#     for linux-x86 it is a 32-bit x86 ELF;
#   - `make runtests` and `make tapfiles` pass (with a loopback of their own, private-net.sh:
#     the database test serves its device on loopback), under ZEPHRUN_MODULE_FLAGS too.
set -euo pipefail
base=$1 arch=$2 dir=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
module=$dir/module

rm -rf "$module"
mkdir -p "$module"
# What the clone holds (and new files not yet committed), without build output.
(cd "$top" && git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T -) |
    tar -xf - -C "$module"
# Database definitions newer than the sources, so that a unit that the build would generate
# from them in place of the module's own shows.
find "$module/ZephrunApp" -name "*.dbd" -exec touch {} +
echo "EPICS_BASE = $base" >"$module/configure/RELEASE.local"
printf 'USR_CXXFLAGS += -Wall -Wextra %s\nUSR_LDFLAGS += %s\n' "${ZEPHRUN_MODULE_FLAGS:-}" \
    "${ZEPHRUN_MODULE_FLAGS:-}" >"$module/configure/CONFIG_SITE.local"

# One line per step on standard output, for a reader who waits (./run demo shows them).
step() { echo "module.sh: $*"; }
log=$dir/make.log
step "building the module with its own Makefiles (make; log: $log)"
if ! (cd "$module" && EPICS_HOST_ARCH=$arch make -j"$(nproc)" >"$log" 2>&1); then
    tail -n 40 "$log" >&2
    echo "module.sh: the module does not build against $base for $arch (log: $log)" >&2
    exit 1
fi
status=0
# The build compiles only the module's sources and the registration units that base generates
# for the example application and the tests (in O.<arch>, named without a directory; 3.14's
# draw -Wignored-qualifiers): any other warning is the sources'.
if grep -E '(warning|error):' "$log" | grep -v -E '^[A-Za-z]+_registerRecordDeviceDriver\.cpp:[0-9]+:[0-9]+: warning:' >&2; then
    echo "module.sh: warnings from the module's sources against $base for $arch" >&2
    status=1
fi
# The module's own tests, the way a site runs them in its tree. 3.14's runtests ignores a
# failed test, so the harness's verdict is read as well; each test leaves its TAP file.
in_netns() {
    "$top/tests/epics/private-net.sh" "$@"
}
# Under a sanitizer, the in-process database's teardown reports what base does there anyway:
# the device data of records that base frees (no device support is told), and a lock order
# within base's own shutdown. Memory errors, undefined behaviour and data races still fail,
# but for the one that the sanitizer cannot follow in base's uninstrumented libCom
# (base-races.supp), which the in-process IOC's threads meet as the stock softIoc's do.
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=detect_deadlocks=0:suppressions=$top/tests/epics/base-races.supp
tests_log=$dir/runtests.log
step "running the module's tests (make runtests, then make tapfiles; log: $tests_log)"
if ! (cd "$module" && in_netns env EPICS_HOST_ARCH=$arch make -s runtests >"$tests_log" 2>&1) ||
   ! grep -q '^All tests successful' "$tests_log"; then
    cat "$tests_log" >&2
    echo "module.sh: make runtests failed against $base for $arch" >&2
    status=1
fi
if ! (cd "$module" && in_netns env EPICS_HOST_ARCH=$arch make -s tapfiles >"$dir/tapfiles.log" 2>&1); then
    cat "$dir/tapfiles.log" >&2
    echo "module.sh: make tapfiles failed against $base for $arch" >&2
    status=1
fi
for test in $(sed -n 's/^\(dev[A-Za-z]*Test\)\.t \.*.*/\1/p' "$tests_log"); do
    tap=$module/ZephrunApp/test/O.$arch/$test.tap
    if [ ! -s "$tap" ] || ! prove --ext .tap --exec cat "$tap" >/dev/null 2>&1; then
        echo "module.sh: make tapfiles left no passing $tap" >&2
        status=1
    fi
done
# What is installed and exported is checked on the libraries as they ship, without extra
# flags: a sanitizer's runtime changes what they need.
[ -z "${ZEPHRUN_MODULE_FLAGS:-}" ] || exit $status
step "checking what it installs and exports"
for file in lib/$arch/libZephrun.so lib/$arch/libZephrun.a include/Zephrun.h include/drvZephrun.h \
            include/SocketWithTimeout.h dbd/Zephrun.dbd \
            lib/$arch/libdevZephrun.so lib/$arch/libdevZephrun.a dbd/devZephrun.dbd \
            bin/$arch/zephrunExample dbd/zephrunExample.dbd iocBoot/iocZephrunDevice/envPaths; do
    [ -f "$module/$file" ] || { echo "module.sh: $file is not installed" >&2; status=1; }
done
lib=$module/lib/$arch/libZephrun.so
if [ -f "$lib" ]; then
    sh "$top/tests/check_interface.sh" "$lib" || status=1
    if [ "$arch" = linux-x86 ]; then
        header=$(readelf -h "$lib")
        if ! grep -q 'Class:.*ELF32' <<<"$header" || ! grep -q 'Machine:.*80386' <<<"$header"; then
            echo "module.sh: $lib is not a 32-bit x86 library" >&2
            status=1
        fi
    fi
fi
# The device layer exports what its dbd names, their pvar_ entries and its registration.
devlib=$module/lib/$arch/libdevZephrun.so
if [ -f "$devlib" ] && [ -f "$module/dbd/devZephrun.dbd" ]; then
    want=$(sed -n -E -e 's/^device\([^,]+, *[^,]+, *([A-Za-z0-9_]+),.*/\1\npvar_dset_\1/p' \
                     -e 's/^driver\(([A-Za-z0-9_]+)\)/\1\npvar_drvet_\1/p' \
                     -e 's/^registrar\(([A-Za-z0-9_]+)\)/pvar_func_\1/p' "$module/dbd/devZephrun.dbd"
           echo devZephrun_registerRecordDeviceDriver)
    have=$(nm -D --defined-only "$devlib" | awk '$2 ~ /^[A-Z]$/ && $2 != "A" {print $3}' | sort)
    if [ "$(sort <<<"$want")" != "$have" ]; then
        echo "module.sh: libdevZephrun exports other than its interface:" >&2
        diff <(sort <<<"$want") <(echo "$have") >&2
        status=1
    fi
fi
exit $status
