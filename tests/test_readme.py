"""The README's examples: each Python example is a file under examples/ that the
README includes verbatim, and every example and every shell block runs here."""

import http.client
import os
import re
import select
import shlex
import signal
import ssl
import subprocess
import sys
import time

import pytest
import clients

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(PROJECT, "examples")

with open(os.path.join(PROJECT, "README.md"), encoding="utf-8") as _f:
    README = _f.read()

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
INCLUDED = re.compile(r"^<!-- example: (examples/[\w.]+) -->\n```python\n(.*?)^```\n", re.S | re.M)
SHELL_BLOCKS = [body for lang, body in FENCE.findall(README) if lang == "sh"]
# Ports the README uses; each server command listens on a port of the system's choice instead.
README_PORTS = ("8080", "8443")


def example_files():
    return sorted(name for name in os.listdir(EXAMPLES) if name.endswith(".py"))


def test_readme_includes_every_example_verbatim():
    included = INCLUDED.findall(README)
    assert sorted(os.path.basename(path) for path, _ in included) == example_files()
    for path, code in included:
        with open(os.path.join(PROJECT, path), encoding="utf-8") as f:
            assert code == f.read(), f"README's copy of {path} differs from the file"
    # No Python in the README that no test runs.
    python_blocks = [body for lang, body in FENCE.findall(README) if lang == "python"]
    assert len(python_blocks) == len(included)
    assert {lang for lang, _ in FENCE.findall(README)} <= {"python", "sh", "text"}


@pytest.mark.parametrize("name", [n for n in example_files() if n != "serve_until_ctrl_c.py"])
def test_example_runs(tmp_path, package_env, name):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name)], cwd=tmp_path, env=package_env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr


def read_line(proc, timeout):
    """One line of the child's standard output, or None once it ended or after timeout."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else None


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_serve_until_ctrl_c(tmp_path, package_env, sig):
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "serve_until_ctrl_c.py"), "0"], cwd=tmp_path,
                            env=package_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = read_line(proc, 60)
        match = re.fullmatch(r"serving on http://(127\.0\.0\.1):(\d+)/ until Ctrl-C\n", line or "")
        assert match, (line, proc.stderr.read() if proc.poll() is not None else "")
        conn = http.client.HTTPConnection(match[1], int(match[2]), timeout=30)
        conn.request("GET", "/")
        assert conn.getresponse().read() == b"hello\n"
        conn.close()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        assert (proc.returncode, out, err) == (0, "stopped\n", ""), err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def make_site(tmp_path):
    site = tmp_path / "site"
    (site / "docs").mkdir(parents=True)
    (site / "index.html").write_bytes(b"home\n")
    (site / "docs" / "notes.txt").write_bytes(b"notes\n")
    (site / ".env").write_bytes(b"SECRET=1\n")


def get(port, path, tls_dir=None):
    if tls_dir is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    else:
        context = ssl.create_default_context(cafile=str(tls_dir / "cert.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context)
    return clients.get(conn, path)


def check_serving(port, args, cwd):
    """What the options of a README command promise, on the site of make_site."""
    tls_dir = cwd if "--tls-cert" in args else None
    assert get(port, "/", tls_dir) == (200, b"home\n")
    assert get(port, "/docs/", tls_dir)[0] == (200 if "--directory-listing" in args else 403)
    assert get(port, "/.env", tls_dir)[0] == (200 if "--allow-dotfiles" in args else 403)


def commands(block):
    """(line, words) for each command of a shell block, continuation lines joined."""
    for line in block.replace("\\\n", " ").splitlines():
        words = shlex.split(line, comments=True)
        if words:
            yield line, words


@pytest.mark.parametrize("block", SHELL_BLOCKS, ids=[f"sh{i}" for i in range(len(SHELL_BLOCKS))])
def test_shell_block(tmp_path, package_env, block):
    """Runs the block's commands in order in a folder holding ./site: a `tarnwick`
    (or `python -m tarnwick`) line that starts serving gets a port of the system's
    choice, which later lines use, and stays up until the block ends, then stops on
    SIGINT; every other line must succeed (curl with --fail)."""
    make_site(tmp_path)
    (tmp_path / ".curlrc").write_text("fail\nsilent\nshow-error\n")
    env = dict(package_env, CURL_HOME=str(tmp_path))
    servers = []
    port = None
    try:
        for line, words in commands(block):
            prefix = 1 if words[0] == "tarnwick" else 3 if words[:3] == ["python", "-m", "tarnwick"] else 0
            if prefix:
                args = ["0" if w in README_PORTS else w for w in words[prefix:]]
                proc = subprocess.Popen([sys.executable, "-m", "tarnwick", *args], cwd=tmp_path, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                port = clients.wait_listening(proc)
                if port:
                    servers.append(proc)
                    check_serving(port, args, tmp_path)
                else:  # a command that ends by itself, such as --help
                    out, err = proc.communicate(timeout=60)
                    assert (proc.returncode, err) == (0, b"") and out, line
                continue
            for readme_port in README_PORTS:
                line = line.replace(readme_port, str(port))
            done = subprocess.run(["bash", "-c", line], cwd=tmp_path, env=env, capture_output=True, text=True,
                                  timeout=120, stdin=subprocess.DEVNULL)
            assert done.returncode == 0, (line, done.stderr)
        for proc in servers:
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=60)
            assert proc.returncode == 0
    finally:
        for proc in servers:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
