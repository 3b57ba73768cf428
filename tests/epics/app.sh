#!/usr/bin/env bash
# app.sh BASE ARCH MODULE SIM DIR: builds the IOC application in tests/epics/app against the
# base and the module's installed tree, once linked with the module's shared libraries and
# once with its static ones, and boots each on its start-up script against zephrun-sim in a
# private network namespace: the driver's report, a whole self-test and the device layer's
# report of the link that the script configures. The application is the one that docs/integration.md
# ("An application of your own") describes, outside the module's tree: the module's example
# application under a name of its own.
set -uo pipefail
arguments="BASE ARCH MODULE SIM DIR"
. "$(dirname "$0")/preamble.sh"
sim=$(abs "$4") dir=$5
here=$(cd "$(dirname "$0")" && pwd)

expected_out='Driver: drvZephrun

Zephrun Driver Version 1.1.0

ZPR_Test 127.0.0.1
Watchdog timeout is 1000ms!

Disable Watchdog...

Watchdog timeout is now 0ms!

Reset watchdog to original timeout of 1000ms'

for link in shared static; do
    app=$dir/app-$link
    rm -rf "$app" && mkdir -p "$app" && cp -r "$here/app/." "$app/"
    # Its application directory is the module's example application's, renamed, as a user
    # takes it into an application of their own.
    (cd "$module/zephrunExampleApp" && find . -type f -not -path '*/O.*') | while read -r file; do
        mkdir -p "$(dirname "$app/myIocApp/$file")"
        sed 's/zephrunExample/myIoc/g' "$module/zephrunExampleApp/$file" \
            >"$app/myIocApp/${file//zephrunExample/myIoc}"
    done
    printf 'EPICS_BASE = %s\nZEPHRUN = %s\n' "$base" "$module" >"$app/configure/RELEASE.local"
    if [ $link = static ]; then
        printf 'STATIC_BUILD = YES\nSHARED_LIBRARIES = NO\n' >"$app/configure/CONFIG_SITE.local"
    fi
    if ! (cd "$app" && EPICS_HOST_ARCH=$arch make -j"$(nproc)" >make.log 2>&1); then
        tail -n 30 "$app/make.log"
        fail "app.sh: the $link application does not build against $base for $arch"
        continue
    fi
    program=$app/bin/$arch/myIoc
    needs=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if [ $link = shared ] && ! grep -qx libZephrun.so <<<"$needs"; then
        fail "app.sh: the shared application does not need libZephrun.so"
    fi
    if [ $link = static ] && grep -q -E '^lib(Zephrun|Com|dbCore)\.so' <<<"$needs"; then
        fail "app.sh: the static application needs $(tr '\n' ' ' <<<"$needs")"
    fi
    "$sim" >"$app/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do grep -q serving "$app/sim.log" && break; sleep 0.1; done
    (cd "$app/bin/$arch" &&
     LD_LIBRARY_PATH=$module/lib/$arch timeout 120 "$program" "$app/st.cmd" </dev/null \
        >"$app/ioc.out" 2>"$app/ioc.err")
    status=$?
    kill -TERM $sim_pid; wait $sim_pid 2>/dev/null
    report=$(sed -n '/^dbior drvZephrun 1$/,/^Reset watchdog/p' "$app/ioc.out" | tail -n +2)
    # The device layer linked in and registered: its commands configured a link it reports.
    if [ $status != 0 ] || [ "$report" != "$expected_out" ] ||
       ! grep -q '^sim 127.0.0.1:502 ' "$app/ioc.out"; then
        cat "$app/ioc.out" "$app/ioc.err"
        fail "app.sh: the $link application ($arch, $(basename "$base")) did not run the self-test (above)"
    fi
done
finish
