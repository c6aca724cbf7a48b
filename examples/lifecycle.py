"""Start and stop without a with-block, and what wait() does."""

import urllib.request

from tarnwick import Request, Response, Server


def hello(request: Request) -> Response:
    return Response.text(200, f"hello {request.path}\n")


server = Server(handler=hello, port=0)
server.start()  # returns once listening; requests are served on the server's own threads
print(server.state, server.addr)  # running 127.0.0.1:PORT
with urllib.request.urlopen(f"http://{server.addr}/world") as reply:
    assert reply.read() == b"hello /world\n"
server.stop()  # graceful: stops accepting, lets open requests finish (how long: see Starting and stopping)
assert server.state == "stopped" and server.addr is None

# A stopped server can be started again. wait() does not wait for the server to end by itself: it stops it.
server.start()
assert server.wait() == "stopped" and server.state == "stopped"
