"""The extension module itself: registration, exceptions, exports, interpreters."""

import glob
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from tarnwick import _native

import tarnwick

# The directory that holds the imported package (the build tree under test).
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))

# (name, base, doc)
EXCEPTIONS = [
    ("TarnwickError", "Exception", "Base exception for tarnwick native primitives."),
    ("PathPolicyError", "TarnwickError", "Path validation or confinement error."),
    ("RequestTargetError", "TarnwickError", "Malformed or unsupported request target."),
    ("SecureRootError", "TarnwickError", "Secure root initialization or resolution error."),
    ("RequestValidationError", "TarnwickError", "Request validation error."),
    ("BodySourceError", "TarnwickError", "Body source conversion error."),
    ("ResponseConstructionError", "TarnwickError", "Response construction or validation error."),
    ("LifecycleError", "TarnwickError", "Server lifecycle error (double start, stop before start, etc.)."),
    ("RequestBodyError", "TarnwickError", "Request body consumption error."),
    ("RequestBodyRejectedError", "RequestBodyError", "Request body rejected by policy."),
    ("RequestBodyTooLargeError", "RequestBodyError", "Request body too large."),
    ("RequestBodyTimeoutError", "RequestBodyError", "Request body read timed out."),
    ("RequestBodyDisconnectedError", "RequestBodyError", "Client disconnected during body read."),
    ("RequestBodyIncompleteError", "RequestBodyError", "Request body incomplete."),
    ("RequestBodyConsumedError", "RequestBodyError", "Request body already consumed."),
    ("RequestBodyCancelledError", "RequestBodyError", "Request body consumption cancelled."),
    ("MethodError", "TarnwickError", "Invalid HTTP method."),
    ("HttpVersionError", "TarnwickError", "Unsupported HTTP version."),
    ("HeaderError", "TarnwickError", "Invalid header name or value."),
    ("DuplicateHeaderError", "TarnwickError", "Duplicate header encountered on unique access."),
]


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_exception_class(name, base, doc):
    cls = getattr(_native, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "_native"
    assert cls.__doc__ == doc
    assert cls.__bases__[0].__name__ == base
    expected_base = Exception if base == "Exception" else getattr(_native, base)
    assert cls.__bases__ == (expected_base,)
    assert not hasattr(cls("m"), "code")


def test_exception_chains():
    assert issubclass(_native.RequestBodyTooLargeError, _native.RequestBodyError)
    assert issubclass(_native.RequestBodyError, _native.TarnwickError)
    assert not issubclass(_native.DuplicateHeaderError, _native.HeaderError)
    assert issubclass(_native.DuplicateHeaderError, _native.TarnwickError)


def test_exception_argument_shapes():
    exc = _native.MethodError("invalid method", "invalid_method")
    assert exc.args == ("invalid method", "invalid_method")
    assert str(exc) == "('invalid method', 'invalid_method')"
    single = _native.LifecycleError("Server already started")
    assert str(single) == "Server already started"
    dup = _native.DuplicateHeaderError("header 'x' has 2 values; use get_all() to access all", "x", 2)
    assert dup.args[2] == 2 and isinstance(dup.args[2], int)
    # Python code may raise and catch the classes the module never raises.
    with pytest.raises(_native.TarnwickError):
        raise _native.RequestBodyIncompleteError("partial")
    with pytest.raises(_native.ResponseConstructionError):
        raise _native.ResponseConstructionError("bad")


CLASSES_BEFORE_FUNCTIONS = [
    "PathPolicy", "StaticPolicy", "RequestTarget", "SecureRoot", "ResolvedResource", "ResolvedFile",
    "ResolvedDirectory", "ResponsePlan", "BodySource", "Method", "HttpVersion", "HeaderBlock",
    "ConnectionInfo", "CanonicalRequest",
]
FUNCTIONS = [
    "validate_method", "validate_request_body", "validate_request_target", "generate_etag", "parse_method",
    "parse_http_version", "validate_trailers", "validate_interim", "_run_cli",
]
CLASSES_AFTER_FUNCTIONS = [
    "RequestBody", "BodyChunkIterator", "Request", "TunnelRequest", "TunnelCapability", "Tunnel", "Response",
    "StaticResponder", "StaticPolicyWrapper", "ServerSecureRoot", "ServerBodySource", "ServerRequestError",
    "Server",
]
REGISTRATION_ORDER = [name for name, _, _ in EXCEPTIONS] + CLASSES_BEFORE_FUNCTIONS + FUNCTIONS + CLASSES_AFTER_FUNCTIONS


def test_registration_order():
    # Exceptions, classes 1 to 14, the functions, classes 15 to 27: 56 names.
    assert _native.__all__ == REGISTRATION_ORDER
    assert len(REGISTRATION_ORDER) == 56
    for name in REGISTRATION_ORDER:
        assert getattr(_native, name) is not None
    # The variant classes hang off ServerRequestError only.
    variants = ["MethodNotAllowed", "TargetInvalid", "PathRejected", "BodyNotAllowed"]
    for name in variants:
        assert name not in _native.__all__
        assert not hasattr(_native, name)
        assert issubclass(getattr(_native.ServerRequestError, name), _native.ServerRequestError)
    assert _native.__doc__ == ""
    assert not hasattr(_native, "__version__")


def _native_path():
    return _native.__file__


def test_second_module_object_shares_classes():
    path = _native_path()
    loader = importlib.machinery.ExtensionFileLoader("_native", path)
    spec = importlib.util.spec_from_file_location("_native", path, loader=loader)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not _native
    assert other.TarnwickError is _native.TarnwickError
    assert other.__all__ == _native.__all__


def test_only_the_initialiser_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _native_path()], check=True, capture_output=True, text=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__native"]


def _interpreters():
    """Every Python 3.10+ interpreter on this machine (pyenv keeps several)."""
    found = {os.path.realpath(sys.executable): sys.executable}
    candidates = glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3")) + glob.glob(
        "/root/.pyenv/versions/*/bin/python3"
    )
    for minor in range(10, 20):
        exe = shutil.which(f"python3.{minor}")
        if exe:
            candidates.append(exe)
    for exe in candidates:
        found.setdefault(os.path.realpath(exe), exe)
    return sorted(found.values())


def test_imports_under_every_python_310_or_later():
    checked = []
    for exe in _interpreters():
        probe = subprocess.run(
            [exe, "-c", "import sys; print(sys.version_info >= (3, 10))"], capture_output=True, text=True
        )
        if probe.returncode != 0 or probe.stdout.strip() != "True":
            continue
        env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
        run = subprocess.run(
            [exe, "-c", "import tarnwick._native as n; print(len(n.__all__))"],
            capture_output=True,
            text=True,
            env=env,
        )
        assert run.returncode == 0, (exe, run.stderr)
        assert run.stdout.strip() == str(len(_native.__all__)), exe
        checked.append(exe)
    assert checked


def test_sub_interpreter_import_is_refused():
    code = (
        "import sys\n"
        "try:\n"
        "    import _xxsubinterpreters as interp\n"
        "except ImportError:\n"
        "    print('skip'); sys.exit(0)\n"
        "i = interp.create()\n"
        "try:\n"
        "    interp.run_string(i, 'import tarnwick._native')\n"
        "    print('imported')\n"
        "except Exception as e:\n"
        "    print('refused', e)\n"
    )
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    if run.stdout.strip() == "skip":
        pytest.skip("no sub-interpreter support in this Python")
    assert run.stdout.startswith("refused"), run.stdout
    assert "sub-interpreter" in run.stdout
