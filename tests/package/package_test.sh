#!/usr/bin/env bash
# The Debian package, built from what the normal build has already compiled and
# checked the way users and archives would: lintian, the AppStream, desktop and
# systemd validators, the man pages, and (as root) a real dpkg -i, a run of the
# installed daemon and dpkg --purge.
#
#   package_test.sh STEP SOURCE_DIR BUILD_DIR WORK_DIR
#
# STEP: build (packages BUILD_DIR into WORK_DIR; the other steps need it), lintian,
# files, options, install. Exit 77 is a skip; its reason is the last line printed.
set -euo pipefail

step=$1
src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
mkdir -p "$4"
work=$(cd "$4" && pwd)
pkg=brindlemarch
root=$work/root        # the .deb unpacked
skip_file=$work/skip-reason

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
    done
}
project_version() {
    sed -n 's/^project(brindlemarch VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt"
}
deb_file() {
    echo "$work/${pkg}_$(project_version)_$(dpkg --print-architecture).deb"
}
# The steps after build skip with build's reason when it skipped.
need_package() {
    [[ -f $skip_file ]] && skip "$(cat "$skip_file")"
    [[ -f $(deb_file) ]] || fail "no package in $work: the Package.Build step failed"
}

# systemd-analyze --user needs a runtime folder, which a CI job may lack.
verify_user_unit() {  # verify_user_unit UNIT [OPTION...]
    local runtime status=0
    runtime=$(mktemp -d)
    XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "${@:2}" "$1" || status=$?
    rm -rf "$runtime"
    [[ $status -eq 0 ]] || fail "systemd-analyze verify failed on $1"
}

# Long options (--name) that a text names, one per line, sorted.
long_options() {
    grep -oE -- '(^|[^-[:alnum:]])--[a-z][a-z0-9-]*' | sed 's/^[^-]*//' | sort -u
}
# The OPTIONS section of a man page, rendered as text.
man_options_section() {
    MANWIDTH=100 MAN_KEEP_FORMATTING= man -l "$1" 2>/dev/null | col -b |
        awk '/^[A-Z]/ { on = ($0 == "OPTIONS") } on'
}

step_build() {
    rm -rf "$work"
    mkdir -p "$work/src"
    if ! command -v dh >/dev/null || ! command -v dpkg-deb >/dev/null; then
        echo "debhelper or dpkg-dev is not installed (scripts/install-deps installs them)" >"$skip_file"
        skip "$(cat "$skip_file")"
    fi
    # Lintian's hardening checks would fail for reasons of the build's configuration,
    # not of the package: say so once instead.
    if ! grep -q '^CMAKE_CXX_FLAGS:.*-D_FORTIFY_SOURCE' "$build/CMakeCache.txt"; then
        echo "$build was configured without dpkg-buildflags' hardening flags (configure it with make configure)" >"$skip_file"
        skip "$(cat "$skip_file")"
    fi
    # dh works on a copy of the packaging, so the source tree stays untouched.
    cp -r "$src/debian" "$src/CMakeLists.txt" "$src/README.md" "$work/src/"
    (cd "$work/src" && BM_PREBUILT="$build" debian/rules binary) >"$work/dh.log" 2>&1 ||
        { cat "$work/dh.log"; fail "packaging the build failed"; }
    dpkg-deb -x "$(deb_file)" "$root"
    dpkg-deb --info "$(deb_file)"
    dpkg-deb --contents "$(deb_file)"
}

step_lintian() {
    need_package
    need lintian
    # Every override in debian/brindlemarch.lintian-overrides carries its reason.
    lintian --fail-on error,warning --display-info "$work"/*.deb
    # Lintian's fortify tag is only informational: check each hardening feature of
    # each program directly (PIE, stack protector, FORTIFY_SOURCE, RELRO, BIND_NOW;
    # Debian 12's dpkg-buildflags adds no control-flow protection).
    need hardening-check
    hardening-check --nocfprotection "$root"/usr/bin/*
}

step_files() {
    need_package
    need appstreamcli desktop-file-validate systemd-analyze man groff
    local share=$root/usr/share
    appstreamcli validate --no-net "$share"/metainfo/*.metainfo.xml
    desktop-file-validate "$share/applications/brindlemarch.desktop"
    # The unit names /usr/bin/brindlemarchd and its man page, which exist only once
    # installed: verify a copy that names the unpacked program, without looking the
    # page up (the installation step verifies the original).
    local unit_dir
    unit_dir=$(mktemp -d)
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" \
        "$root/usr/lib/systemd/user/brindlemarchd.service" >"$unit_dir/brindlemarchd.service"
    verify_user_unit "$unit_dir/brindlemarchd.service" --man=no
    rm -rf "$unit_dir"
    # The unit's hardening is there (the unit says why it goes no further), and it
    # waits for no system target, which a user manager does not have.
    local unit=$root/usr/lib/systemd/user/brindlemarchd.service setting
    for setting in NoNewPrivileges=yes UMask=0077 LockPersonality=yes \
        'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK'; do
        grep -qx "$setting" "$unit" || fail "the user unit lacks $setting"
    done
    if grep -q 'network-online\.target' "$unit"; then
        fail "the user unit names network-online.target, which a user manager does not have"
    fi

    local page warnings
    for page in "$share"/man/man1/*.1.gz; do
        warnings=$(zcat "$page" | groff -ww -z -man -Tutf8 2>&1) || fail "groff failed on $page"
        [[ -z $warnings ]] || fail "groff warns on $(basename "$page"): $warnings"
        warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man warns on $(basename "$page"): $warnings"
    done
    [[ $(ls "$share"/man/man1/*.1.gz | wc -l) -eq 4 ]] || fail "expected four man pages"

    # The newest entries of the changelog and the AppStream releases are the CMake
    # project version, as is the package's.
    local version
    version=$(project_version)
    [[ $(dpkg-deb -f "$(deb_file)" Version) == "$version" ]] || fail "package version is not $version"
    grep -qE "<release version=\"$version\"" "$share"/metainfo/*.metainfo.xml ||
        fail "the metainfo's newest release is not $version"
    [[ $(grep -m1 -oE '<release version="[^"]+"' "$share"/metainfo/*.metainfo.xml) == "<release version=\"$version\"" ]] ||
        fail "the metainfo's first release entry is not $version"

    # Both firewall descriptions open exactly the controller ports.
    local want=$'30001/tcp\n30001/udp\n30002/udp\n30004/tcp'
    local firewalld
    firewalld=$(grep -oE '<port protocol="[a-z]+" port="[0-9]+"' "$root/usr/lib/firewalld/services/brindlemarch.xml" |
        sed -E 's/.*protocol="([a-z]+)" port="([0-9]+)"/\2\/\1/' | sort)
    [[ $firewalld == "$want" ]] || fail "firewalld ports: $firewalld"
    grep -qx 'ports=30001|30002/udp|30004/tcp' "$root/etc/ufw/applications.d/brindlemarch" ||
        fail "the ufw profile's ports differ"

    # Nothing runs at installation but what a rule needs: no maintainer scripts today.
    local scripts
    scripts=$(dpkg-deb --ctrl-tarfile "$(deb_file)" | tar -t | grep -E 'inst$|rm$' || true)
    [[ -z $scripts ]] || fail "maintainer scripts: $scripts"
    echo "all files valid"
}

# Each program's --help and its man page name the same long options.
step_options() {
    need_package
    need man col
    local bin=$root/usr/bin status=0 program help man
    for program in brindlemarchd brindlemarch bm-controller bm-json; do
        help=$("$bin/$program" --help)
        [[ $program == bm-controller ]] && help+=$'\n'$("$bin/$program" discover --help)
        help=$(long_options <<<"$help")
        man=$(man_options_section "$root/usr/share/man/man1/$program.1.gz" | long_options)
        if [[ $help != "$man" ]]; then
            echo "$program: --help and $program.1 name different options:"
            diff <(echo "$help") <(echo "$man") | sed -n 's/^</  only in --help:/p; s/^>/  only in the man page:/p'
            status=1
        else
            echo "$program: $(echo $help)"
        fi
    done
    return $status
}

# Paths that the package installs into or its installation could touch.
snapshot() {
    find /usr/bin /usr/share/man/man1 /usr/share/applications /usr/share/icons/hicolor \
        /usr/share/metainfo /usr/share/bash-completion/completions /usr/share/doc \
        /usr/lib/systemd/user /usr/lib/firewalld /usr/lib/udev /etc/ufw /var/lib/dpkg/info \
        -not -name 'icon-theme.cache' 2>/dev/null | sort || true  # some may not exist
}

step_install() {
    need_package
    [[ $(id -u) -eq 0 ]] || skip "not root: dpkg -i needs root (the unpacked package's files were checked)"
    dpkg-query -W -f '${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' &&
        skip "$pkg is installed on this system; the test will not replace it"
    need ufw bash
    # One package test at a time on this machine: dpkg has one database.
    exec 9>/run/lock/brindlemarch-package-test.lock
    flock 9

    # Globals: the exit trap reads them.
    tmp=$(mktemp -d)
    daemon=""
    cleanup() {
        [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
        dpkg-query -W "$pkg" >/dev/null 2>&1 && dpkg --purge "$pkg" >/dev/null 2>&1
        rm -rf "$tmp"
    }
    trap cleanup EXIT

    snapshot >"$tmp/before"
    dpkg -i "$(deb_file)"

    local version
    version=$(/usr/bin/brindlemarchd --version)
    [[ $version == "brindlemarchd $(project_version)" ]] || fail "--version printed: $version"

    # The installed daemon answers a discovery request on loopback.
    /usr/bin/brindlemarchd --injector none --data-dir "$tmp/data" --no-advertise --web-port 0 \
        2>"$tmp/daemon.log" &
    daemon=$!
    local i
    for ((i = 0; i < 300; i++)); do
        grep -q '^ready' "$tmp/daemon.log" && break
        kill -0 "$daemon" 2>/dev/null || { cat "$tmp/daemon.log"; fail "the daemon exited"; }
        sleep 0.1
    done
    grep -q '^ready' "$tmp/daemon.log" || { cat "$tmp/daemon.log"; fail "the daemon never got ready"; }
    local reply
    reply=$(/usr/bin/bm-controller discover --host 127.0.0.1 --timeout 5)
    [[ $reply == CLIENT* ]] || { cat "$tmp/daemon.log"; fail "discovery reply: '$reply'"; }
    echo "discovery: $reply"
    kill "$daemon"
    wait "$daemon" || fail "the daemon did not stop cleanly on SIGTERM"
    daemon=""

    local ports
    ports=$(ufw app info Brindlemarch | sed -n '/^Ports:/,$p' | tail -n +2 | tr -d ' ' | sort)
    [[ $ports == $'30001\n30002/udp\n30004/tcp' ]] || fail "ufw lists: $ports"

    # Completion as an interactive bash does it: loaded by the command's name.
    complete_words() {  # complete_words WORD... (the last one is completed)
        bash -c '
            source /usr/share/bash-completion/bash_completion
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            __load_completion "$1" || exit 1
            func=$(complete -p "$1" | sed -E "s/.*-F ([^ ]+).*/\1/")
            "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            echo "${COMPREPLY[*]}"' _ "$@"
    }
    local got
    got=$(complete_words brindlemarchd --inj)
    [[ $got == --injector ]] || fail "brindlemarchd --inj completes to '$got'"
    got=$(complete_words brindlemarchd --injector w)
    [[ $got == wayland ]] || fail "brindlemarchd --injector w completes to '$got'"
    got=$(complete_words bm-controller --pro)
    [[ $got == --proto ]] || fail "bm-controller --pro completes to '$got'"
    got=$(complete_words bm-controller discover --ti)
    [[ $got == --timeout ]] || fail "bm-controller discover --ti completes to '$got'"

    verify_user_unit /usr/lib/systemd/user/brindlemarchd.service

    dpkg -L "$pkg" >"$tmp/files"
    dpkg --purge "$pkg"
    snapshot >"$tmp/after"
    if ! diff -u "$tmp/before" "$tmp/after"; then
        fail "the file lists before installation and after purge differ"
    fi
    local path
    while read -r path; do
        [[ -d $path ]] && continue  # shared folders such as /usr/bin
        [[ -e $path || -L $path ]] && fail "$path survived dpkg --purge"
    done <"$tmp/files"
    echo "installed, ran and purged without a trace"
}

case $step in
    build) step_build ;;
    lintian) step_lintian ;;
    files) step_files ;;
    options) step_options ;;
    install) step_install ;;
    *) fail "unknown step $step" ;;
esac
