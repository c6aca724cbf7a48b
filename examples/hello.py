"""A handler: a function that takes a Request and returns a Response."""

import urllib.request

from tarnwick import Request, Response, Server


def hello(request: Request) -> Response:
    return Response.text(200, f"hello {request.path}\n")


with Server(handler=hello, port=0) as server:  # port=0: any free port; a with-block starts and stops
    with urllib.request.urlopen(f"http://{server.addr}/world") as reply:
        assert reply.read() == b"hello /world\n"
