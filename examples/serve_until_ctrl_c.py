"""Serve until Ctrl-C (or SIGTERM): python serve_until_ctrl_c.py [PORT]"""

import signal
import sys

from tarnwick import Request, Response, Server


def hello(request: Request) -> Response:
    return Response.text(200, "hello\n")


port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
# SIGTERM (from kill or a service manager) stops gracefully too, like Ctrl-C.
signal.signal(signal.SIGTERM, signal.default_int_handler)
server = Server(handler=hello, port=port)
server.start()
try:
    print(f"serving on http://{server.addr}/ until Ctrl-C", flush=True)
    signal.pause()  # the main thread sleeps; the server's threads serve
except KeyboardInterrupt:
    pass
finally:
    server.stop()
print("stopped")
