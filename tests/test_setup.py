"""The setup's choice of Debian packages, replayed on recorded package lists."""

import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "debian_packages.sh")

# Answers `pkgnames PREFIX` from $OFFERED and `show libboost-dev` from $DEFAULT_BOOST.
FAKE_APT_CACHE = """#!/bin/sh
case "$1" in
  pkgnames) for p in $OFFERED; do case "$p" in "$2"*) echo "$p";; esac; done ;;
  show) [ -n "$DEFAULT_BOOST" ] && printf 'Package: libboost-dev\\nVersion: %s\\n' "$DEFAULT_BOOST" ;;
esac
"""

BASE = "g++ make {} libfmt-dev libgtest-dev libssl-dev openssl ccache curl ninja-build python3-dev python3-venv"
DEBIAN_12 = ("libboost1.74-dev libboost1.74-all-dev libboost1.81-dev libboost1.81-all-dev libboost-dev "
             "clang-13 clang-14 clang-15 clang-16 clang-19 libclang-rt-14-dev libclang-rt-16-dev libclang-rt-19-dev")
DEBIAN_13 = ("libboost1.83-dev libboost1.83-all-dev libboost-dev clang-17 clang-18 clang-19 "
             "libclang-rt-17-dev libclang-rt-18-dev libclang-rt-19-dev")


@pytest.mark.parametrize(
    "offered, default_boost, base, fuzz",
    [
        (DEBIAN_12, "1.74.0.3", BASE.format("libboost1.81-dev"), "clang-19 libclang-rt-19-dev"),
        (DEBIAN_13, "1.83.0.2+b2", BASE.format("libboost1.83-dev"), "clang-19 libclang-rt-19-dev"),
        # Versions compare as numbers, not as text.
        ("libboost1.9-dev libboost1.100-dev libboost1.81-dev clang-9 clang-10 libclang-rt-9-dev libclang-rt-10-dev",
         "", BASE.format("libboost1.100-dev"), "clang-10 libclang-rt-10-dev"),
        # Only the default package, new enough; a clang without its runtime is passed over.
        ("libboost-dev clang-20 clang-18 libclang-rt-18-dev", "1.83.0.2", BASE.format("libboost-dev"),
         "clang-18 libclang-rt-18-dev"),
        ("libboost-dev", "1:1.90.0", BASE.format("libboost-dev"), None),
        # Nothing new enough, or lists not yet fetched.
        ("libboost1.74-dev libboost-dev clang-16", "1.74.0.3", None, None),
        ("", "", None, None),
    ],
)
def test_package_choice(tmp_path, offered, default_boost, base, fuzz):
    fake = tmp_path / "apt-cache"
    fake.write_text(FAKE_APT_CACHE)
    fake.chmod(0o755)
    env = dict(os.environ, APT_CACHE=str(fake), OFFERED=offered, DEFAULT_BOOST=default_boost)
    for group, expected in (("base", base), ("fuzz", fuzz)):
        done = subprocess.run(["sh", SCRIPT, group], env=env, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout.strip()) == ((0, expected) if expected else (1, ""))
