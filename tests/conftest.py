import gc
import os
import shutil
import subprocess
import sys

import pytest

# Tests run against the module built into python/tarnwick/ by `make`.
_PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")
if _PACKAGE_ROOT not in sys.path:
    # Appended, so a PYTHONPATH that names another build tree comes first.
    sys.path.append(_PACKAGE_ROOT)


def open_descriptor_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def no_descriptor_leaks():
    """Fails a test module that leaves descriptors open."""
    gc.collect()
    before = open_descriptor_count()
    yield
    gc.collect()
    assert open_descriptor_count() == before


@pytest.fixture
def unreadable_file(tmp_path):
    """Makes a path that a certificate or key reader must refuse before reading it:
    "fifo" (no writer), "device" (endless), "directory", "oversized" (sparse, one
    byte over the 4 MiB bound)."""

    def make(kind):
        if kind == "device":
            return "/dev/zero"
        path = tmp_path / f"unreadable-{kind}"
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "directory":
            path.mkdir()
        else:
            with open(path, "wb") as f:
                f.truncate(4 * 1024 * 1024 + 1)
        return str(path)

    return make


@pytest.fixture
def package_env(tmp_path):
    """The environment for a child interpreter that imports the same package build,
    with its temporary files under tmp_path."""
    import tarnwick

    env = dict(os.environ, TMPDIR=str(tmp_path))
    parent = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env["PYTHONPATH"] = parent + os.pathsep + env.get("PYTHONPATH", "")
    return env


# A self-signed certificate and key for the suites that start TLS servers.
@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    if not shutil.which("openssl"):
        pytest.skip("openssl not installed")
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost"],
        check=True, capture_output=True,
    )
    return str(cert), str(key)
