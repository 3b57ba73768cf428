#!/usr/bin/env bash
# epics-base.sh ARCHIVE ARCH [NAME]: builds EPICS base from a source archive for one
# architecture, once, into a cache outside the clone, and prints the installed base's
# directory, NAME-ARCH-KEY (NAME: the archive's name without .tar.gz).
# The cache key is the checksum of the archive and of the patches that go with it, and the
# architecture; a finished build is reused, a failed one is rebuilt next time. A build says
# so on standard error in a line before it starts, a line per directory of the tree it has
# built and one when it is done; make's own output goes to the log beside it.
# Patches: every ARCHIVE-NAME*.patch beside the archive, applied with patch -p0 at the top.
set -euo pipefail
archive=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
arch=$2
cache=${ZEPHRUN_EPICS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zephrun/epics}
jobs=$(nproc 2>/dev/null || echo 2)

name=$(basename "$archive"); name=${name%.tar.gz}; name=${name%.tgz}
patches=()
for p in "$(dirname "$archive")/$name"*.patch; do [ -f "$p" ] && patches+=("$p"); done
name=${3:-$name}
key=$( (sha256sum "$archive"; [ ${#patches[@]} = 0 ] || sha256sum "${patches[@]}") |
       awk '{print $1}' | sha256sum | cut -c1-16)
dest=$cache/$name-$arch-$key
mkdir -p "$cache"

# One build at a time per key; a second caller waits and then finds it done.
exec 9>"$dest.lock"
flock 9
if [ -x "$dest/bin/$arch/softIoc" ] && [ -f "$dest/.zephrun-built" ]; then
    echo "$dest"; exit 0
fi
# Built where it is used: the base records its own directory in what it installs.
rm -rf "$dest"
mkdir -p "$dest"
tar -xf "$archive" -C "$dest" --strip-components=1
top=$dest
for p in "${patches[@]}"; do
    (cd "$top" && patch -s -p0 <"$p") || { echo "epics-base: $p does not apply to $name" >&2; exit 1; }
done
if [ "$arch" = linux-x86 ]; then
    # No 32-bit readline is needed: the shell's own line reader.
    echo 'COMMANDLINE_LIBRARY = EPICS' >>"$top/configure/os/CONFIG_SITE.Common.linux-x86"
fi
log=$dest.build.log
echo "epics-base: building $name for $arch, once, into $cache (a few minutes; log: $log)" >&2
started=$SECONDS
# The directories one below the top (src/libCom, modules/database, ...) as make leaves them.
progress() {
    local line dir
    while IFS= read -r line; do
        dir=${line#*directory ?}; dir=${dir%?}
        case $dir in "$top"/*/O.*) ;; "$top"/*) echo "  $name $arch: ${dir#"$top"/} built" >&2 ;; esac
    done
}
if ! (cd "$top" && EPICS_HOST_ARCH=$arch make -j"$jobs" 2>&1) | tee "$log" |
     { grep --line-buffered '^make\[2\]: Leaving directory ' || true; } | progress; then
    tail -n 40 "$log" >&2
    echo "epics-base: $name does not build for $arch (log: $log)" >&2
    exit 1
fi
if [ ! -x "$top/bin/$arch/softIoc" ]; then
    echo "epics-base: $name built for $arch without bin/$arch/softIoc" >&2
    exit 1
fi
touch "$dest/.zephrun-built"
echo "epics-base: $name for $arch built in $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s" >&2
echo "$dest"
