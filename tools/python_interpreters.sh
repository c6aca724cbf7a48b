#!/bin/sh
# Prints the oldest and the newest Python 3.10+ interpreters on this machine
# (pyenv's versions and python3.N on the PATH), one path a line; one line
# when they are the same. The module is one abi3 build for all of them.
set -eu
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}
{
    for p in "$PYENV_ROOT"/versions/*/bin/python3 $(command -v python3 python3.1[0-9] 2>/dev/null || true); do
        [ -x "$p" ] || continue
        "$p" -c 'import sys; v = sys.version_info; print(f"{v[0]} {v[1]} {v[2]} {sys.executable}") if v >= (3, 10) else None' \
            2>/dev/null || true
    done
} | sort -k1,1n -k2,2n -k3,3n -u | awk '{ line[NR] = $4 } END { if (NR) { print line[1]; if (NR > 1 && line[NR] != line[1]) print line[NR] } }'
