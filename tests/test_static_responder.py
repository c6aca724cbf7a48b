import os

import pytest

from tarnwick import _native as n

PLAIN = "text/plain; charset=utf-8"


pytestmark = pytest.mark.usefixtures("no_descriptor_leaks")


@pytest.fixture
def root(tmp_path):
    (tmp_path / "ten.txt").write_bytes(b"0123456789")
    (tmp_path / "blob.bin").write_bytes(b"xx")
    (tmp_path / "noext").write_bytes(b"x")
    (tmp_path / "guide").mkdir()
    (tmp_path / "guide" / "index.html").write_text("<p>")
    for name in ["my dir", "a?b", "100%", "x%41y", "\u00e9t\u00e9", "s+p@q=r;(x)", "h#1"]:
        (tmp_path / name).mkdir()
    (tmp_path / "list").mkdir()
    for name in ["a b", "<&\"'>", "\t", "\u00e9"]:
        (tmp_path / "list" / name).write_text("x")
    (tmp_path / "list" / "sub").mkdir()
    return tmp_path


LISTING = n.StaticPolicyWrapper(directory_listing=True)


def respond(root, *args, policy=None, **kwargs):
    """(status, headers, body bytes or None for an empty body)."""
    resp = n.StaticResponder(n.ServerSecureRoot(str(root), policy)).respond(*args, **kwargs)
    src = resp.body
    return resp.status, resp.headers, (None if src.kind == "empty" else src.read_all())


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(method="get", target="/"), "Method not allowed; use GET, HEAD"),
        (dict(method="POST", target="/", has_body=True), "Method not allowed; use GET, HEAD"),
        (dict(method="GET", target="index.html"), "Invalid request target: target must start with '/'"),
        (dict(method="GET", target=""), "Invalid request target: target must start with '/'"),
        (dict(method="GET", target="/", has_body=True), "Request body not allowed"),
        (dict(method="GET", target="/a\x00b"), "Invalid request target: NUL byte in path"),
        (dict(method="GET", target="/" + "a" * 8192), "Invalid request target: path too long"),
        (dict(method="GET", target="/", default_content_type=""),
         "default content type must be a non-empty value without CR/LF/NUL"),
    ],
)
def test_refusals(root, kwargs, message):
    with pytest.raises(ValueError) as info:
        respond(root, **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "method, target, kwargs, status, body",
    [
        ("GET", "/a/../b", {}, 403, b"Forbidden"),
        ("GET", "/a/../b", {"extra_response_headers": [("bad name", "v")]}, 403, b"Forbidden"),
        ("HEAD", "/missing", {}, 404, b"Not Found"),
        ("GET", "/link", {}, 403, b"Forbidden"),
        ("GET", "/guide", {}, 403, b"Forbidden"),
        ("GET", "/guide/", {"index_pages": []}, 403, b"Forbidden"),
    ],
)
def test_plain_answers(root, method, target, kwargs, status, body):
    os.symlink(root / "ten.txt", root / "link")
    assert respond(root, method, target, policy=LISTING if "index_pages" not in kwargs else None, **kwargs) == (
        status, {"content-type": PLAIN}, body)


def test_file_and_conditionals(root):
    status, headers, body = respond(root, "GET", "/ten.txt")
    assert (status, body, headers["content-type"]) == (200, b"0123456789", PLAIN)
    etag = headers["etag"]
    assert respond(root, "GET", "/ten.txt", headers={"If-None-Match": etag})[0] == 200
    assert respond(root, "GET", "/ten.txt", headers={"if-none-match": etag})[0] == 304
    assert respond(root, "GET", "/ten.txt?q", headers={"range": "bytes=2-5"})[::2] == (206, b"2345")


@pytest.mark.parametrize(
    "target, location",
    [
        ("/guide", "/guide/"), ("/guide?x=1", "/guide/?x=1"), ("/guide?", "/guide/"),
        # Names are encoded again as the client would have to send them.
        ("/my%20dir", "/my%20dir/"), ("/my%20dir?x=1", "/my%20dir/?x=1"), ("/a%3Fb", "/a%3Fb/"),
        ("/100%25", "/100%25/"), ("/x%2541y", "/x%2541y/"), ("/%C3%A9t%C3%A9", "/%C3%A9t%C3%A9/"),
        ("/s+p@q=r;(x)", "/s+p@q=r;(x)/"), ("/h%231", "/h%231/"),
    ],
)
def test_redirects(root, target, location):
    assert respond(root, "GET", target, index_pages=[], default_content_type="text/x") == (
        301, {"location": location}, None)


def test_index_page_before_listing(root):
    status, headers, body = respond(root, "GET", "/guide/", index_pages=["../x", "index.html"], policy=LISTING)
    assert (status, body, headers["content-type"]) == (200, b"<p>", "text/html; charset=utf-8")


def test_listing_page(root):
    status, headers, page = respond(root, "GET", "/list/", index_pages=[], policy=LISTING)
    assert status == 200 and "content-length" not in headers
    assert headers["content-security-policy"] == "default-src 'none'; base-uri 'none'; form-action 'none'"
    expected = (
        '<!DOCTYPE html>\n<html>\n<head><meta charset="utf-8"><title>Directory listing</title></head>\n'
        "<body><h1>Directory listing</h1><ul>\n"
        '<li><a href="%09">&#x9;</a></li>\n'
        '<li><a href="%3C%26%22%27%3E">&lt;&amp;&quot;&#x27;&gt;</a></li>\n'
        '<li><a href="a%20b">a b</a></li>\n'
        '<li><a href="sub/">sub/</a></li>\n'
        '<li><a href="%C3%A9">\u00e9</a></li>\n'
        "</ul>\n</body>\n</html>\n"
    )
    assert page == expected.encode()
    status, headers, body = respond(root, "HEAD", "/list/", index_pages=[], policy=LISTING)
    assert (status, body, headers["content-length"]) == (200, None, str(len(page)))


@pytest.mark.parametrize(
    "target, kwargs, content_type",
    [
        ("/ten.txt", {"mime_overrides": {".TXT": "a/b"}}, PLAIN),
        ("/noext", {"mime_overrides": {"": "a/b"}}, "a/b"),
        ("/ten.txt", {"mime_overrides": {".txt": "a/b"}, "headers": {"range": "bytes=0-0"}}, "a/b"),
        ("/blob.bin", {"default_content_type": "text/plain"}, "text/plain"),
        ("/blob.bin", {"default_content_type": "text/plain", "headers": {"range": "bytes=0-0"}},
         "application/octet-stream"),
        ("/ten.txt", {"mime_overrides": {".txt": "application/octet-stream"}, "default_content_type": "text/plain"},
         "text/plain"),
        ("/guide/", {"index_pages": ["index.html"], "mime_overrides": {".html": "application/octet-stream"},
                     "default_content_type": "text/plain"}, "application/octet-stream"),
    ],
)
def test_content_type_overrides(root, target, kwargs, content_type):
    assert respond(root, "GET", target, **kwargs)[1]["content-type"] == content_type


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        ({"headers": [("a", "b")]}, "headers"),
        ({"has_body": 1}, "has_body"),
        ({"remote_addr": 1}, "remote_addr"),
        ({"index_pages": "index.html"}, "index_pages"),
        ({"mime_overrides": {".a": 1}}, "mime_overrides"),
        ({"extra_response_headers": [("a",)]}, "extra_response_headers"),
    ],
)
def test_argument_types(root, kwargs, arg):
    with pytest.raises(TypeError, match=arg):
        respond(root, "GET", "/", **kwargs)
    with pytest.raises(TypeError, match="root"):
        n.StaticResponder(str(root))


@pytest.mark.parametrize(
    "headers, start, end, result",
    [
        (None, 5, 3, b""),
        (None, 0, 10, "read end exceeds file length"),
        (None, 10, 10, "read start exceeds file length"),
        ({"range": "bytes=2-5"}, 0, 3, b"2345"),
        ({"range": "bytes=2-5"}, 0, 4, "sub-range exceeds body range"),
    ],
)
def test_server_body_source_of_a_file(root, headers, start, end, result):
    resp = n.StaticResponder(n.ServerSecureRoot(str(root))).respond("GET", "/ten.txt", headers=headers)
    src = resp.body
    if headers:
        assert (src.kind, src.length, src.range, repr(src)) == ("file_range", 4, (2, 5), "<BodySource FileRange>")
    else:
        assert (src.kind, src.length, src.range) == ("file_full", 10, None)
    if isinstance(result, bytes):
        assert src.read_range(start, end) == result
    else:
        with pytest.raises(OSError) as info:
            src.read_range(start, end)
        assert info.value.args == (result,)
    assert src.kind == "consumed"
