"""Handlers run on pool threads, which keep their threading.local between requests."""

import sqlite3
import threading
import urllib.request

from tarnwick import Request, Response, Server

local = threading.local()


def database() -> sqlite3.Connection:
    # One connection per handler thread, opened on that thread's first request and kept.
    if not hasattr(local, "db"):
        local.db = sqlite3.connect(":memory:")
        local.db.execute("create table hits (path text)")
    db: sqlite3.Connection = local.db
    return db


def handler(request: Request) -> Response:
    db = database()
    db.execute("insert into hits values (?)", (request.path,))
    (count,) = db.execute("select count(*) from hits").fetchone()
    return Response.text(200, f"request {count} on {threading.current_thread().name}\n")


with Server(handler=handler, port=0) as server:
    for _ in range(3):
        with urllib.request.urlopen(f"http://{server.addr}/") as reply:
            print(reply.read().decode(), end="")
