"""What the end-to-end tests do as clients of a running server."""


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
