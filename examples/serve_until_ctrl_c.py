"""Serve until Ctrl-C (or SIGTERM): python serve_until_ctrl_c.py [PORT]"""

import signal
import sys
import threading

from tarnwick import Request, Response, Server


def hello(request: Request) -> Response:
    return Response.text(200, "hello\n")


port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
# Ctrl-C and SIGTERM (from kill or a service manager) both stop gracefully. A
# signal that only sets an event cannot be missed, as one that lands just
# before signal.pause() would be.
stopping = threading.Event()
for signum in (signal.SIGINT, signal.SIGTERM):
    signal.signal(signum, lambda _signum, _frame: stopping.set())
server = Server(handler=hello, port=port)
server.start()
print(f"serving on http://{server.addr}/ until Ctrl-C", flush=True)
stopping.wait()  # the main thread sleeps; the server's threads serve
server.stop()
print("stopped")
