"""Method, HttpVersion, HeaderBlock, ConnectionInfo and CanonicalRequest."""

import pytest

from tarnwick import _native

Method = _native.Method
HttpVersion = _native.HttpVersion
HeaderBlock = _native.HeaderBlock
ConnectionInfo = _native.ConnectionInfo
CanonicalRequest = _native.CanonicalRequest


def error_args(exc_type, fn, *args, **kwargs):
    """The args of the exception of exactly exc_type that fn raises."""
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc_type
    return info.value.args


# --- Method -----------------------------------------------------------------

# text, is_safe, is_idempotent, permits_static_resolution
METHOD_FLAGS = [
    ("GET", True, True, True),
    ("HEAD", True, True, True),
    ("OPTIONS", True, True, False),
    ("TRACE", True, True, False),
    ("PUT", False, True, False),
    ("DELETE", False, True, False),
    ("POST", False, False, False),
    ("PATCH", False, False, False),
    ("get", False, False, False),
    ("M-SEARCH", False, False, False),
]


@pytest.mark.parametrize("text,safe,idempotent,static", METHOD_FLAGS)
def test_method_flags(text, safe, idempotent, static):
    m = Method(text)
    assert (m.as_str, str(m)) == (text, text)
    assert (m.is_safe, m.is_idempotent, m.permits_static_resolution) == (safe, idempotent, static)


@pytest.mark.parametrize(
    "text,message",
    [
        ("", "method must not be empty"),
        ("GE T", "method contains invalid characters"),
        ("GET/", "method contains invalid characters"),
        ("G\u00e9T", "method contains invalid characters"),
    ],
)
def test_method_rejected(text, message):
    assert error_args(_native.MethodError, Method, text) == (message, "invalid_method")
    assert error_args(_native.MethodError, _native.parse_method, value=text) == (message, "invalid_method")


def test_method_without_length_limit():
    text = "X" * 20000
    assert Method(value=text).as_str == text


@pytest.mark.parametrize(
    "factory,text",
    [(Method.get, "GET"), (Method.head, "HEAD"), (Method.post, "POST"), (Method.put, "PUT"),
     (Method.delete, "DELETE"), (Method.patch, "PATCH")],
)
def test_method_factories(factory, text):
    assert factory() == Method(text)
    assert factory().as_str == text


def test_method_equality_is_exact_and_by_class():
    assert Method("GET") == Method.get()
    assert not (Method("GET") != Method.get())
    assert Method("get") != Method.get()
    assert Method("GET") != "GET"
    assert not (Method("GET") == "GET")
    with pytest.raises(TypeError):
        Method("GET") < Method("PUT")
    with pytest.raises(TypeError):
        Method("GET") >= Method("PUT")


# Stable across processes: SipHash-1-3 with zero keys over the text and 0xFF.
@pytest.mark.parametrize(
    "text,expected",
    [("GET", 2065464558312699226), ("get", -167076561048243837), ("HEAD", -2390478122437057475),
     ("M-SEARCH", -8278347127746786793)],
)
def test_method_hash(text, expected):
    assert hash(Method(text)) == expected
    assert len({Method(text), Method(text)}) == 1


@pytest.mark.parametrize(
    "text,expected",
    [("GET", 'Method("GET")'), ("it's", "Method(\"it's\")")],
)
def test_method_repr(text, expected):
    assert repr(Method(text)) == expected


# --- HttpVersion -------------------------------------------------------------

# text, major, minor, hash (SipHash-1-3 of the index as 8 little-endian bytes)
VERSIONS = [
    ("HTTP/1.0", 1, 0, -4800647303603446203),
    ("HTTP/1.1", 1, 1, 2206609067086327257),
    ("HTTP/2", 2, 0, -6569889354672326634),
    ("HTTP/3", 3, 0, -176652938616201990),
]


@pytest.mark.parametrize("text,major,minor,expected_hash", VERSIONS)
def test_http_version_values(text, major, minor, expected_hash):
    for v in (HttpVersion(text), HttpVersion(value=text), _native.parse_http_version(text)):
        assert (v.major, v.minor, str(v)) == (major, minor, text)
        assert repr(v) == f'HttpVersion("{text}")'
        assert hash(v) == expected_hash
        assert v == HttpVersion(text)


@pytest.mark.parametrize("text", ["http/1.1", "HTTP/1.2", "HTTP/2.0", "", " HTTP/1.1"])
def test_http_version_rejected(text):
    expected = ("unsupported HTTP version", "unsupported_version")
    assert error_args(_native.HttpVersionError, HttpVersion, text) == expected
    assert error_args(_native.HttpVersionError, _native.parse_http_version, text) == expected


def test_http_version_factories_equality_and_no_ordering():
    assert HttpVersion.http11() == HttpVersion("HTTP/1.1")
    assert HttpVersion.http10() == HttpVersion("HTTP/1.0")
    assert HttpVersion.http10() != HttpVersion.http11()
    assert HttpVersion("HTTP/1.1") != "HTTP/1.1"
    assert hash(HttpVersion.http11()) == hash(HttpVersion("HTTP/1.1"))
    with pytest.raises(TypeError):
        HttpVersion.http10() < HttpVersion.http11()


# --- HeaderBlock -------------------------------------------------------------

def test_header_block_keeps_order_case_and_trims_values():
    block = HeaderBlock([("X-A", "  one \t"), ("x-a", "t\two"), ("Other", "")])
    expected = [("X-A", "one"), ("x-a", "t\two"), ("Other", "")]
    assert block.iter() == expected
    assert list(block) == expected
    assert [pair for pair in block] == expected
    assert (len(block), block.len, block.is_empty, bool(block)) == (3, 3, False, True)
    assert block.get_first("X-a") == "one"
    assert block.get_all("X-A") == ["one", "t\two"]
    assert block.get_unique("other") == ""
    assert block.contains("OTHER") and not block.contains("missing")
    assert block.get_first("missing") is None and block.get_unique("missing") is None
    assert block.get_all("missing") == []
    assert block.get_first("bad name") is None
    assert repr(block) == "HeaderBlock(len=3)"


def test_header_block_duplicate_unique_access():
    block = HeaderBlock(fields=[("Accept", "a"), ("ACCEPT", "b")])
    args = error_args(_native.DuplicateHeaderError, block.get_unique, "aCCept")
    assert args == ("header 'aCCept' has 2 values; use get_all() to access all", "aCCept", 2)
    assert type(args[2]) is int
    assert not isinstance(_native.DuplicateHeaderError("m"), _native.HeaderError)


@pytest.mark.parametrize("fields", [None, [], ()])
def test_header_block_empty(fields):
    block = HeaderBlock() if fields is None else HeaderBlock(fields)
    assert (len(block), block.len, block.is_empty, bool(block), block.iter()) == (0, 0, True, False, [])
    assert HeaderBlock(None).is_empty


@pytest.mark.parametrize(
    "name,value,message",
    [
        ("", "v", "invalid header name"),
        ("a b", "v", "invalid header name"),
        ("n\u00e9", "v", "invalid header name"),
        ("n" * 256 + "x", "v", "header name too long"),
        ("a b" * 100, "v", "header name too long"),
        ("name", "a\nb", "invalid header value (contains a control character)"),
        ("name", "a\x7fb", "invalid header value (contains a control character)"),
        ("name", "a\x00", "invalid header value (contains a control character)"),
    ],
)
def test_header_block_rejects_fields(name, value, message):
    fields = [("First", "ok"), (name, value)]
    assert error_args(_native.HeaderError, HeaderBlock, fields) == (message, "invalid_header")
    request = CanonicalRequest("GET", "/", headers=fields)
    assert request.headers == fields
    assert error_args(_native.HeaderError, request.header_block) == (message, "invalid_header")


def test_header_block_limits_accept():
    name = "n" * 256
    assert HeaderBlock([(name, "v")]).get_first(name) == "v"
    assert HeaderBlock([("!#$%&'*+-.^_`|~09azAZ", "\u00e9 ok")]).iter()[0][1] == "\u00e9 ok"


@pytest.mark.parametrize(
    "fields,exc",
    [
        ("Accept: a", TypeError),
        (b"ab", TypeError),
        ([["Accept", "a"]], TypeError),
        ([("Accept", b"a")], TypeError),
        ([("Accept", 1)], TypeError),
        (42, TypeError),
        ([("Accept",)], ValueError),
        ([("Accept", "a", "b")], ValueError),
    ],
)
def test_header_block_argument_conversion(fields, exc):
    with pytest.raises(exc):
        HeaderBlock(fields)


@pytest.mark.parametrize("method", ["get_first", "get_all", "get_unique", "contains"])
def test_header_block_lookup_needs_str(method):
    block = HeaderBlock([("A", "1")])
    with pytest.raises(TypeError, match="name"):
        getattr(block, method)(b"A")
    assert getattr(block, method)(name="a") in ("1", ["1"], True)


# --- ConnectionInfo ----------------------------------------------------------

def test_connection_info_defaults_and_repr():
    info = ConnectionInfo()
    assert (info.local_addr, info.remote_addr, info.scheme) == (None, None, "http")
    assert (info.tls_protocol_version, info.tls_server_name, info.is_tls) == (None, None, False)
    assert repr(info) == 'ConnectionInfo(local_addr=None, remote_addr=None, scheme="http", is_tls=false)'


@pytest.mark.parametrize(
    "kwargs,is_tls",
    [
        ({"tls_server_name": "example.test"}, True),
        ({"tls_protocol_version": "TLSv1.3"}, True),
        ({"scheme": "https"}, False),
    ],
)
def test_connection_info_is_tls(kwargs, is_tls):
    assert ConnectionInfo(**kwargs).is_tls is is_tls


def test_connection_info_stores_texts_as_given():
    info = ConnectionInfo("127.0.0.1:80", "[::1]:5\"", "https", "TLSv1.3", "h\u00e9")
    assert (info.local_addr, info.remote_addr, info.scheme) == ("127.0.0.1:80", "[::1]:5\"", "https")
    assert (info.tls_protocol_version, info.tls_server_name) == ("TLSv1.3", "h\u00e9")
    assert repr(info) == (
        'ConnectionInfo(local_addr=Some("127.0.0.1:80"), remote_addr=Some("[::1]:5\\""), '
        'scheme="https", is_tls=true)'
    )


@pytest.mark.parametrize("scheme", ["HTTPS", "ftp", "", "http "])
def test_connection_info_scheme_rejected(scheme):
    assert error_args(ValueError, ConnectionInfo, scheme=scheme) == ("scheme must be 'http' or 'https'",)


@pytest.mark.parametrize("kwargs", [{"scheme": None}, {"local_addr": 1}, {"tls_server_name": b"x"}])
def test_connection_info_argument_types(kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        ConnectionInfo(**kwargs)


# --- CanonicalRequest --------------------------------------------------------

def test_canonical_request_defaults():
    r = CanonicalRequest("GET", "/index.html")
    assert (r.method, r.path, r.version, r.scheme, r.headers) == ("GET", "/index.html", "HTTP/1.1", "http", [])
    assert (r.query, r.remote_addr, r.local_addr) == (None, None, None)
    assert (r.is_get, r.is_head) == (True, False)
    assert r.header_block().is_empty
    assert repr(r) == 'CanonicalRequest(method="GET", path="/index.html", version="HTTP/1.1")'


def test_canonical_request_stores_everything_as_given():
    headers = [("Host", " example.test "), ("X", "1")]
    r = CanonicalRequest(
        method="HEAD", path="/a b\t", version="HTTP/2", headers=headers, query="q=1",
        remote_addr="peer", local_addr="local", scheme="gopher",
    )
    assert (r.method, r.path, r.version, r.scheme) == ("HEAD", "/a b\t", "HTTP/2", "gopher")
    assert (r.query, r.remote_addr, r.local_addr) == ("q=1", "peer", "local")
    assert (r.is_get, r.is_head) == (False, True)
    assert r.headers == headers and r.headers is not r.headers
    assert r.header_block().iter() == [("Host", "example.test"), ("X", "1")]
    assert repr(r) == 'CanonicalRequest(method="HEAD", path="/a b\\t", version="HTTP/2")'


@pytest.mark.parametrize(
    "args,exc,expected",
    [
        (("get", "/"), None, None),
        (("", "/"), _native.MethodError, ("method must not be empty", "invalid_method")),
        (("GET", "/", "HTTP/1.2"), _native.HttpVersionError, ("unsupported HTTP version", "unsupported_version")),
        (("GET", "relative"), ValueError, ("path must start with '/'",)),
        (("GET", ""), ValueError, ("path must start with '/'",)),
        (("BAD METHOD", "relative", "HTTP/9"), _native.MethodError,
         ("method contains invalid characters", "invalid_method")),
        (("GET", "relative", "HTTP/9"), _native.HttpVersionError,
         ("unsupported HTTP version", "unsupported_version")),
    ],
)
def test_canonical_request_checks_in_order(args, exc, expected):
    if exc is None:
        assert CanonicalRequest(*args).is_get is False
    else:
        assert error_args(exc, CanonicalRequest, *args) == expected


@pytest.mark.parametrize(
    "kwargs,exc",
    [
        ({"method": b"GET", "path": "relative"}, TypeError),
        ({"method": "", "path": "/", "headers": "Host: x"}, TypeError),
        ({"method": "", "path": "/", "query": 1}, TypeError),
        ({"method": "GET", "path": "/", "headers": [("a",)]}, ValueError),
        ({"method": "GET"}, TypeError),
    ],
)
def test_canonical_request_converts_before_checking(kwargs, exc):
    with pytest.raises(exc):
        CanonicalRequest(**kwargs)


# --- shared class rules ------------------------------------------------------

CONSTRUCTIBLE = [
    (Method, ("GET",), "Method(value)"),
    (HttpVersion, ("HTTP/1.1",), "HttpVersion(value)"),
    (HeaderBlock, (), "HeaderBlock(fields=None)"),
    (ConnectionInfo, (), 'ConnectionInfo(local_addr=None, remote_addr=None, scheme="http", '
                         'tls_protocol_version=None, tls_server_name=None)'),
    (CanonicalRequest, ("GET", "/"), 'CanonicalRequest(method, path, version="HTTP/1.1", headers=None, '
                                     'query=None, remote_addr=None, local_addr=None, scheme="http")'),
]


@pytest.mark.parametrize("cls,args,signature", CONSTRUCTIBLE)
def test_class_rules(cls, args, signature):
    assert cls.__module__ == "builtins"
    assert cls.__name__ + cls.__text_signature__ == signature
    assert cls.__doc__ == ""
    obj = cls(*args)
    with pytest.raises(AttributeError):
        obj.anything = 1
    prop = next(name for name, v in vars(cls).items() if type(v).__name__ == "getset_descriptor")
    with pytest.raises(AttributeError):
        setattr(obj, prop, 1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_identity_equality_for_plain_value_classes():
    a, b = HeaderBlock(), HeaderBlock()
    assert a != b and a == a
    assert CanonicalRequest("GET", "/") != CanonicalRequest("GET", "/")
