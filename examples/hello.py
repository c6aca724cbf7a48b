"""A handler: a function that takes a Request and returns a Response."""

import urllib.request

from tarnwick import Request, Response, Server


def hello(request: Request) -> Response:
    # Header names are lower case here, whatever the client sent; a field sent twice gives
    # its first value (request.header_items lists every field, in order).
    agent = request.headers.get("user-agent", "nobody")
    return Response.text(200, f"hello {request.path}, from {agent}\n")


with Server(handler=hello, port=0) as server:  # port=0: any free port; a with-block starts and stops
    asking = urllib.request.Request(f"http://{server.addr}/world", headers={"User-Agent": "demo/1"})
    with urllib.request.urlopen(asking) as reply:
        assert reply.read() == b"hello /world, from demo/1\n"
