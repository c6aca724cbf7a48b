"""The handler apps that `make bench` serves: one for tarnwick, one WSGI app for granian.

Both answer GET /hello with "Hello, world!\n" and POST /echo with the request body,
so the peers do the same Python work per request.
"""

from __future__ import annotations

import signal
import sys

HELLO_TEXT = "Hello, world!\n"
HELLO = HELLO_TEXT.encode()


def wsgi_app(environ, start_response):
    if environ["PATH_INFO"] == "/echo":
        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length)
        start_response("200 OK", [("Content-Type", "application/octet-stream"), ("Content-Length", str(len(body)))])
        return [body]
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(HELLO)))])
    return [HELLO]


# tarnwick's module, imported once by serve_tarnwick: granian loads this file
# without it, and an import per call would be work the WSGI app does not do.
_native = None


def tarnwick_handler(request):
    if request.path == "/echo":
        return _native.Response.bytes(200, request.body.read() if request.has_body else b"")
    return _native.Response.text(200, HELLO_TEXT)


def serve_tarnwick(port: int) -> None:
    """Runs tarnwick's handler server until SIGTERM or SIGINT."""
    global _native
    from tarnwick import _native

    # Blocked before the server's threads start, so they inherit the mask and
    # the main thread alone takes the signal, in sigwait: it sleeps without
    # the interpreter lock for the whole run instead of waking to poll for it.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    server = _native.Server(
        handler=tarnwick_handler,
        port=port,
        request_body_mode="buffer",
        max_request_body_bytes=1 << 20,
        max_connections=4096,
        max_in_flight_requests=4096,
    )
    server.start()
    print("ready", flush=True)
    signal.sigwait(stop_signals)
    server.stop()


if __name__ == "__main__":
    serve_tarnwick(int(sys.argv[1]))
