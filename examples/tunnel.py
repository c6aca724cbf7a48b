"""A tunnel: after an Upgrade handshake the connection carries raw bytes both ways."""

import socket
import threading

from tarnwick import Request, Response, Server, Tunnel

workers: list[threading.Thread] = []


def shout(tunnel: Tunnel) -> None:
    while (data := tunnel.recv()) is not None:  # None: the client closed (or the server stops)
        tunnel.send(data.upper())
    tunnel.close()


def handler(request: Request) -> Response:
    capability = request.take_tunnel() if request.has_tunnel() else None
    if capability is None or capability.protocol != "shout":
        return Response.text(426, "upgrade to shout\n", {"upgrade": "shout"})
    handshake, tunnel = capability.accept()
    # The bytes flow once the handler has returned the handshake (101), so serve them on a thread.
    worker = threading.Thread(target=shout, args=(tunnel,))
    worker.start()
    workers.append(worker)
    return handshake


with Server(handler=handler, port=0) as server:
    assert server.addr  # "127.0.0.1:PORT" while running
    host, port = server.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port))) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: example\r\nUpgrade: shout\r\nConnection: upgrade\r\n\r\n")
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
        sock.sendall(b"hello")
        assert sock.recv(100) == b"HELLO"
    for worker in workers:  # the client has closed: each tunnel's thread ends; let it before stopping
        worker.join()
