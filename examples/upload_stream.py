"""A large upload read piece by piece as it arrives (stream mode)."""

import hashlib
import urllib.request

from tarnwick import Request, RequestBodyError, Response, Server


def checksum(request: Request) -> Response:
    if request.body is None:
        return Response.text(400, "send a body\n")
    digest = hashlib.sha256()
    try:
        for chunk in request.body.iter_chunks(64 * 1024):  # blocks while the client sends
            digest.update(chunk)
    except RequestBodyError as error:  # too large, client gone, ...
        # A body still arriving after body_timeout_secs raises RequestBodyCancelledError
        # here too, but its client gets 504 whatever this returns.
        return Response.text(400, f"{error}\n")
    return Response.text(200, digest.hexdigest())


upload = bytes(range(256)) * 40_000  # about 10 MB
with Server(handler=checksum, port=0, request_body_mode="stream",
            max_request_body_bytes=100 << 20, body_timeout_secs=60) as server:
    with urllib.request.urlopen(f"http://{server.addr}/", data=upload) as reply:
        assert reply.read().decode() == hashlib.sha256(upload).hexdigest()
