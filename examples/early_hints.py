"""103 Early Hints: interim responses sent before the final one."""

import socket

from tarnwick import Request, Response, Server


def page(request: Request) -> Response:
    # The browser can start fetching the stylesheet while the page is still being made.
    request.send_interim(103, [("link", "</style.css>; rel=preload; as=style")])
    return Response.text(200, "<!doctype html><link rel=stylesheet href=/style.css>", {"content-type": "text/html"})


with Server(handler=page, port=0) as server:
    assert server.addr  # "127.0.0.1:PORT" while running
    host, port = server.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port))) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n")
        raw = b""
        while chunk := sock.recv(65536):
            raw += chunk
    # Most clients hide 1xx responses; on the wire the 103 comes first.
    assert raw.startswith(b"HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload; as=style\r\n\r\n")
    assert b"HTTP/1.1 200 OK\r\n" in raw
