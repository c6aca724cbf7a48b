"""Returning a file from a handler: StaticResponder answers a file as the static server would."""

import pathlib
import tempfile
import urllib.request

from tarnwick import Request, Response, Server, ServerSecureRoot, StaticResponder

folder = pathlib.Path(tempfile.mkdtemp())  # the files to hand out
(folder / "report.csv").write_text("a,b\n1,2\n")

# Paths are decoded, checked and kept inside the folder; ETags, conditional and range requests work.
files = StaticResponder(ServerSecureRoot(str(folder)))
# A folder is refused unless respond() is given index_pages (here none is).
assert files.respond("GET", "/").status == 403


def handler(request: Request) -> Response:
    if not request.path.startswith("/files/"):
        return Response.text(404, "not here\n")
    if request.method not in ("GET", "HEAD"):
        return Response.text(405, "GET or HEAD\n", {"allow": "GET, HEAD"})
    try:
        return files.respond(request.method, request.path.removeprefix("/files"), request.headers)
    except ValueError as refusal:  # a malformed path, for example
        return Response.text(400, f"{refusal}\n")


with Server(handler=handler, port=0) as server:
    with urllib.request.urlopen(f"http://{server.addr}/files/report.csv") as reply:
        assert (reply.read(), reply.headers["content-type"]) == (b"a,b\n1,2\n", "text/csv; charset=utf-8")
    ranged = urllib.request.Request(f"http://{server.addr}/files/report.csv", headers={"range": "bytes=4-"})
    with urllib.request.urlopen(ranged) as reply:
        assert (reply.status, reply.read()) == (206, b"1,2\n")
