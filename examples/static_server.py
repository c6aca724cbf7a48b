"""Serving a folder from Python, with directory listings on."""

import pathlib
import tempfile
import urllib.error
import urllib.request

from tarnwick import Server, StaticPolicyWrapper

site = pathlib.Path(tempfile.mkdtemp())
(site / "index.html").write_text("<h1>home</h1>\n")
(site / "docs").mkdir()
(site / "docs" / "notes.txt").write_text("notes\n")
(site / ".env").write_text("SECRET=1\n")


def fetch(url: str) -> tuple[int, bytes]:
    try:
        with urllib.request.urlopen(url) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as refusal:
        return refusal.code, refusal.read()


policy = StaticPolicyWrapper(directory_listing=True)  # also follow_symlinks=, allow_dotfiles=
with Server(root=str(site), port=0, policy=policy) as server:
    assert fetch(f"http://{server.addr}/") == (200, b"<h1>home</h1>\n")  # index.html
    status, listing = fetch(f"http://{server.addr}/docs/")
    assert status == 200 and b'<a href="notes.txt">notes.txt</a>' in listing
    assert fetch(f"http://{server.addr}/.env")[0] == 403  # dot files stay hidden unless allowed
