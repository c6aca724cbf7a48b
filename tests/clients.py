"""What the end-to-end tests do as clients of a running server."""

import os
import time


def host_port(server):
    host, port = server.addr.rsplit(":", 1)
    return host, int(port)


def recv_until_closed(sock):
    """Every byte the peer sends until it closes."""
    received = bytearray()
    while chunk := sock.recv(65536):
        received += chunk
    return bytes(received)


def get(conn, path):
    """GETs `path` on `conn` (an http.client connection, closed after): (status, body)."""
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def listening_port(pid):
    """The port of the TCP socket that the process listens on, or None."""
    try:
        inodes = {os.readlink(f"/proc/{pid}/fd/{fd}")[8:-1] for fd in os.listdir(f"/proc/{pid}/fd")}
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = [row.split() for row in f.read().splitlines()[1:]]
    except OSError:
        return None
    ports = [int(row[1].split(":")[1], 16) for row in rows if row[3] == "0A" and row[9] in inodes]
    return ports[0] if ports else None


def wait_listening(proc):
    """The port once the server listens; None when it ended first."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        port = listening_port(proc.pid)
        if port:
            return port
        time.sleep(0.02)
    raise AssertionError("the server did not start listening")
