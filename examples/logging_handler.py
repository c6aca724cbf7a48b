"""A handler that raises gets a 500 and nothing is printed: log in your handler."""

import functools
import logging
import urllib.error
import urllib.request
from collections.abc import Callable

from tarnwick import Request, Response, Server

log = logging.getLogger("app")
Handler = Callable[[Request], Response]


def logged(handler: Handler) -> Handler:
    """Writes one line per request (the server writes none) and the traceback of a failure."""

    @functools.wraps(handler)
    def wrapper(request: Request) -> Response:
        try:
            response = handler(request)
        except Exception:
            log.exception("%s %s %s failed", request.remote_addr, request.method, request.path)
            return Response.text(500, "internal error\n")
        log.info("%s %s %s %d", request.remote_addr, request.method, request.path, response.status)
        return response

    return wrapper


def broken(request: Request) -> Response:
    raise ValueError("no such thing")


def status(url: str) -> int:
    try:
        with urllib.request.urlopen(url) as reply:
            return int(reply.status)
    except urllib.error.HTTPError as error:
        return error.code


logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
for handler in (broken, logged(broken)):  # the same 500; only the second one says why
    with Server(handler=handler, port=0) as server:
        assert status(f"http://{server.addr}/thing") == 500
