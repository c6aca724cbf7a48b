"""A body produced piece by piece, and trailer fields sent after it."""

import http.client
import socket
import zlib
from collections.abc import Iterator

from tarnwick import Request, Response, Server

DATA = b"some data\n"


def lines() -> Iterator[bytes]:
    for n in range(1, 4):
        yield f"line {n}\n".encode()  # each chunk goes out as it is produced


def handler(request: Request) -> Response:
    if request.path == "/lines":
        return Response.stream(200, lines(), {"content-type": "text/plain"})
    # Trailer fields follow the body: here a checksum known only at its end.
    return Response.stream_with_trailers(200, iter([DATA]), trailers=[("x-crc32", str(zlib.crc32(DATA)))])


with Server(handler=handler, port=0) as server:
    assert server.addr  # "127.0.0.1:PORT" while running
    host, port = server.addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port))
    conn.request("GET", "/lines")
    assert conn.getresponse().read() == b"line 1\nline 2\nline 3\n"
    conn.close()

    # Trailers go only to clients that ask for them with "te: trailers", after the last chunk.
    with socket.create_connection((host, int(port))) as sock:
        sock.sendall(b"GET /data HTTP/1.1\r\nHost: example\r\nTE: trailers\r\nConnection: close\r\n\r\n")
        raw = b""
        while chunk := sock.recv(65536):
            raw += chunk
    assert raw.endswith(b"0\r\nx-crc32: %d\r\n\r\n" % zlib.crc32(DATA))
