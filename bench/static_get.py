"""Requests per second of a static-file server under keep-alive GETs.

Usage: PYTHONPATH=python .venv/bin/python bench/static_get.py [seconds] [clients] [size]
Starts a Server on 127.0.0.1 (port 0) serving one file, runs `clients` threads
that each GET it over one keep-alive connection for `seconds`, and prints the
request rate. Clients are Python, so the figure bounds the client as much as
the server; compare runs on one machine only.
"""

import http.client
import sys
import tempfile
import threading
import time
from pathlib import Path

from tarnwick import _native


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    with tempfile.TemporaryDirectory() as root:
        Path(root, "file.bin").write_bytes(b"x" * size)
        server = _native.Server(root=root, port=0)
        server.start()
        host, port = server.addr.rsplit(":", 1)
        counts = [0] * clients
        stop = time.monotonic() + seconds

        def client(i: int) -> None:
            conn = http.client.HTTPConnection(host, int(port))
            while time.monotonic() < stop:
                conn.request("GET", "/file.bin")
                resp = conn.getresponse()
                body = resp.read()
                assert resp.status == 200 and len(body) == size
                counts[i] += 1
            conn.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        server.stop()
    total = sum(counts)
    print(f"{total / seconds:.0f} requests/s ({total} in {seconds:.1f} s, {clients} clients, {size}-byte file)")


if __name__ == "__main__":
    main()
