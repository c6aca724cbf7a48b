"""ServerRequestError and its four variant classes."""

import pytest

from tarnwick import _native

SRE = _native.ServerRequestError

# name, field, argument
TEXT_VARIANTS = [
    ("MethodNotAllowed", "allowed", "GET, HEAD"),
    ("TargetInvalid", "reason", "request target is empty"),
    ("PathRejected", "reason", "dotfile denied"),
]


def test_base_class():
    assert SRE.__bases__ == (object,)
    assert not issubclass(SRE, BaseException)
    assert SRE.__module__ == "builtins" and SRE.__doc__ == ""
    assert [k for k in vars(SRE) if not k.startswith("_")] == [
        "MethodNotAllowed", "TargetInvalid", "PathRejected", "BodyNotAllowed",
    ]
    with pytest.raises(TypeError):
        SRE()
    sub = type("Mine", (SRE,), {})
    assert issubclass(sub, SRE)
    assert "ServerRequestError" in _native.__all__
    for name in ("MethodNotAllowed", "TargetInvalid", "PathRejected", "BodyNotAllowed"):
        assert not hasattr(_native, name) and name not in _native.__all__


@pytest.mark.parametrize("name,field,value", TEXT_VARIANTS)
def test_text_variants(name, field, value):
    cls = getattr(SRE, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, f"ServerRequestError.{name}", "builtins")
    assert cls.__bases__ == (SRE,)
    assert cls.__match_args__ == (field,)
    assert cls.__text_signature__ == f"({field})" and cls.__doc__ == ""
    for obj in (cls(value), cls(**{field: value})):
        assert isinstance(obj, SRE) and type(obj) is cls
        assert getattr(obj, field) == value
    obj = cls(value)
    with pytest.raises(AttributeError):
        setattr(obj, field, "other")
    with pytest.raises(TypeError):
        len(obj)
    with pytest.raises(TypeError):
        obj[0]
    assert obj != cls(value) and obj == obj


@pytest.mark.parametrize("name,field,value", TEXT_VARIANTS)
@pytest.mark.parametrize("args,kwargs", [((42,), {}), ((b"x",), {}), ((), {}), (("a", "b"), {}), ((), {"other": "x"})])
def test_text_variant_argument_conversion(name, field, value, args, kwargs):
    with pytest.raises(TypeError):
        getattr(SRE, name)(*args, **kwargs)


def test_body_not_allowed_behaves_as_an_empty_tuple():
    cls = SRE.BodyNotAllowed
    assert (cls.__qualname__, cls.__match_args__, cls.__text_signature__) == (
        "ServerRequestError.BodyNotAllowed", (), "()",
    )
    obj = cls()
    assert isinstance(obj, SRE) and len(obj) == 0 and not obj
    for index in (0, 1, 2**70):
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            obj[index]
    with pytest.raises(OverflowError):
        obj[-1]
    with pytest.raises(TypeError, match="idx"):
        obj["0"]
    with pytest.raises(TypeError):
        cls("unexpected")
    # The sequence protocol: it unpacks, lists and searches as ().
    () = obj
    assert (list(obj), tuple(obj), None in obj, 0 in obj) == ([], (), False, False)
    with pytest.raises(ValueError):
        (first,) = obj


@pytest.mark.parametrize("name", ["MethodNotAllowed", "TargetInvalid", "PathRejected", "BodyNotAllowed"])
def test_variants_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(SRE, name),), {})


def describe(value):
    match value:
        case SRE.PathRejected(reason):
            return ("path", reason)
        case SRE.MethodNotAllowed(allowed=allowed):
            return ("method", allowed)
        case SRE.TargetInvalid(r):
            return ("target", r)
        case SRE.BodyNotAllowed():
            return ("body",)
    return None


@pytest.mark.parametrize(
    "value,expected",
    [
        (SRE.PathRejected("dotfile denied"), ("path", "dotfile denied")),
        (SRE.MethodNotAllowed("GET, HEAD"), ("method", "GET, HEAD")),
        (SRE.TargetInvalid("bad"), ("target", "bad")),
        (SRE.BodyNotAllowed(), ("body",)),
        ("not a request error", None),
    ],
)
def test_match_statements(value, expected):
    assert describe(value) == expected
