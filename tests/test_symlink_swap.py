"""End to end: a root server while another process swaps its files and
directories with links to outside the root, many times a second."""

import contextlib
import os
import socket
import subprocess
import sys

import pytest

from tarnwick import _native as n

SECRET = b"OUTSIDE THE ROOT"

# Swaps two names atomically (renameat2 with RENAME_EXCHANGE), so that each
# always names one of the two, pair after pair, until the process is ended.
# A process of its own: a thread would wait for the interpreter lock while
# the test's client holds it, and swap only in bursts.
SWAPPER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
pairs = [(os.fsencode(a), os.fsencode(b)) for a, b in zip(sys.argv[1::2], sys.argv[2::2])]
def exchange(a, b):
    if libc.renameat2(-100, a, -100, b, 2) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
for a, b in pairs:  # twice: each name is back where it was
    exchange(a, b)
    exchange(a, b)
print("swapping", flush=True)
while True:
    for a, b in pairs:
        exchange(a, b)
"""


@pytest.fixture
def tree(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "page.txt").write_bytes(SECRET)
    # Deep below "/": every lookup of a name under the root walks each level,
    # which widens the windows a swap can fall into.
    root = tmp_path.joinpath(*["level"] * 40, "root")
    root.mkdir(parents=True)
    (root / "file.txt").write_bytes(b"inside file")
    (root / "dir").mkdir()
    (root / "dir" / "page.txt").write_bytes(b"inside page")
    # The partners they are swapped with: links to outside the root.
    os.symlink(outside / "page.txt", root / "file-swap")
    os.symlink(outside, root / "dir-swap")
    return root


@contextlib.contextmanager
def swapping(root):
    names = [str(root / name) for name in ("file.txt", "file-swap", "dir", "dir-swap")]
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, *names], stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    try:
        assert swapper.stdout.readline() == b"swapping\n"  # renameat2 can swap here
        yield
    finally:
        swapper.kill()
        swapper.wait()
        swapper.stdout.close()


def answers(sock, target):
    """One kept-alive GET: the status and the body."""
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(65536)
        assert chunk, got
        got += chunk
    head, body = got.split(b"\r\n\r\n", 1)
    fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
    length = int(fields[b"content-length"])
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk
        body += chunk
    return int(head.split(b" ", 2)[1]), body


@pytest.mark.parametrize("follow_symlinks", [False, True])
def test_no_byte_from_outside_the_root_while_links_are_swapped_in(tree, follow_symlinks):
    policy = n.StaticPolicyWrapper(follow_symlinks=follow_symlinks)
    inside = {"/file.txt": b"inside file", "/dir/page.txt": b"inside page"}
    seen = {}
    leaked = []
    with n.Server(root=str(tree), port=0, policy=policy) as server:
        host, port = server.addr.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10) as sock, swapping(tree):
            # Bounded: ten thousand requests, more only until the server
            # has answered both ways (found the file, and refused a link).
            for i in range(40000):
                target = "/file.txt" if i % 2 == 0 else "/dir/page.txt"
                status, body = answers(sock, target)
                if SECRET in body:
                    leaked.append((target, status))
                elif status == 200:
                    assert body == inside[target]
                seen[status] = seen.get(status, 0) + 1
                if i >= 10000 and 200 in seen and len(seen) > 1:
                    break
    assert leaked == []
    assert 200 in seen and len(seen) > 1, seen
