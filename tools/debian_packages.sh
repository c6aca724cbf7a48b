#!/bin/sh
# Prints the Debian packages that a setup installs, chosen from what the
# machine's package lists offer, so one Makefile serves Debian 12 and 13.
#   debian_packages.sh base   build and test packages (Boost 1.81 or newer among them)
#   debian_packages.sh fuzz   clang and its libFuzzer runtime, newest version offered
# APT_CACHE names the apt-cache to ask (a stand-in replays recorded lists).
set -eu
APT_CACHE=${APT_CACHE:-apt-cache}

# Names offered with a prefix, one a line.
offered() { $APT_CACHE pkgnames "$1" 2>/dev/null | sort -u; }

# The newest libboost1.N-dev with N >= 81; else the default libboost-dev
# when it is 1.81 or newer (Debian 12's default is 1.74, too old for Asio).
boost_package() {
    best=$(offered libboost1. | sed -n 's/^libboost1\.\([0-9][0-9]*\)-dev$/\1/p' | sort -n | tail -n 1)
    if [ -n "$best" ] && [ "$best" -ge 81 ]; then
        echo "libboost1.$best-dev"
        return
    fi
    version=$($APT_CACHE show --no-all-versions libboost-dev 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
    minor=$(echo "$version" | sed -n 's/^\([0-9]*:\)\{0,1\}1\.\([0-9][0-9]*\).*/\2/p')
    if [ -n "$minor" ] && [ "$minor" -ge 81 ]; then
        echo libboost-dev
        return
    fi
    echo "no Boost 1.81 or newer in the package lists (libboost-dev is ${version:-absent})" >&2
    return 1
}

# The newest clang-N whose compiler-rt package (libFuzzer, sanitizers) is offered too.
clang_packages() {
    rt=$(offered libclang-rt- | sed -n 's/^libclang-rt-\([0-9][0-9]*\)-dev$/\1/p')
    for n in $(offered clang- | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
        if echo "$rt" | grep -qx "$n"; then
            echo "clang-$n libclang-rt-$n-dev"
            return
        fi
    done
    echo "no clang with its libclang-rt dev package in the package lists" >&2
    return 1
}

case "${1:-}" in
    base)
        boost=$(boost_package)
        echo "g++ make $boost libfmt-dev libgtest-dev libssl-dev openssl ccache curl ninja-build python3-dev python3-venv"
        ;;
    fuzz) clang_packages ;;
    *) echo "usage: $0 base|fuzz" >&2; exit 2 ;;
esac
