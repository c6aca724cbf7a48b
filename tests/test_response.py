
import pytest

from tarnwick import _native as n

from test_validation_functions import FORBIDDEN_TRAILER_NAMES

R = n.Response
NOT_ITERABLE = "response iterable must be a synchronous iterable of bytes-like chunks"
ASYNC = "async response producers are not supported; use a synchronous iterable of bytes"


pytestmark = pytest.mark.usefixtures("no_descriptor_leaks")


def body_bytes(resp):
    src = resp.body
    return src.kind, src.read_all()


@pytest.mark.parametrize(
    "make",
    [
        lambda s: R.empty(s),
        lambda s: R.bytes(s, b"x"),
        lambda s: R.text(s, "x"),
        lambda s: R.stream(s, []),
        lambda s: R.stream_with_trailers(s, []),
        lambda s: n.Response.bytes(200, b"").body.to_response(s),
    ],
)
def test_status_checks(make):
    for status in (99, 600):
        with pytest.raises(ValueError) as info:
            make(status)
        assert info.value.args == (f"status code {status} is outside 100-599",)
    for status in (-1, 65536):
        with pytest.raises(OverflowError):
            make(status)
    with pytest.raises(TypeError, match="status"):
        make("200")
    assert [make(s).status for s in (100, 599)] == [100, 599]


@pytest.mark.parametrize(
    "resp, kind, data, headers",
    [
        (R.empty(204), "empty", b"", {}),
        (R.bytes(200, bytearray(b"ab"), {"x-a": "1"}), "bytes", b"ab", {"x-a": "1"}),
        (R.bytes(200, [0, 255]), "bytes", b"\x00\xff", {}),
        (R.text(200, "\u00e9"), "bytes", b"\xc3\xa9", {"content-type": "text/plain; charset=utf-8"}),
        (R.text(200, "t", {"content-type": "a/b"}), "bytes", b"t", {"content-type": "a/b"}),
        (R.text(200, "t", {"Content-Type": "a/b"}), "bytes", b"t",
         {"Content-Type": "a/b", "content-type": "text/plain; charset=utf-8"}),
        (R.text(200, "t", None), "bytes", b"t", {"content-type": "text/plain; charset=utf-8"}),
    ],
)
def test_constructors(resp, kind, data, headers):
    assert (resp.headers, body_bytes(resp)) == (headers, (kind, data))
    assert repr(resp) == f"<Response {resp.status}>"


@pytest.mark.parametrize(
    "call, error, arg",
    [
        (lambda: R.bytes(200, "text"), TypeError, "data"),
        (lambda: R.text(200, b"x"), TypeError, "text"),
        (lambda: R.bytes(200, b"", [("a", "b")]), TypeError, "headers"),
        (lambda: R.bytes(200, b"", {"a": 1}), TypeError, "headers"),
        (lambda: R.body_source(200, b"x", None), TypeError, "body"),
        (lambda: R.body_source(200, R.empty(200).body), TypeError, "headers"),
        (lambda: R.stream(200, [], content_length=-1), OverflowError, None),
        (lambda: R.stream(200, [], content_length="1"), TypeError, "content_length"),
        (lambda: R.stream_with_trailers(200, [], trailers="ab"), TypeError, "trailers"),
        (lambda: R.stream_with_trailers(200, [], trailers=[["a", "b"]]), TypeError, "trailers"),
    ],
)
def test_argument_types(call, error, arg):
    with pytest.raises(error, match=arg):
        call()


async def agen():
    yield b"x"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: R.stream(200, 5), TypeError, NOT_ITERABLE),
        (lambda: R.stream(200, agen()), TypeError, ASYNC),
        (lambda: R.stream_with_trailers(200, 5), TypeError, NOT_ITERABLE),
        (lambda: R.stream_with_trailers(200, agen()), TypeError, NOT_ITERABLE),
        (lambda: R.stream_with_trailers(200, [], trailers=[("content-length", "1")]), ValueError,
         "invalid trailers: forbidden trailer field: content-length"),
        (lambda: R.stream_with_trailers(200, [], trailers=[("x-a", "1")] * 33), ValueError,
         "invalid trailers: too many trailer fields: 33 exceeds 32"),
        (lambda: R.stream_with_trailers(200, [], trailers=[("bad name", "1")]), ValueError,
         "invalid response trailer: invalid header name"),
        (lambda: R.stream_with_trailers(200, [], trailers=[("x-a", "a\nb")]), ValueError,
         "invalid response trailer: invalid header value (contains a control character)"),
    ],
)
def test_stream_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert info.value.args == (message,)


@pytest.mark.parametrize("name", FORBIDDEN_TRAILER_NAMES)
def test_stream_refuses_each_forbidden_trailer_name(name):
    with pytest.raises(ValueError) as info:
        R.stream_with_trailers(200, [], trailers=[("x-sum", "1"), (name, "v")])
    assert info.value.args == (f"invalid trailers: forbidden trailer field: {name.lower()}",)


def test_stream_keeps_the_iterable_unadvanced_and_cannot_be_cloned():
    pulled = []

    def gen():
        pulled.append(1)
        yield b"x"

    for resp in (R.stream(200, gen(), {"x-a": "1"}, 1), R.stream_with_trailers(200, gen(), None, None, [("x-t", "v")])):
        with pytest.raises(ValueError) as info:
            resp.body
        assert info.value.args == ("streamed response body is one-shot and cannot be cloned",)
        assert resp.status == 200
    assert pulled == []


def test_body_reads_are_independent_copies():
    resp = R.bytes(200, b"abc")
    first, second = resp.body, resp.body
    assert first.read_all() == b"abc"
    assert (second.kind, second.read_range(1, 1)) == ("bytes", b"b")
    assert body_bytes(resp) == ("bytes", b"abc")


def test_body_source_takes_the_source_once():
    src = R.bytes(200, b"abc").body
    with pytest.raises(ValueError):
        R.body_source(600, src, None)
    assert src.kind == "bytes"  # a refused status leaves it untouched
    resp = R.body_source(201, src, {"x-a": "1"})
    assert (src.kind, resp.status, resp.headers, body_bytes(resp)) == ("consumed", 201, {"x-a": "1"}, ("bytes", b"abc"))
    for call in (lambda: R.body_source(200, src, None), src.to_response):
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == ("BodySource already consumed",)


def test_to_response():
    src = R.bytes(200, b"abc").body
    resp = src.to_response()
    assert (src.kind, resp.status, resp.headers, body_bytes(resp)) == ("consumed", 200, {}, ("bytes", b"abc"))
    assert R.empty(200).body.to_response(status=404).status == 404


def test_file_body_is_cloned_per_read(tmp_path):
    (tmp_path / "f.txt").write_bytes(b"0123456789")
    resp = n.StaticResponder(n.ServerSecureRoot(str(tmp_path))).respond("GET", "/f.txt", headers={"range": "bytes=2-5"})
    first, second = resp.body, resp.body
    assert (first.kind, first.range, first.read_all()) == ("file_range", (2, 5), b"2345")
    assert second.read_range(0, 1) == b"23"
    assert resp.body.to_response(200).body.read_all() == b"2345"


def test_class_rules():
    with pytest.raises(TypeError):
        R()
    with pytest.raises(TypeError):
        type("Sub", (R,), {})
    resp = R.empty(200)
    with pytest.raises(AttributeError):
        resp.status = 201
    with pytest.raises(AttributeError):
        resp.other = 1
    assert (R.__module__, R.__doc__) == ("builtins", None)
    assert R.stream.__text_signature__ == "(status, iterable, headers=None, content_length=None)"
    assert R.body_source.__text_signature__ == "(status, body, headers)"
    assert R.stream.__doc__.startswith("Incrementally produced response body from a synchronous iterable.")
    assert R.stream_with_trailers.__doc__.startswith("Incrementally produced response with one terminal trailer block.")
    assert R.body.__doc__ == (
        "Returns a clone of the body. The first call extracts; subsequent\n"
        "calls re-clone from internal state. For hot paths, use the\n"
        "internal conversion directly."
    )
    assert n.ServerBodySource.to_response.__text_signature__ == "($self, status=200)"
    assert n.StaticResponder.__text_signature__ == "(root)"
