"""Reading a JSON POST: request bodies are refused (413) unless a body mode and a limit are set."""

import json
import urllib.error
import urllib.request

from tarnwick import Request, Response, Server


def add(request: Request) -> Response:
    if request.method != "POST" or request.body is None:
        return Response.text(405, "POST a JSON object\n")
    numbers = json.loads(request.body.read())  # buffer mode: the whole body is already here
    reply = json.dumps({"sum": sum(numbers["values"])}).encode()
    return Response.bytes(200, reply, {"content-type": "application/json"})


def post(server: Server, payload: object) -> tuple[int, bytes]:
    data = json.dumps(payload).encode()
    request = urllib.request.Request(f"http://{server.addr}/sum", data, {"content-type": "application/json"})
    try:
        with urllib.request.urlopen(request) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


# Take bodies up to 64 KiB, read whole before the handler runs; larger ones get 413.
with Server(handler=add, port=0, request_body_mode="buffer", max_request_body_bytes=64 * 1024) as server:
    assert post(server, {"values": [1, 2, 3]}) == (200, b'{"sum": 6}')
    assert post(server, {"values": [0] * 30_000})[0] == 413

# With the defaults every request body is refused before the handler is called.
with Server(handler=add, port=0) as server:
    assert post(server, {"values": [1]})[0] == 413
