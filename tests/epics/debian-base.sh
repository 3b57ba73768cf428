#!/usr/bin/env bash
# debian-base.sh [ARCH]: EPICS base from Debian's source package epics-base of the suite this
# machine runs, built once (epics-base.sh) for ARCH (linux-x86_64) into the cache beside the
# bases built from archives; prints the installed base's directory.
#
# The source package is fetched once with apt-get into the cache, as any user: a private
# list holding one deb-src entry (the machine's own mirror, suite and keyring, from its apt
# sources, else from /etc/os-release) and private state, lists and cache folders, so that the
# machine's own apt sources and state are never touched and no root is needed. apt checks the
# signed Release, the Sources index and the files' checksums as for any download; the files
# are checked against the .dsc again before every use. The upstream tree is built unchanged:
# no Debian patch is applied.
#
# Where the base cannot be had (no apt-get, the registry cannot be reached, the download is
# refused, the build fails) it says which and why in one line on standard error and exits 1.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=${1:-linux-x86_64}
cache=${ZEPHRUN_EPICS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zephrun/epics}
package=epics-base

no_base() {
    echo "EPICS base from Debian's source package $package: not used, $*; EPICS_BASE or ZEPHRUN_EPICS_SOURCES gives a base instead" >&2
    exit 1
}

command -v apt-get >/dev/null || no_base "this machine has no apt-get"
[ "$(uname -m)" = x86_64 ] || no_base "it is built for x86-64 machines only (this is $(uname -m))"
codename=$( (. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") )

# The deb-src entry, as a deb822 paragraph: the first deb entry of the machine's sources for
# its codename, else its first deb entry for a suite that is not an update or security suite
# (sid, unstable), else Debian's own mirror for the codename. Only the mirror, the suite and
# the keyring are taken over: main holds the package, and options such as trusted=yes are
# left out, so the signature is always checked.
source_entry() {
    local list parts files=()
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    [ -f "$list" ] && files+=("$list")
    for f in "$parts"*.list "$parts"*.sources; do [ -f "$f" ] && files+=("$f"); done
    [ ${#files[@]} = 0 ] || awk -v codename="$codename" '
        function entry(uri, suite, key) {
            if (suite == codename && exact == "") exact = out(uri, suite, key)
            else if (suite !~ /[-\/]/ && other == "") other = out(uri, suite, key)
        }
        function out(uri, suite, key) {
            return "Types: deb-src\nURIs: " uri "\nSuites: " suite "\nComponents: main\n" (key == "" ? "" : "Signed-By: " key "\n")
        }
        function paragraph(   n, i, s) {
            if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
                n = split(suites, s, " "); split(uris, u, " ")
                for (i = 1; i <= n; i++) entry(u[1], s[i], key)
            }
            types = uris = suites = key = enabled = ""; field = ""
        }
        FNR == 1 { paragraph(); deb822 = FILENAME ~ /\.sources$/ }
        /^[ \t]*#/ { next }
        deb822 && /^[ \t]*$/ { paragraph(); next }
        deb822 && /^[ \t]/ { if (field == "signed-by") key = key "\n" $0; next }
        deb822 {
            field = tolower($0); sub(/:.*/, "", field)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value)
            if (field == "types") types = value
            else if (field == "uris") uris = value
            else if (field == "suites") suites = value
            else if (field == "signed-by") key = value
            else if (field == "enabled") enabled = value
            next
        }
        $1 == "deb" {
            line = $0; sub(/^deb[ \t]+/, "", line); k = ""
            if (line ~ /^\[/) {
                opts = line; sub(/\].*/, "", opts); sub(/^\[/, "", opts); sub(/^[^]]*\][ \t]*/, "", line)
                if (match(opts, /signed-by=[^ \t]+/)) k = substr(opts, RSTART + 10, RLENGTH - 10)
            }
            split(line, w, /[ \t]+/)
            entry(w[1], w[2], k)
        }
        END { paragraph(); printf "%s", exact != "" ? exact : other }
    ' "${files[@]}"
}

entry=$(source_entry)
if [ -z "$entry" ]; then
    [ -n "$codename" ] || no_base "the Debian suite this machine runs is neither in its apt sources nor in /etc/os-release"
    key=/usr/share/keyrings/debian-archive-keyring.gpg
    entry="Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename
Components: main
$( [ -f $key ] && echo "Signed-By: $key")"
fi
suite=$(sed -n 's/^Suites: //p' <<<"$entry")

src=$cache/debian-$suite-source
mkdir -p "$cache" || no_base "the cache $cache cannot be made"
exec 9>"$src.lock"
flock 9

# The .dsc's SHA-256 list holds every file of the package, the .orig tarball among them.
verified() {
    local dsc
    dsc=$(ls "$src"/"${package}"_*.dsc 2>/dev/null | head -n 1)
    [ -n "$dsc" ] &&
    (cd "$src" && sed -n '/^Checksums-Sha256:/,/^[^ ]/{s/^ \([0-9a-f]\{64\}\) [0-9]* \(.*\)/\1  \2/p}' "$dsc" |
        sha256sum --check --status --strict) 2>/dev/null
}

# A configuration for apt-get (APT_CONFIG=STATE/apt.conf) with its state, lists, cache and
# sources in the private folder STATE, the machine's apt configuration otherwise (proxies,
# say), and none of the hooks that an update runs (those would act on the machine's state).
private_apt() {
    local state=$1
    rm -rf "$state" && mkdir -p "$state/sources" "$state/conf" "$state/lists/partial" "$state/cache/archives/partial"
    local f conf parts
    eval "$(apt-config shell conf Dir::Etc::main/f parts Dir::Etc::parts/d)"
    for f in "$parts"*; do
        case $(basename "$f") in *[!A-Za-z0-9_.-]*) ;; *) [ -f "$f" ] && ln -s "$f" "$state/conf/$(basename "$f")" ;; esac
    done
    [ -f "$conf" ] && ln -s "$conf" "$state/conf/zz-machine.conf"
    cat >"$state/conf/zzz-private.conf" <<EOF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$state/sources";
Dir::State "$state";
Dir::State::Lists "$state/lists";
Dir::State::status "/dev/null";
Dir::Cache "$state/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Log "$state/log";
EOF
    printf 'Dir::Etc::Parts "%s/conf";\nDir::Etc::Main "/dev/null";\n' "$state" >"$state/apt.conf"
    printf '%s\n' "$entry" >"$state/sources/debian-source.sources"
}

# Why apt failed, in one line: its first warning of a failed fetch (which carries the
# reason), else its first error, else its first "Err:" with the reason under it.
first_complaint() {
    { grep -m 1 '^W: Failed to fetch' "$1"; grep -m 1 '^E:' "$1"; grep -m 1 -A 1 '^Err:' "$1" | paste -sd ' '; } |
        head -n 1 | sed -E 's/^Err:[0-9]+ //; s/[[:space:]]+/ /g'
}

# Every apt-get run is bounded, whatever the network does.
bound=300
fetch() {
    local state=$src.apt log=$src.apt.log status
    rm -rf "$src.new" && mkdir -p "$src.new" || no_base "$src.new cannot be made"
    private_apt "$state" || no_base "its apt configuration cannot be written into $state"
    export APT_CONFIG=$state/apt.conf
    timeout -k 10 $bound apt-get -q update >"$log" 2>&1
    status=$?
    # A failed fetch of the Release file leaves apt-get update successful, with "Err:" lines.
    if [ $status = 124 ] || grep -q -E '^(Err:|W: Failed to fetch)' "$log"; then
        if grep -q -E 'Temporary failure resolving|Could not resolve|Could not connect|Connection (timed out|failed|refused)|Unable to connect|No route|Network is unreachable|timed out' "$log" ||
           [ $status = 124 ]; then
            no_base "the registry cannot be reached: $( [ $status = 124 ] && echo "no answer within $bound s" || first_complaint "$log") (log: $log)"
        fi
        no_base "the download is refused: $(first_complaint "$log") (log: $log)"
    fi
    if [ $status != 0 ]; then
        no_base "the download is refused: $(first_complaint "$log") (log: $log)"
    fi
    (cd "$src.new" && timeout -k 10 $bound apt-get -q source --download-only "$package") >>"$log" 2>&1
    status=$?
    if [ $status != 0 ]; then
        if [ $status = 124 ]; then
            no_base "the registry cannot be reached: the download took over $bound s (log: $log)"
        fi
        no_base "the download is refused: $(first_complaint "$log") (log: $log)"
    fi
    unset APT_CONFIG
    rm -rf "$state" "$src" && mv "$src.new" "$src"
    verified || no_base "the download is refused: its files do not match the checksums of its .dsc ($src)"
}

verified || fetch
dsc=$(ls "$src"/"${package}"_*.dsc | head -n 1)
orig=$(ls "$src"/"${package}"_*.orig.tar.[gx]z 2>/dev/null | head -n 1)
# The upstream release: the Debian version without epoch and revision.
release=$(sed -n 's/^Version: \([0-9]*:\)\{0,1\}\(.*\)-[^-]*$/\2/p' "$dsc")
[ -n "$release" ] && [ -f "$orig" ] || no_base "the package in $src has no upstream version or .orig tarball"

# The build's progress passes through; the rest of what epics-base.sh says on failure is
# boiled down to the first error in one line.
out=$(mktemp) rest=$(mktemp)
trap 'rm -f "$out" "$rest"' EXIT
progress_only() {
    local line
    while IFS= read -r line; do
        case $line in
            "epics-base: building "* | "  "* | "epics-base: "*" built in "*) echo "$line" >&2 ;;
            *) echo "$line" >>"$rest" ;;
        esac
    done
}
if ! "$here/epics-base.sh" "$orig" "$arch" "base-R$release-debian" 2>&1 >"$out" | progress_only; then
    why=$(grep -m 1 -E '(error|Error|ERROR)' "$rest" || tail -n 1 "$rest")
    log=$(sed -n 's/.*(log: \(.*\))$/\1/p' "$rest" | tail -n 1)
    no_base "the build fails: $(sed -E 's/[[:space:]]+/ /g' <<<"$why")${log:+ (log: $log)}"
fi
tail -n 1 "$out"
