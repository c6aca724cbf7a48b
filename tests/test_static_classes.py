import os

import pytest

from tarnwick import _native as n


pytestmark = pytest.mark.usefixtures("no_descriptor_leaks")


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "ten.txt").write_bytes(b"0123456789")
    (tmp_path / "guide").mkdir()
    (tmp_path / "guide" / "b.html").write_text("b")
    (tmp_path / "guide" / "a").mkdir()
    (tmp_path / ".hidden").mkdir()
    (tmp_path / ".hidden" / "x").write_text("x")
    (tmp_path / "noext").write_bytes(b"")
    os.symlink(tmp_path / "ten.txt", tmp_path / "link.txt")
    return tmp_path


def _file(tree, name="ten.txt"):
    return n.SecureRoot(str(tree)).resolve_path("/" + name).file


# ---------------------------------------------------------------- policies


@pytest.mark.parametrize(
    "obj, text",
    [
        (n.PathPolicy(), "PathPolicy(allow_dotfiles=false, reject_backslash=true)"),
        (n.PathPolicy(True, False), "PathPolicy(allow_dotfiles=true, reject_backslash=false)"),
        (n.StaticPolicy(), "StaticPolicy(directory_listing=false, follow_symlinks=false, allow_dotfiles=false)"),
        (
            n.StaticPolicy(True, False, allow_dotfiles=True),
            "StaticPolicy(directory_listing=true, follow_symlinks=false, allow_dotfiles=true)",
        ),
    ],
)
def test_policy_reprs(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize("cls", [n.StaticPolicy, n.StaticPolicyWrapper])
def test_static_policy_switches(cls):
    assert (cls().directory_listing, cls().follow_symlinks, cls().allow_dotfiles) == (False, False, False)
    p = cls(True, False, True)
    assert (p.directory_listing, p.follow_symlinks, p.allow_dotfiles) == (True, False, True)
    with pytest.raises(AttributeError):
        p.directory_listing = False


@pytest.mark.parametrize(
    "make, arg",
    [
        (lambda: n.PathPolicy(allow_dotfiles=1), "allow_dotfiles"),
        (lambda: n.PathPolicy(reject_backslash="yes"), "reject_backslash"),
        (lambda: n.StaticPolicy(follow_symlinks=0), "follow_symlinks"),
        (lambda: n.StaticPolicyWrapper(directory_listing=1), "directory_listing"),
        (lambda: n.RequestTarget.parse("/a", policy=n.StaticPolicy()), "policy"),
        (lambda: n.SecureRoot(b"/tmp"), "path"),
        (lambda: n.SecureRoot("/tmp", policy=n.StaticPolicyWrapper()), "policy"),
        (lambda: n.SecureRoot("/tmp").resolve("/a"), "target"),
        (lambda: n.ServerSecureRoot("/tmp", policy=n.StaticPolicy()), "policy"),
    ],
)
def test_wrong_argument_types_name_the_argument(make, arg):
    with pytest.raises(TypeError, match=arg):
        make()


def test_wrapper_has_default_repr():
    assert repr(n.StaticPolicyWrapper()).startswith("<builtins.StaticPolicyWrapper object at ")


@pytest.mark.parametrize(
    "cls",
    [n.RequestTarget, n.ResolvedResource, n.ResolvedFile, n.ResolvedDirectory, n.ResponsePlan, n.BodySource,
     n.ServerBodySource],
)
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# ---------------------------------------------------------------- request targets


@pytest.mark.parametrize(
    "raw, policy, exc, message, code",
    [
        ("/a/../b", None, n.PathPolicyError, "parent component (..)", "traversal_denied"),
        ("/a/./b", None, n.RequestTargetError, "current component (.)", "current_component"),
        ("/.env", None, n.PathPolicyError, "dotfile denied", "dotfile_denied"),
        ("/a%2Fb", None, n.PathPolicyError, "separator ambiguity", "separator_ambiguity"),
        ("/a%zz", None, n.PathPolicyError, "malformed percent encoding", "malformed_percent_encoding"),
        ("/a%FF", None, n.RequestTargetError, "invalid UTF-8", "invalid_utf8"),
        ("/" + "a" * 8192, None, n.RequestTargetError, "path too long", "path_too_long"),
        ("/CON", None, n.RequestTargetError, "Windows reserved name denied", "windows_reserved_name_denied"),
        ("/a\\b", n.PathPolicy(), n.PathPolicyError, "separator ambiguity", "separator_ambiguity"),
    ],
)
def test_parse_refusals(raw, policy, exc, message, code):
    with pytest.raises(exc) as info:
        n.RequestTarget.parse(raw, policy)
    assert info.value.args == (message, code)
    assert isinstance(info.value, n.TarnwickError)


def test_parse_results():
    t = n.RequestTarget.parse("/a%20b/c.txt")
    assert (str(t), t.decoded_path, t.components) == ("/a b/c.txt", "/a b/c.txt", ["a b", "c.txt"])
    assert repr(t) == 'RequestTarget("/a b/c.txt")'
    assert n.RequestTarget.parse("/.env", policy=n.PathPolicy(allow_dotfiles=True)).components == [".env"]
    assert repr(n.RequestTarget.parse("/%C3%A9%22")) == 'RequestTarget("/\u00e9\\"")'


# ---------------------------------------------------------------- secure roots


def test_secure_root_open_failures(tree):
    with pytest.raises(n.SecureRootError) as info:
        n.SecureRoot(str(tree / "ten.txt"))
    assert info.value.args == ("root path is not a directory", "io_error")
    with pytest.raises(n.SecureRootError) as info:
        n.SecureRoot(str(tree / "missing"))
    assert info.value.args == ("No such file or directory (os error 2)", "io_error")


def test_secure_root_values(tree):
    root = n.SecureRoot(tree, n.StaticPolicy(directory_listing=True))  # an os.PathLike
    assert repr(root) == 'SecureRoot("%s")' % os.path.realpath(tree)
    assert repr(root.policy) == "StaticPolicy(directory_listing=true, follow_symlinks=false, allow_dotfiles=false)"


def test_root_repr_escapes_bytes_outside_utf8(tmp_path):
    odd = tmp_path / os.fsdecode(b"r\xff\xc3\xa9\t")
    odd.mkdir()
    assert repr(n.SecureRoot(str(odd))) == 'SecureRoot("%s/r\\xff\u00e9\\t")' % os.path.realpath(tmp_path)


@pytest.mark.parametrize(
    "policy, path, kind, text",
    [
        (None, "/ten.txt", "file", "ResolvedResource(kind='file')"),
        (None, "/guide", "directory", "ResolvedResource(kind='directory')"),
        (None, "/", "directory", "ResolvedResource(kind='directory')"),
        (None, "/missing", "not_found", "ResolvedResource(kind='not_found')"),
        (None, "/link.txt", "denied", "ResolvedResource(kind='denied', reason=\"symlink denied\")"),
        (n.StaticPolicy(follow_symlinks=True), "/link.txt", "file", "ResolvedResource(kind='file')"),
        (n.StaticPolicy(allow_dotfiles=True), "/.hidden", "directory", "ResolvedResource(kind='directory')"),
    ],
)
def test_resolution_kinds(tree, policy, path, kind, text):
    res = n.SecureRoot(str(tree), policy).resolve_path(path)
    assert res.kind == kind and repr(res) == text
    flags = (res.is_file, res.is_directory, res.is_not_found, res.is_denied, res.is_error)
    assert flags == tuple(k == kind for k in ("file", "directory", "not_found", "denied", "error"))


def test_resolve_with_parsed_target_keeps_its_flags(tree):
    root = n.SecureRoot(str(tree))
    target = n.RequestTarget.parse("/guide/b.html")
    assert root.resolve(target).file.safe_relative_components == ["guide", "b.html"]
    # Parsed with dotfiles allowed, then resolved under a root that refuses them.
    hidden = n.RequestTarget.parse("/.hidden/x", n.PathPolicy(allow_dotfiles=True))
    assert root.resolve(hidden).denied_reason == ("dotfile denied", "dotfile_denied")
    with pytest.raises(n.PathPolicyError):
        root.resolve_path("/.hidden/x")
    assert root.resolve_path("/.hidden/x", n.PathPolicy(allow_dotfiles=True)).kind == "denied"


@pytest.mark.parametrize(
    "path, accessor, message, code",
    [
        ("/missing", "file", "resource is not a file", "not_a_file"),
        ("/missing", "directory", "resource is not a directory", "not_a_directory"),
        ("/missing", "denied_reason", "resource is not denied", "not_denied"),
        ("/guide", "file", "resource is not a file", "not_a_file"),
        ("/ten.txt", "directory", "resource is not a directory", "not_a_directory"),
    ],
)
def test_accessor_of_another_kind(tree, path, accessor, message, code):
    res = n.SecureRoot(str(tree)).resolve_path(path)
    with pytest.raises(n.TarnwickError) as info:
        getattr(res, accessor)
    assert type(info.value) is n.TarnwickError
    assert info.value.args == (message, code)


def test_file_taken_once(tree):
    res = n.SecureRoot(str(tree)).resolve_path("/ten.txt")
    first, second = res.file, res.file
    for f in (first, second):
        assert (f.length, f.content_type, repr(f)) == (10, "text/plain; charset=utf-8", 'ResolvedFile(length=10, content_type="text/plain; charset=utf-8")')
    plan = second.plan_response()
    assert plan.status == 200
    with pytest.raises(n.BodySourceError) as info:
        second.body_for_plan(plan)
    assert info.value.args == ("resolved file already consumed", "already_consumed")
    assert first.body_for_plan(plan).read_all() == b"0123456789"


# ---------------------------------------------------------------- directories


def test_directory_listing_and_children(tree):
    root = n.SecureRoot(str(tree))
    d = root.resolve_path("/guide").directory
    assert d.safe_relative_components == ["guide"]
    assert repr(d) == 'ResolvedDirectory(components=["guide"])'
    assert d.list() == [("a", True), ("b.html", False)]
    assert d.resolve_child("b.html").file.safe_relative_components == ["guide", "b.html"]
    assert d.resolve_child("a").kind == "directory"
    assert d.resolve_child("zz").kind == "not_found"
    assert d.resolve_child("..").denied_reason == ("parent component (..)", "traversal_denied")
    assert d.resolve_child(".x").denied_reason == ("dotfile denied", "dotfile_denied")
    assert repr(root.resolve_path("/").directory) == "ResolvedDirectory(components=[])"


def test_root_listing_skips_links_and_dotfiles(tree):
    names = [name for name, _ in n.SecureRoot(str(tree)).resolve_path("/").directory.list()]
    assert names == ["guide", "noext", "ten.txt"]


def test_dot_directory_is_found_again_under_the_root_policy(tree):
    # The stored components are used as they are, under the root's own policy.
    root = n.SecureRoot(str(tree), n.StaticPolicy(allow_dotfiles=True))
    d = root.resolve_path("/.hidden").directory
    assert d.list() == [("x", False)]
    assert d.resolve_child("x").file.safe_relative_components == [".hidden", "x"]


@pytest.mark.parametrize(
    "target, name",
    [("/x%2541y", "x%41y"), ("/100%25", "100%"), ("/p%252Fq", "p%2Fq"), ("/n%2500", "n%00")],
)
def test_directory_names_are_not_decoded_again(tmp_path, target, name):
    (tmp_path / name).mkdir()
    (tmp_path / name / "inner").write_bytes(b"x")
    # A decoy that a second decoding of "x%41y" would reach.
    (tmp_path / "xAy").mkdir()
    (tmp_path / "xAy" / "decoy").write_bytes(b"x")
    d = n.SecureRoot(str(tmp_path)).resolve_path(target).directory
    assert d.safe_relative_components == [name]
    assert d.list() == [("inner", False)]
    assert d.resolve_child("inner").file.safe_relative_components == [name, "inner"]
    assert d.resolve_child("decoy").kind == "not_found"


def test_removed_directory(tree):
    d = n.SecureRoot(str(tree)).resolve_path("/guide/a").directory
    os.rmdir(tree / "guide" / "a")
    for call in (d.list, lambda: d.resolve_child("x")):
        with pytest.raises(n.SecureRootError) as info:
            call()
        assert info.value.args == ("path does not resolve to a directory", "not_a_directory")


def test_listing_is_bounded_and_sorted(tmp_path):
    for i in range(5000):
        (tmp_path / ("f%05d" % (4999 - i))).touch()
    entries = n.SecureRoot(str(tmp_path)).resolve_path("/").directory.list()
    assert len(entries) == 4096
    assert entries == sorted(entries)


# ---------------------------------------------------------------- planning and bodies


@pytest.mark.parametrize(
    "method, headers, status, kind, rng",
    [
        ("GET", None, 200, "file_full", None),
        ("HEAD", None, 200, "empty", None),
        ("GET", [("Range", "bytes=2-5")], 206, "file_range", (2, 5)),
        ("GET", [("range", "bytes=20-30")], 416, "empty", None),
        ("GET", [("if-match", '"nope"')], 412, "empty", None),
        ("GET", [("x-other", "1"), ("RANGE", "bytes=-3")], 206, "file_range", (7, 9)),
    ],
)
def test_plans(tree, method, headers, status, kind, rng):
    f = _file(tree)
    for plan in (f.plan_response(method, headers), f.plan_conditional_response(method=method, headers=headers)):
        assert (plan.status, plan.body_kind, plan.range) == (status, kind, rng)
        assert repr(plan) == 'ResponsePlan(status=%d, body_kind="%s")' % (status, kind)


def test_last_conditional_header_wins(tree):
    f = _file(tree)
    etag = dict(f.plan_response().headers)["etag"]
    assert f.plan_response(headers=[("if-none-match", '"other"'), ("If-None-Match", etag)]).status == 304
    assert f.plan_response(headers=[("If-None-Match", etag), ("if-none-match", '"other"')]).status == 200
    names = [name for name, _ in f.plan_response().headers]
    assert names == [name.lower() for name in names] and "etag" in names


@pytest.mark.parametrize(
    "kwargs, exc, args",
    [
        ({"method": "POST"}, n.RequestValidationError, ("unsupported method: POST", "method_not_allowed")),
        ({"method": "get"}, n.RequestValidationError, ("unsupported method: get", "method_not_allowed")),
        ({"method": "POST", "headers": [("a", 1)]}, n.RequestValidationError,
         ("headers must be a list of (name, value) tuples", "invalid_headers")),
        ({"headers": [("a", "b", "c")]}, n.RequestValidationError,
         ("headers must be a list of (name, value) tuples", "invalid_headers")),
        ({"headers": [["a", "b"]]}, n.RequestValidationError,
         ("headers must be a list of (name, value) tuples", "invalid_headers")),
        ({"headers": {"a": "b"}}, TypeError, None),
        ({"method": 1}, TypeError, None),
    ],
)
def test_plan_refusals(tree, kwargs, exc, args):
    with pytest.raises(exc) as info:
        _file(tree).plan_response(**kwargs)
    if args is not None:
        assert info.value.args == args


def test_empty_plan_consumes_the_file(tree):
    f = _file(tree)
    body = f.body_for_plan(f.plan_response("HEAD"))
    assert (body.kind, body.length, body.range, body.read_all()) == ("empty", 0, None, b"")
    assert repr(body) == "BodySource(kind=Empty, length=0)"
    with pytest.raises(n.BodySourceError, match="already_consumed"):
        f.body_for_plan(f.plan_response())


def test_plan_of_another_file_does_not_fit(tree):
    big = _file(tree)
    small = _file(tree, "noext")
    with pytest.raises(n.BodySourceError) as info:
        small.body_for_plan(big.plan_response(headers=[("range", "bytes=2-5")]))
    assert info.value.args == ("invalid byte range", "body_source_error")
    with pytest.raises(TypeError, match="plan"):
        big.body_for_plan("plan")


def test_range_body_reads(tree):
    f = _file(tree)
    body = f.body_for_plan(f.plan_response(headers=[("range", "bytes=2-5")]))
    assert (body.kind, body.length, body.range) == ("file_range", 4, (2, 5))
    assert repr(body) == "BodySource(kind=FileRange, range=(2..=5))"
    assert body.read_all() == b"2345"
    assert body.read_all() == b"2345"
    assert body.read_range(1, 2) == b"34"
    assert body.read_range(3, 1) == b""
    with pytest.raises(n.BodySourceError) as info:
        body.read_range(2, 9)
    assert info.value.args == ("sub-range exceeds body range", "body_source_error")
    with pytest.raises(OverflowError):
        body.read_range(-1, 3)
    with pytest.raises(OverflowError):
        body.read_range(0, 2**64)
    assert body.read_range(end_inclusive=0, start=0) == b"2"


@pytest.mark.parametrize(
    "start, end, result",
    [
        (0, 9, b"0123456789"),
        (9, 9, b"9"),
        (0, 10, "read end exceeds file length"),
        (10, 12, "read start exceeds file length"),
    ],
)
def test_full_body_ranges(tree, start, end, result):
    f = _file(tree)
    body = f.body_for_plan(f.plan_response())
    assert repr(body) == "BodySource(kind=FileFull, length=10)"
    if isinstance(result, bytes):
        assert body.read_range(start, end) == result
    else:
        with pytest.raises(n.BodySourceError) as info:
            body.read_range(start, end)
        assert info.value.args == (result, "body_source_error")


@pytest.mark.parametrize(
    "mtime, expected",
    [(1_700_000_000.5, 1_700_000_000.5), (-86_400.25, -86_400.25), (0, 0.0)],
)
def test_modified(tree, mtime, expected):
    ns = int(mtime * 1_000_000_000)
    os.utime(tree / "ten.txt", ns=(ns, ns))
    assert _file(tree).modified == expected


def test_content_types(tree):
    assert _file(tree, "noext").content_type == "application/octet-stream"
    assert _file(tree, "guide/b.html").content_type == "text/html; charset=utf-8"


# ---------------------------------------------------------------- server-side roots and bodies


def test_server_secure_root(tree):
    assert n.ServerSecureRoot(str(tree)).root_path == os.path.realpath(tree)
    os.symlink(tree / "guide", tree / "to-guide")
    assert n.ServerSecureRoot(str(tree / "to-guide"), n.StaticPolicyWrapper(True)).root_path == os.path.realpath(
        tree / "guide"
    )
    with pytest.raises(ValueError) as info:
        n.ServerSecureRoot(str(tree / "ten.txt"))
    assert info.value.args == ("failed to create secure root: root path is not a directory",)
    with pytest.raises(ValueError) as info:
        n.ServerSecureRoot(str(tree / "missing"))
    assert info.value.args == ("failed to create secure root: No such file or directory (os error 2)",)
    with pytest.raises(AttributeError):
        n.ServerSecureRoot(str(tree)).root_path = "/"


def test_server_body_source_is_read_once():
    src = n.Response.bytes(200, b"abcdef").body
    assert (src.kind, src.length, src.range, repr(src)) == ("bytes", 6, None, "<BodySource Bytes>")
    assert src.read_range(0, 2) == b"abc"
    assert (src.kind, src.length, src.range, repr(src)) == ("consumed", None, None, "<BodySource consumed>")
    for call in (src.read_all, lambda: src.read_range(0, 1)):
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == ("BodySource already consumed",)
