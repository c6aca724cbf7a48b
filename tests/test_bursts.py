"""End to end: many clients at once, over real sockets."""

import os
import socket
import struct

import pytest
from clients import host_port, recv_until_closed

from tarnwick import _native as n


@pytest.fixture
def root(tmp_path):
    (tmp_path / "tiny.txt").write_bytes(b"thirty bytes of a little file\n")
    with open(tmp_path / "20k.bin", "wb") as f:
        f.write(bytes(range(256)) * 80)
        # Settled on disk first: a cached read that would have to wait (as
        # one may while pages are written back) goes to the blocking pool and
        # keeps its file stream while it runs, which is not what is measured.
        os.fsync(f.fileno())
    return tmp_path


def statuses_of_a_burst(server, clients, path):
    """Connects every client, then sends each one GET before reading any answer."""
    request = f"GET {path} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n".encode()
    socks = [socket.create_connection(host_port(server), timeout=10) for _ in range(clients)]
    try:
        for s in socks:
            s.sendall(request)
        return [int(recv_until_closed(s).split(b" ", 2)[1]) for s in socks]
    finally:
        for s in socks:
            s.close()


# The tiny file is read whole as its answer is made; the 20 KiB one is not
# (it is streamed from the file), yet one send takes it whole too.
@pytest.mark.parametrize("path", ["/tiny.txt", "/20k.bin"])
def test_a_burst_of_small_file_answers_holds_a_file_stream_only_while_it_is_sent(root, path):
    # Each answer goes out whole in one send: it takes a file stream for that
    # send only, so a burst far wider than the limit finds one free every time.
    clients = 200
    with n.Server(root=str(root), port=0, max_connections=clients + 8, max_file_streams=2) as server:
        for _ in range(3):
            statuses = statuses_of_a_burst(server, clients, path)
            assert statuses.count(200) == clients, {s: statuses.count(s) for s in set(statuses)}


def listen_queue_size(port):
    """The accept queue's size of the TCP listener on `port`, as the kernel
    reports it for listeners (ss shows it as Send-Q): sock_diag over netlink."""
    netlink_sock_diag, sock_diag_by_family = 4, 20
    nlm_f_request, nlm_f_dump, nlmsg_done = 0x1, 0x300, 3
    tcp_listen = 10
    request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 1 << tcp_listen) + bytes(48)
    header = struct.pack("=IHHII", 16 + len(request), sock_diag_by_family, nlm_f_request | nlm_f_dump, 1, 0)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, netlink_sock_diag) as nl:
        nl.sendall(header + request)
        found = []
        while True:
            data = nl.recv(1 << 16)
            offset = 0
            while offset < len(data):
                length, kind = struct.unpack_from("=IH", data, offset)
                if kind == nlmsg_done:
                    return found[0] if len(found) == 1 else found
                # inet_diag_msg: family, state, timer, retrans, then the socket
                # id (source port first, network order) and, after the 48 bytes
                # of the id, expires, rqueue and wqueue (the queue's size).
                sport = struct.unpack_from("!H", data, offset + 16 + 4)[0]
                wqueue = struct.unpack_from("=I", data, offset + 16 + 4 + 48 + 8)[0]
                if sport == port:
                    found.append(wqueue)
                offset += (length + 3) & ~3


@pytest.mark.parametrize("kind", ["static", "handler"])
def test_the_listener_queue_is_as_long_as_the_system_allows(root, kind):
    # A burst of connections waits there while the server accepts: one that
    # finds it full waits for the client's SYN retry, a whole second.
    with open("/proc/sys/net/core/somaxconn") as f:
        system_max = int(f.read())
    options = dict(root=str(root)) if kind == "static" else dict(handler=lambda r: n.Response.text(200, "hi"))
    with n.Server(port=0, **options) as server:
        # The server asks for the C library's SOMAXCONN (4096); the kernel caps it.
        assert listen_queue_size(host_port(server)[1]) == min(system_max, 4096)
