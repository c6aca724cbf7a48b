"""End to end: many clients at once, over real sockets."""

import socket

import pytest

from tarnwick import _native as n


@pytest.fixture
def root(tmp_path):
    (tmp_path / "tiny.txt").write_bytes(b"thirty bytes of a little file\n")
    return tmp_path


def host_port(server):
    host, port = server.addr.rsplit(":", 1)
    return host, int(port)


def read_to_end(sock):
    got = b""
    while chunk := sock.recv(65536):
        got += chunk
    return got


def statuses_of_a_burst(server, clients, path):
    """Connects every client, then sends each one GET before reading any answer."""
    request = f"GET {path} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n".encode()
    socks = [socket.create_connection(host_port(server), timeout=10) for _ in range(clients)]
    try:
        for s in socks:
            s.sendall(request)
        return [int(read_to_end(s).split(b" ", 2)[1]) for s in socks]
    finally:
        for s in socks:
            s.close()


def test_a_burst_of_small_file_answers_holds_a_file_stream_only_while_it_is_sent(root):
    # Each answer goes out whole in one send: it takes a file stream for that
    # send only, so a burst far wider than the limit finds one free every time.
    clients = 200
    with n.Server(root=str(root), port=0, max_connections=clients + 8, max_file_streams=2) as server:
        for _ in range(3):
            statuses = statuses_of_a_burst(server, clients, "/tiny.txt")
            assert statuses.count(200) == clients, {s: statuses.count(s) for s in set(statuses)}

