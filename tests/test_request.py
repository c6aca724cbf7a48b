"""Request, RequestBody, BodyChunkIterator and the tunnel descriptions: the
class surface a handler relies on. Their behaviour on live requests is
exercised through a running Server."""

import pytest

from tarnwick import _native

CLASSES = ["RequestBody", "BodyChunkIterator", "Request", "TunnelRequest", "TunnelCapability", "Tunnel"]


@pytest.mark.parametrize("name", CLASSES)
def test_class_is_closed_to_python(name):
    cls = getattr(_native, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not hasattr(cls, "__dict__") or "__dict__" not in cls.__dict__
    assert name in _native.__all__


REQUEST_PROPERTIES = (
    "method remote_addr remote_address local_addr local_address scheme http_version body effective_addr "
    "effective_address effective_scheme effective_authority proxy_provenance forwarded_provenance path query "
    "headers header_items has_body raw_target_bytes path_bytes query_bytes header_items_bytes authority "
    "tls_protocol_version tls_server_name tls_alpn client_authenticated peer_certificates_present proxy_source "
    "proxy_destination"
).split()


@pytest.mark.parametrize(
    "cls,names",
    [
        ("Request", REQUEST_PROPERTIES),
        ("RequestBody", ["declared_length", "bytes_received", "complete"]),
        ("TunnelRequest", ["kind", "protocol", "authority"]),
        ("TunnelCapability", ["kind", "protocol", "authority"]),
    ],
)
def test_properties_are_read_only_descriptors(cls, names):
    klass = getattr(_native, cls)
    for name in names:
        descriptor = klass.__dict__[name]
        assert hasattr(descriptor, "__get__"), name
        with pytest.raises((AttributeError, TypeError)):
            descriptor.__set__(None, 1)


@pytest.mark.parametrize(
    "cls,method,signature",
    [
        ("Request", "is_disconnected", "($self)"),
        ("Request", "cancellation_reason", "($self)"),
        ("Request", "wait_disconnected", "($self, timeout_secs=None)"),
        ("Request", "send_interim", "($self, status, headers=None)"),
        ("Request", "has_tunnel", "($self)"),
        ("Request", "tunnel_request", "($self)"),
        ("Request", "take_tunnel", "($self)"),
        ("RequestBody", "read", "($self)"),
        ("RequestBody", "read_chunk", "($self)"),
        ("RequestBody", "trailers", "($self)"),
        ("RequestBody", "iter_chunks", "($self, chunk_size=None)"),
        ("TunnelCapability", "accept", "($self, headers=None)"),
        ("Tunnel", "is_closed", "($self)"),
        ("Tunnel", "recv", "($self)"),
        ("Tunnel", "send", "($self, data)"),
        ("Tunnel", "close", "($self)"),
    ],
)
def test_method_signatures(cls, method, signature):
    assert getattr(getattr(_native, cls), method).__text_signature__ == signature


def test_documentation_texts():
    assert (
        _native.BodyChunkIterator.__doc__
        == "PyBodyChunkIterator is not thread-safe; concurrent __next__ calls are not supported."
    )
    assert _native.Request.__doc__ is None
    assert _native.RequestBody.read.__doc__ is None
    assert _native.RequestBody.read_chunk.__doc__.startswith(
        "Blocking incremental chunk read (GIL released during wait)."
    )
    assert _native.RequestBody.trailers.__doc__.startswith("Blocking terminal-trailer fetch (GIL released during wait).")
    assert _native.Tunnel.recv.__doc__.startswith("Blocking receive (GIL released during wait).")
    assert _native.Tunnel.send.__doc__.startswith("Blocking send (GIL released during backpressure wait).")
    assert _native.TunnelCapability.accept.__doc__.startswith("Accept the tunnel with validated handshake headers.")
    docs = {name: _native.Request.__dict__[name].__doc__ for name in REQUEST_PROPERTIES}
    assert docs.pop("effective_scheme") == "Final effective scheme (trusted override if accepted, else `scheme`)."
    assert docs.pop("effective_authority") == (
        "Trusted external authority override, if accepted. `None` means use\n"
        "the canonical Host/target (never silently rewritten)."
    )
    assert docs.pop("proxy_provenance") == "PROXY preamble source kind (`proxy_v1`/`proxy_v2`), if accepted."
    assert docs.pop("forwarded_provenance") == "Header family source kind (`forwarded`/`legacy_forwarded`), if accepted."
    assert docs.pop("effective_addr")
    assert all(doc is None for doc in docs.values()), docs
