"""A long handler that stops early when its client goes away or the server stops."""

import http.client
import threading

from tarnwick import Request, Response, Server

gave_up = threading.Event()


def report(request: Request) -> Response:
    for _ in range(600):  # about 30 s of work in small steps
        # Sleeps up to 50 ms; True once the request is cancelled: client gone, server stopping, time-out.
        if request.wait_disconnected(0.05):
            print("stopped early:", request.cancellation_reason())
            gave_up.set()
            return Response.empty(503)
    return Response.text(200, "done\n")


with Server(handler=report, port=0, handler_timeout_secs=60, connection_total_timeout_secs=120) as server:
    assert server.addr  # "127.0.0.1:PORT" while running
    host, port = server.addr.rsplit(":", 1)
    client = http.client.HTTPConnection(host, int(port))
    client.request("GET", "/report")
    client.close()  # the client gives up without waiting for the answer
    assert gave_up.wait(10)
