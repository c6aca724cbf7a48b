"""The module's validation functions: methods, body framing, targets,
trailers, interim responses, parsing and entity tags."""

import os

import pytest

from tarnwick import _native

from test_http_values import error_args

RVE = _native.RequestValidationError


# --- validate_method ---------------------------------------------------------

@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_validate_method_accepts(method):
    assert _native.validate_method(method) == method
    assert _native.validate_method(method=method) == method


@pytest.mark.parametrize("method", ["get", "Head", "POST", "", "GET "])
def test_validate_method_rejects(method):
    expected = (f"unsupported method: {method}", "method_not_allowed")
    assert error_args(RVE, _native.validate_method, method) == expected


# --- validate_request_body ---------------------------------------------------

BODY_OK = [
    {},
    {"content_length": "0"},
    {"content_length": " 42 ", "max_body_bytes": 42},
    {"content_length": "\u00a042\u3000\t", "max_body_bytes": 42},
    {"content_length": "0000000000000000000000000007", "max_body_bytes": 7},
    {"content_length": "18446744073709551615", "max_body_bytes": 2**64 - 1},
]


@pytest.mark.parametrize("kwargs", BODY_OK)
def test_validate_request_body_accepts(kwargs):
    assert _native.validate_request_body(**kwargs) is None


BODY_REJECTED = [
    ({"content_length": "1"}, "request body too large"),
    ({"content_length": "43", "max_body_bytes": 42}, "request body too large"),
    ({"content_length": "+1", "max_body_bytes": 9}, "malformed Content-Length"),
    ({"content_length": "-0"}, "malformed Content-Length"),
    ({"content_length": "4 2", "max_body_bytes": 99}, "malformed Content-Length"),
    ({"content_length": ""}, "malformed Content-Length"),
    ({"content_length": "   "}, "malformed Content-Length"),
    ({"content_length": "1" * 21, "max_body_bytes": 2**64 - 1}, "malformed Content-Length"),
    ({"content_length": "18446744073709551616", "max_body_bytes": 2**64 - 1}, "malformed Content-Length"),
    ({"content_length": "\uff11"}, "malformed Content-Length"),
    ({"transfer_encoding": "chunked", "max_body_bytes": 100}, "unsupported Transfer-Encoding on read-only request"),
    ({"transfer_encoding": ""}, "unsupported Transfer-Encoding on read-only request"),
    ({"content_length": "5", "transfer_encoding": "chunked", "max_body_bytes": 9},
     "both Content-Length and Transfer-Encoding present"),
    ({"content_length": "x", "transfer_encoding": "identity"}, "both Content-Length and Transfer-Encoding present"),
]


@pytest.mark.parametrize("kwargs,message", BODY_REJECTED)
def test_validate_request_body_rejects(kwargs, message):
    assert error_args(RVE, _native.validate_request_body, **kwargs) == (message, "body_validation_error")


@pytest.mark.parametrize(
    "args,exc",
    [
        ((5,), TypeError),
        ((None, b"chunked"), TypeError),
        ((None, None, -1), OverflowError),
        ((None, None, 2**64), OverflowError),
        ((None, None, "0"), TypeError),
        ((None, None, 1.0), TypeError),
    ],
)
def test_validate_request_body_argument_conversion(args, exc):
    with pytest.raises(exc):
        _native.validate_request_body(*args)


# --- validate_request_target -------------------------------------------------

@pytest.mark.parametrize("target", ["/", "/a/b?x=1#frag", "/caf\u00e9", "/%2e%2e/..", "/?#"])
def test_validate_request_target_accepts(target):
    assert _native.validate_request_target(target) is None


@pytest.mark.parametrize("target", ["", "a/b", "*", "http://x/", "/a b", "/a\tb", "/a\x7f", "/\x00", "/a\r\n"])
def test_validate_request_target_rejects(target):
    expected = ("request target is not valid origin-form", "invalid_request_target")
    assert error_args(RVE, _native.validate_request_target, target=target) == expected


# --- validate_trailers -------------------------------------------------------

def test_validate_trailers_accepts():
    assert _native.validate_trailers([]) is None
    assert _native.validate_trailers(fields=[("X-Checksum", "abc")] * 32) is None
    assert _native.validate_trailers([("N", "v" * 8191)]) is None


TRAILERS_REJECTED = [
    ([("Content-Length", "1")], "forbidden trailer field: content-length"),
    ([("ok", "1"), ("HOST", "x"), ("Expect", "y")], "forbidden trailer field: host"),
    ([("x", "1")] * 33 + [("TE", "t")], "forbidden trailer field: te"),
    ([("x", "1")] * 33, "too many trailer fields: 33 exceeds 32"),
    ([("N", "v" * 8192)], "trailer block too large: 8193 exceeds 8192 bytes"),
]


@pytest.mark.parametrize("fields,message", TRAILERS_REJECTED)
def test_validate_trailers_rejects(fields, message):
    assert error_args(ValueError, _native.validate_trailers, fields) == (message, "invalid_trailers")


# Every name a trailer may not carry, as a handler might spell it.
FORBIDDEN_TRAILER_NAMES = [
    "Content-Length", "Transfer-Encoding", "Trailer", "TE", "Connection", "Keep-Alive",
    "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Upgrade", "Host", "Expect",
]


@pytest.mark.parametrize("name", FORBIDDEN_TRAILER_NAMES)
def test_validate_trailers_refuses_each_forbidden_name(name):
    expected = (f"forbidden trailer field: {name.lower()}", "invalid_trailers")
    assert error_args(ValueError, _native.validate_trailers, [("x-sum", "1"), (name, "v")]) == expected
    assert error_args(ValueError, _native.validate_trailers, [(name.lower(), "v")]) == expected


@pytest.mark.parametrize(
    "fields,message",
    [
        ([("bad name", "v"), ("Content-Length", "1")], "invalid header name"),
        ([("n", "a\nb")], "invalid header value (contains a control character)"),
        ([("n" * 257, "v")], "header name too long"),
    ],
)
def test_validate_trailers_bad_field(fields, message):
    assert error_args(_native.HeaderError, _native.validate_trailers, fields) == (message, "invalid_header")


@pytest.mark.parametrize("fields", [None, "x: y", [("a", 1)], [["a", "b"]]])
def test_validate_trailers_argument_types(fields):
    with pytest.raises(TypeError, match="fields"):
        _native.validate_trailers(fields)
    with pytest.raises(TypeError):
        _native.validate_trailers()


# --- validate_interim --------------------------------------------------------

@pytest.mark.parametrize(
    "status,fields",
    [
        (103, None),
        (100, []),
        (199, [("Link", "</a.css>; rel=preload")]),
        (103, [("Connection", "close")]),
        (103, [("Upgrade", "x" * 9000)]),
        (103, [("N", "v" * 8191)]),
    ],
)
def test_validate_interim_accepts(status, fields):
    assert _native.validate_interim(status, fields) is None


INTERIM_REJECTED = [
    (101, None, "not an interim status: 101"),
    (200, None, "not an interim status: 200"),
    (599, [("Content-Length", "1")], "not an interim status: 599"),
    (103, [("Link", "a"), ("content-LENGTH", "1")], "forbidden interim header: content-length"),
    (103, [("Transfer-Encoding", "chunked"), ("Content-Length", "1")], "forbidden interim header: content-length"),
    (103, [("Transfer-Encoding", "chunked")], "forbidden interim header: transfer-encoding"),
    (103, [("N", "v" * 8192)], "interim headers too large: 8193 exceeds 8192 bytes"),
]


@pytest.mark.parametrize("status,fields,message", INTERIM_REJECTED)
def test_validate_interim_rejects(status, fields, message):
    args = error_args(ValueError, _native.validate_interim, status=status, fields=fields)
    assert args == (message, "invalid_interim")


@pytest.mark.parametrize("status", [0, 99, 600, 65535])
def test_validate_interim_status_out_of_range(status):
    assert error_args(ValueError, _native.validate_interim, status, [("a b", "x")]) == (
        f"invalid status code: {status}",
    )


@pytest.mark.parametrize(
    "args,exc",
    [
        ((-1,), OverflowError),
        ((65536,), OverflowError),
        (("103",), TypeError),
        ((True,), None),
        ((600, "Link: x"), TypeError),
        ((103, [("Link",)]), ValueError),
    ],
)
def test_validate_interim_argument_conversion(args, exc):
    if exc is None:
        # bool is an int to the status conversion: 1 is out of range.
        assert error_args(ValueError, _native.validate_interim, *args) == ("invalid status code: 1",)
    else:
        with pytest.raises(exc):
            _native.validate_interim(*args)


def test_validate_interim_bad_field():
    assert error_args(_native.HeaderError, _native.validate_interim, 103, [("", "v")]) == (
        "invalid header name",
        "invalid_header",
    )


def test_function_docs():
    assert _native.validate_interim.__doc__.startswith(
        "Validate an interim (1xx) status + headers without emitting."
    )
    assert _native.validate_trailers.__doc__.startswith(
        "Validate trailer fields without changing the synchronous facade."
    )
    assert _native.validate_request_body.__text_signature__ == (
        "(content_length=None, transfer_encoding=None, max_body_bytes=0)"
    )
    assert _native.validate_interim.__module__ == _native.__name__


# --- parse_method and parse_http_version --------------------------------------

def test_parse_functions_return_value_objects():
    assert _native.parse_method("PROPFIND") == _native.Method("PROPFIND")
    assert type(_native.parse_method(value="get")) is _native.Method
    assert _native.parse_http_version("HTTP/2") == _native.HttpVersion("HTTP/2")
    with pytest.raises(TypeError, match="value"):
        _native.parse_method(b"GET")
    with pytest.raises(TypeError, match="value"):
        _native.parse_http_version(None)


# --- generate_etag -----------------------------------------------------------

@pytest.mark.parametrize(
    "mtime_ns,expected",
    [
        (2_000_000_007, 'W/"5-2-7"'),
        (1_700_000_000_123_456_789, 'W/"5-1700000000-123456789"'),
        (-1_500_000_000, 'W/"5--1-500000000"'),
    ],
)
def test_generate_etag(tmp_path, mtime_ns, expected):
    path = tmp_path / "five.txt"
    path.write_bytes(b"12345")
    os.utime(path, ns=(mtime_ns, mtime_ns))
    file = _native.SecureRoot(str(tmp_path)).resolve_path("/five.txt").file
    assert _native.generate_etag(file) == expected
    assert _native.generate_etag(file=file) == expected


@pytest.mark.parametrize("arg", [None, "five.txt", _native.Method.get()])
def test_generate_etag_needs_resolved_file(arg):
    with pytest.raises(TypeError, match="file"):
        _native.generate_etag(arg)
