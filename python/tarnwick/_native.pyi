# Types of the extension module `tarnwick._native`, for type checkers and
# editors. `make test` checks this file against the built module with
# mypy.stubtest. Every item has a one-line doc string: the first sentence of
# the module's own where it has one, else a line written here.

import builtins
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Literal, NoReturn, Protocol, TypeAlias, final

from typing_extensions import disjoint_base

__all__ = [
    "TarnwickError",
    "PathPolicyError",
    "RequestTargetError",
    "SecureRootError",
    "RequestValidationError",
    "BodySourceError",
    "ResponseConstructionError",
    "LifecycleError",
    "RequestBodyError",
    "RequestBodyRejectedError",
    "RequestBodyTooLargeError",
    "RequestBodyTimeoutError",
    "RequestBodyDisconnectedError",
    "RequestBodyIncompleteError",
    "RequestBodyConsumedError",
    "RequestBodyCancelledError",
    "MethodError",
    "HttpVersionError",
    "HeaderError",
    "DuplicateHeaderError",
    "PathPolicy",
    "StaticPolicy",
    "RequestTarget",
    "SecureRoot",
    "ResolvedResource",
    "ResolvedFile",
    "ResolvedDirectory",
    "ResponsePlan",
    "BodySource",
    "Method",
    "HttpVersion",
    "HeaderBlock",
    "ConnectionInfo",
    "CanonicalRequest",
    "validate_method",
    "validate_request_body",
    "validate_request_target",
    "generate_etag",
    "parse_method",
    "parse_http_version",
    "validate_trailers",
    "validate_interim",
    "_run_cli",
    "RequestBody",
    "BodyChunkIterator",
    "Request",
    "TunnelRequest",
    "TunnelCapability",
    "Tunnel",
    "Response",
    "StaticResponder",
    "StaticPolicyWrapper",
    "ServerSecureRoot",
    "ServerBodySource",
    "ServerRequestError",
    "Server",
]

# Bytes as the module takes them: bytes, bytearray or any sequence of ints 0..255 (never str).
_BytesLike: TypeAlias = bytes | bytearray | Sequence[int]
# Header fields as ordered (name, value) pairs.
_Fields: TypeAlias = Sequence[tuple[str, str]]
_BodyKind: TypeAlias = Literal["empty", "bytes", "file_full", "file_range"]

class _ResponseLike(Protocol):
    """Any object a handler may return instead of a Response: status, headers and body."""

    @property
    def status(self) -> int: ...
    @property
    def headers(self) -> Sequence[tuple[str, str]] | dict[str, str]: ...
    @property
    def body(self) -> object: ...

# Exceptions.

class TarnwickError(Exception):
    """Base exception for tarnwick native primitives."""

class PathPolicyError(TarnwickError):
    """Path validation or confinement error."""

class RequestTargetError(TarnwickError):
    """Malformed or unsupported request target."""

class SecureRootError(TarnwickError):
    """Secure root initialization or resolution error."""

class RequestValidationError(TarnwickError):
    """Request validation error."""

class BodySourceError(TarnwickError):
    """Body source conversion error."""

class ResponseConstructionError(TarnwickError):
    """Response construction or validation error."""

class LifecycleError(TarnwickError):
    """Server lifecycle error (double start, stop before start, etc.)."""

class RequestBodyError(TarnwickError):
    """Request body consumption error."""

class RequestBodyRejectedError(RequestBodyError):
    """Request body rejected by policy."""

class RequestBodyTooLargeError(RequestBodyError):
    """Request body too large."""

class RequestBodyTimeoutError(RequestBodyError):
    """Request body read timed out."""

class RequestBodyDisconnectedError(RequestBodyError):
    """Client disconnected during body read."""

class RequestBodyIncompleteError(RequestBodyError):
    """Request body incomplete."""

class RequestBodyConsumedError(RequestBodyError):
    """Request body already consumed."""

class RequestBodyCancelledError(RequestBodyError):
    """Request body consumption cancelled."""

class MethodError(TarnwickError):
    """Invalid HTTP method."""

class HttpVersionError(TarnwickError):
    """Unsupported HTTP version."""

class HeaderError(TarnwickError):
    """Invalid header name or value."""

class DuplicateHeaderError(TarnwickError):
    """Duplicate header encountered on unique access."""

# Static files without a server.

@final
class PathPolicy:
    """How a request path is parsed: whether dot files pass and backslashes are refused."""

    def __new__(cls, allow_dotfiles: bool = False, reject_backslash: bool = True) -> PathPolicy: ...
    @property
    def allow_dotfiles(self) -> bool:
        """True when path segments that begin with a dot are accepted."""
    @property
    def reject_backslash(self) -> bool:
        """True when a backslash in the path is refused."""

@final
class StaticPolicy:
    """The switches of a served root: directory listings, symbolic links, dot files."""

    def __new__(
        cls, directory_listing: bool = False, follow_symlinks: bool = False, allow_dotfiles: bool = False
    ) -> StaticPolicy: ...
    @property
    def directory_listing(self) -> bool:
        """True when a directory without an index page is listed."""
    @property
    def follow_symlinks(self) -> bool:
        """True when symbolic links inside the root are followed."""
    @property
    def allow_dotfiles(self) -> bool:
        """True when files and folders whose names begin with a dot are served."""

@final
class RequestTarget:
    """A request path, decoded and checked against a PathPolicy."""

    @staticmethod
    def parse(raw: str, policy: PathPolicy | None = None) -> RequestTarget:
        """Decodes and checks a request path; raises PathPolicyError or RequestTargetError."""
    @property
    def decoded_path(self) -> str:
        """The percent-decoded path."""
    @property
    def components(self) -> list[str]:
        """The decoded path's segments."""

@final
class SecureRoot:
    """An opened directory inside which paths resolve without escaping it."""

    def __new__(cls, path: str | os.PathLike[str], policy: StaticPolicy | None = None) -> SecureRoot: ...
    @property
    def policy(self) -> StaticPolicy:
        """The root's static policy."""
    def resolve(self, target: RequestTarget) -> ResolvedResource:
        """Resolves a parsed target under the root."""
    def resolve_path(self, raw_path: str, path_policy: PathPolicy | None = None) -> ResolvedResource:
        """Parses and resolves a raw request path under the root."""

@final
class ResolvedResource:
    """What a path names under a root: a file, a directory, nothing, a denial or an error."""

    @property
    def kind(self) -> Literal["file", "directory", "not_found", "denied", "error"]:
        """The outcome's kind."""
    @property
    def is_file(self) -> bool:
        """True for a regular file."""
    @property
    def is_directory(self) -> bool:
        """True for a directory."""
    @property
    def is_not_found(self) -> bool:
        """True when nothing exists at the path."""
    @property
    def is_denied(self) -> bool:
        """True when the policy refused the path."""
    @property
    def is_error(self) -> bool:
        """True when resolution failed with an I/O error."""
    @property
    def file(self) -> ResolvedFile:
        """The file; the first read takes its open descriptor. Raises TarnwickError for other kinds."""
    @property
    def directory(self) -> ResolvedDirectory:
        """The directory. Raises TarnwickError for other kinds."""
    @property
    def denied_reason(self) -> tuple[str, str]:
        """The denial as (message, code). Raises TarnwickError for other kinds."""

@final
class ResolvedFile:
    """A regular file found under a root, ready to plan a response and give its body."""

    @property
    def length(self) -> int:
        """The file size in bytes."""
    @property
    def modified(self) -> float | None:
        """The modification time in seconds since the epoch, or None when it cannot be represented."""
    @property
    def content_type(self) -> str:
        """The content type chosen by the file's extension."""
    @property
    def safe_relative_components(self) -> list[str]:
        """The path segments below the root."""
    def plan_response(self, method: str = "GET", headers: list[tuple[str, str]] | None = None) -> ResponsePlan:
        """Plans the answer to GET or HEAD with these request headers (conditionals and ranges)."""
    def plan_conditional_response(
        self, method: str = "GET", headers: list[tuple[str, str]] | None = None
    ) -> ResponsePlan:
        """The same as plan_response."""
    def body_for_plan(self, plan: ResponsePlan) -> BodySource:
        """The body that a plan sends; takes the file's descriptor (once)."""

@final
class ResolvedDirectory:
    """A directory found under a root."""

    @property
    def safe_relative_components(self) -> builtins.list[str]:
        """The path segments below the root."""
    def list(self) -> builtins.list[tuple[str, bool]]:
        """The entries as (name, is_directory), sorted by name, at most 4096."""
    def resolve_child(self, child: str) -> ResolvedResource:
        """Resolves one entry name inside this directory."""

@final
class ResponsePlan:
    """The planned answer to a file request: status, headers and body kind."""

    @property
    def status(self) -> int:
        """200, 206, 304, 412 or 416."""
    @property
    def headers(self) -> list[tuple[str, str]]:
        """The planned header fields, lower-case names, in order."""
    @property
    def body_kind(self) -> _BodyKind:
        """What the body holds."""
    @property
    def range(self) -> tuple[int, int] | None:
        """The first and last byte of a range body, else None."""

@final
class BodySource:
    """A planned body that can be read (repeatedly) from its file."""

    @property
    def kind(self) -> _BodyKind:
        """What the body holds."""
    @property
    def length(self) -> int:
        """The body length in bytes."""
    @property
    def range(self) -> tuple[int, int] | None:
        """The first and last byte of a range body, else None."""
    def read_all(self) -> bytes:
        """The whole body."""
    def read_range(self, start: int, end_inclusive: int) -> bytes:
        """Bytes start..end_inclusive of the body."""

# HTTP values.

@final
class Method:
    """An HTTP method token, case kept."""

    def __new__(cls, value: str) -> Method: ...
    @staticmethod
    def get() -> Method:
        """GET."""
    @staticmethod
    def head() -> Method:
        """HEAD."""
    @staticmethod
    def post() -> Method:
        """POST."""
    @staticmethod
    def put() -> Method:
        """PUT."""
    @staticmethod
    def delete() -> Method:
        """DELETE."""
    @staticmethod
    def patch() -> Method:
        """PATCH."""
    @property
    def as_str(self) -> str:
        """The method text."""
    @property
    def is_safe(self) -> bool:
        """True for GET, HEAD, OPTIONS and TRACE (exact case)."""
    @property
    def is_idempotent(self) -> bool:
        """True for GET, HEAD, PUT, DELETE, OPTIONS and TRACE (exact case)."""
    @property
    def permits_static_resolution(self) -> bool:
        """True for GET and HEAD (exact case)."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class HttpVersion:
    """HTTP/1.0, HTTP/1.1, HTTP/2 or HTTP/3."""

    def __new__(cls, value: str) -> HttpVersion: ...
    @staticmethod
    def http10() -> HttpVersion:
        """HTTP/1.0."""
    @staticmethod
    def http11() -> HttpVersion:
        """HTTP/1.1."""
    @property
    def major(self) -> int:
        """The major version number."""
    @property
    def minor(self) -> int:
        """The minor version number."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class HeaderBlock:
    """Header fields in order, names compared without regard to case."""

    def __new__(cls, fields: _Fields | None = None) -> HeaderBlock: ...
    @property
    def len(self) -> int:
        """The number of fields."""
    @property
    def is_empty(self) -> bool:
        """True when there are no fields."""
    def get_first(self, name: str) -> str | None:
        """The first value of a field name, or None."""
    def get_all(self, name: str) -> list[str]:
        """Every value of a field name, in order."""
    def get_unique(self, name: str) -> str | None:
        """The one value of a field name, None when absent; DuplicateHeaderError when repeated."""
    def contains(self, name: str) -> bool:
        """True when a field of that name exists."""
    def iter(self) -> list[tuple[str, str]]:
        """The fields as (name, value) pairs, in order."""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[tuple[str, str]]: ...

@final
class ConnectionInfo:
    """Facts about a connection: addresses, scheme and TLS."""

    def __new__(
        cls,
        local_addr: str | None = None,
        remote_addr: str | None = None,
        scheme: Literal["http", "https"] = "http",
        tls_protocol_version: str | None = None,
        tls_server_name: str | None = None,
    ) -> ConnectionInfo: ...
    @property
    def local_addr(self) -> str | None:
        """The server-side address, as given."""
    @property
    def remote_addr(self) -> str | None:
        """The client's address, as given."""
    @property
    def scheme(self) -> str:
        """"http" or "https"."""
    @property
    def is_tls(self) -> bool:
        """True when a TLS version or server name is set."""
    @property
    def tls_protocol_version(self) -> str | None:
        """The TLS protocol version, as given."""
    @property
    def tls_server_name(self) -> str | None:
        """The TLS server name, as given."""

@final
class CanonicalRequest:
    """A request head as plain values; headers are checked only by header_block()."""

    def __new__(
        cls,
        method: str,
        path: str,
        version: str = "HTTP/1.1",
        headers: _Fields | None = None,
        query: str | None = None,
        remote_addr: str | None = None,
        local_addr: str | None = None,
        scheme: str = "http",
    ) -> CanonicalRequest: ...
    @property
    def method(self) -> str:
        """The method text."""
    @property
    def path(self) -> str:
        """The path, beginning with "/"."""
    @property
    def query(self) -> str | None:
        """The query, as given."""
    @property
    def version(self) -> str:
        """The HTTP version text."""
    @property
    def headers(self) -> list[tuple[str, str]]:
        """The header pairs exactly as given."""
    @property
    def remote_addr(self) -> str | None:
        """The client's address, as given."""
    @property
    def local_addr(self) -> str | None:
        """The server-side address, as given."""
    @property
    def scheme(self) -> str:
        """The scheme, as given."""
    @property
    def is_head(self) -> bool:
        """True when the method is exactly HEAD."""
    @property
    def is_get(self) -> bool:
        """True when the method is exactly GET."""
    def header_block(self) -> HeaderBlock:
        """The headers checked into a HeaderBlock; raises HeaderError."""

# Checks with the server's own rules.

def validate_method(method: str) -> Literal["GET", "HEAD"]:
    """Accepts GET or HEAD only; raises RequestValidationError."""

def validate_request_body(
    content_length: str | None = None, transfer_encoding: str | None = None, max_body_bytes: int = 0
) -> None:
    """Checks a read-only request's body framing; raises RequestValidationError."""

def validate_request_target(target: str) -> None:
    """Checks an origin-form target; raises RequestValidationError."""

def generate_etag(file: ResolvedFile) -> str | None:
    """The weak entity tag of a file, or None when its time cannot be represented."""

def parse_method(value: str) -> Method:
    """The same as Method(value)."""

def parse_http_version(value: str) -> HttpVersion:
    """The same as HttpVersion(value)."""

def validate_trailers(fields: _Fields) -> None:
    """Validate trailer fields without changing the synchronous facade."""

def validate_interim(status: int, fields: _Fields | None = None) -> None:
    """Validate an interim (1xx) status + headers without emitting."""
def _run_cli(argv: Sequence[str]) -> int: ...

# A handler's request.

@final
class RequestBody:
    """A request's body: read whole, chunk by chunk, or through an iterator (each blocks)."""

    @property
    def declared_length(self) -> int | None:
        """The declared content length (in buffer mode: the bytes buffered), or None."""
    @property
    def bytes_received(self) -> int:
        """Body bytes delivered so far."""
    @property
    def complete(self) -> bool:
        """True once the end of the body was reached without failure."""
    def read(self) -> bytes:
        """The rest of the body, blocking until its end; raises a RequestBodyError."""
    def read_chunk(self) -> bytes | None:
        """Blocking incremental chunk read (GIL released during wait)."""
    def iter_chunks(self, chunk_size: int | None = None) -> BodyChunkIterator:
        """An iterator over the rest of the body, re-chunked to chunk_size bytes when given."""
    def trailers(self) -> list[tuple[str, str]] | None:
        """Blocking terminal-trailer fetch (GIL released during wait)."""

@final
class BodyChunkIterator:
    """PyBodyChunkIterator is not thread-safe; concurrent __next__ calls are not supported."""

    def __iter__(self) -> BodyChunkIterator: ...
    def __next__(self) -> bytes: ...

@final
class Request:
    """The request a handler receives: head, connection facts, body, cancellation, tunnel."""

    @property
    def method(self) -> str:
        """The method, as received."""
    @property
    def path(self) -> str:
        """The target's path, not decoded, without the query."""
    @property
    def query(self) -> str:
        """The text after the first "?", not decoded; "" without one."""
    @property
    def raw_target_bytes(self) -> bytes:
        """The whole request target as received."""
    @property
    def path_bytes(self) -> bytes:
        """The path as bytes."""
    @property
    def query_bytes(self) -> bytes | None:
        """The query as bytes; None without a query."""
    @property
    def http_version(self) -> str:
        """"HTTP/1.0" or "HTTP/1.1"."""
    @property
    def headers(self) -> dict[str, str]:
        """Lower-case name to first value (text values only)."""
    @property
    def header_items(self) -> list[tuple[str, str]]:
        """Every field with a text value, in order, names as received."""
    @property
    def header_items_bytes(self) -> list[tuple[bytes, bytes]]:
        """Every field as bytes, in order."""
    @property
    def authority(self) -> str | None:
        """The request's authority (host and port), or None."""
    @property
    def scheme(self) -> Literal["http", "https"]:
        """The connection's scheme."""
    @property
    def remote_addr(self) -> str | None:
        """The peer's address as "host:port"."""
    @property
    def remote_address(self) -> tuple[str, int] | None:
        """The peer's address as (host, port)."""
    @property
    def local_addr(self) -> str | None:
        """The server-side address as "host:port"."""
    @property
    def local_address(self) -> tuple[str, int] | None:
        """The server-side address as (host, port)."""
    @property
    def effective_addr(self) -> str | None:
        """Final effective client address (trusted PROXY or header override if accepted, else the raw peer)."""
    @property
    def effective_address(self) -> tuple[str, int] | None:
        """The effective client as (host, port): trusted PROXY or forwarded address, else the peer."""
    @property
    def effective_scheme(self) -> Literal["http", "https"]:
        """Final effective scheme (trusted override if accepted, else `scheme`)."""
    @property
    def effective_authority(self) -> str | None:
        """Trusted external authority override, if accepted."""
    @property
    def proxy_provenance(self) -> Literal["proxy_v1", "proxy_v2"] | None:
        """PROXY preamble source kind (`proxy_v1`/`proxy_v2`), if accepted."""
    @property
    def forwarded_provenance(self) -> Literal["forwarded", "legacy_forwarded"] | None:
        """Header family source kind (`forwarded`/`legacy_forwarded`), if accepted."""
    @property
    def proxy_source(self) -> str | None:
        """The source address of an accepted PROXY preamble."""
    @property
    def proxy_destination(self) -> str | None:
        """The destination address of an accepted PROXY preamble."""
    @property
    def tls_protocol_version(self) -> str | None:
        """The TLS version, None without TLS."""
    @property
    def tls_server_name(self) -> str | None:
        """The server name the client asked for (SNI), or None."""
    @property
    def tls_alpn(self) -> str | None:
        """The negotiated application protocol, or None."""
    @property
    def client_authenticated(self) -> bool:
        """Always False: client certificates are never requested."""
    @property
    def peer_certificates_present(self) -> bool:
        """Always False: client certificates are never requested."""
    @property
    def has_body(self) -> bool:
        """True when the handler gets a body (never in "reject" mode)."""
    @property
    def body(self) -> RequestBody | None:
        """The body, or None; every access shares the one body."""
    def is_disconnected(self) -> bool:
        """True once the request was cancelled (client gone, shutdown, time-out, transport failure)."""
    def cancellation_reason(
        self,
    ) -> Literal["peer_disconnected", "server_shutdown", "connection_timeout", "transport_failure"] | None:
        """Why the request was cancelled, or None."""
    def wait_disconnected(self, timeout_secs: float | None = None) -> bool:
        """Blocks until cancelled (True; a stopped server cancels as "server_shutdown") or timeout_secs passed (False)."""
    def send_interim(self, status: int, headers: _Fields | None = None) -> Literal["sent", "suppressed"]:
        """Queues a 1xx response such as 103 Early Hints; "suppressed" for HTTP/1.0 clients."""
    def has_tunnel(self) -> bool:
        """True while the request is an untaken tunnel request (Upgrade or CONNECT)."""
    def tunnel_request(self) -> TunnelRequest | None:
        """What the tunnel request asks for, without taking it."""
    def take_tunnel(self) -> TunnelCapability | None:
        """Takes the right to accept the tunnel; None when taken before."""

# Tunnels.

@final
class TunnelRequest:
    """What a tunnel request asks for."""

    @property
    def kind(self) -> Literal["http1-upgrade", "connect", "extended-connect"]:
        """The kind of tunnel."""
    @property
    def protocol(self) -> str | None:
        """The Upgrade protocol, None for CONNECT."""
    @property
    def authority(self) -> str | None:
        """The request's authority."""

@final
class TunnelCapability:
    """The one-shot right to accept a tunnel."""

    @property
    def kind(self) -> Literal["http1-upgrade", "connect", "extended-connect"]:
        """The kind of tunnel."""
    @property
    def protocol(self) -> str | None:
        """The Upgrade protocol, None for CONNECT."""
    @property
    def authority(self) -> str | None:
        """The request's authority."""
    def accept(self, headers: _Fields | None = None) -> tuple[Response, Tunnel]:
        """Accept the tunnel with validated handshake headers."""

@final
class Tunnel:
    """Raw bytes both ways over an accepted tunnel, 16 chunks in flight each way."""

    def recv(self) -> bytes | None:
        """Blocking receive (GIL released during wait)."""
    def send(self, data: _BytesLike) -> None:
        """Blocking send (GIL released during backpressure wait)."""
    def close(self) -> None:
        """Closes both directions; never blocks."""
    def is_closed(self) -> bool:
        """True once closed, ended or cancelled."""

# Responses.

@final
class Response:
    """What a handler returns; made by the static constructors, used up when returned."""

    @staticmethod
    def empty(status: int) -> Response:
        """A response without a body."""
    @staticmethod
    def bytes(status: int, data: _BytesLike, headers: dict[str, str] | None = None) -> Response:
        """A response with these bytes as its body."""
    @staticmethod
    def text(status: int, text: str, headers: dict[str, str] | None = None) -> Response:
        """A UTF-8 text body; content-type text/plain unless headers has the key "content-type"."""
    @staticmethod
    def body_source(status: int, body: ServerBodySource, headers: dict[str, str] | None) -> Response:
        """A response whose body is taken out of a ServerBodySource."""
    @staticmethod
    def stream(
        status: int,
        iterable: Iterable[_BytesLike],
        headers: dict[str, str] | None = None,
        content_length: int | None = None,
    ) -> Response:
        """Incrementally produced response body from a synchronous iterable."""
    @staticmethod
    def stream_with_trailers(
        status: int,
        iterable: Iterable[_BytesLike],
        headers: dict[str, str] | None = None,
        content_length: int | None = None,
        trailers: _Fields | None = None,
    ) -> Response:
        """Incrementally produced response with one terminal trailer block."""
    @property
    def status(self) -> int:
        """The status code."""
    @property
    def headers(self) -> dict[str, str]:
        """A copy of the header fields."""
    @property
    def body(self) -> ServerBodySource:
        """Returns a clone of the body."""

@final
class StaticResponder:
    """Answers a file request under a ServerSecureRoot with a Response, from inside a handler."""

    def __new__(cls, root: ServerSecureRoot) -> StaticResponder: ...
    def respond(
        self,
        method: str,
        target: str,
        headers: dict[str, str] | None = None,
        has_body: bool = False,
        remote_addr: str | None = None,
        http_version: str | None = None,
        index_pages: Sequence[str] | None = None,
        mime_overrides: dict[str, str] | None = None,
        default_content_type: str | None = None,
        extra_response_headers: _Fields | None = None,
    ) -> Response:
        """The file, index page, listing, redirect, 403 or 404 for a GET or HEAD target."""

@final
class StaticPolicyWrapper:
    """The static policy of a Server or ServerSecureRoot: listings, symbolic links, dot files."""

    def __new__(
        cls, directory_listing: bool = False, follow_symlinks: bool = False, allow_dotfiles: bool = False
    ) -> StaticPolicyWrapper: ...
    @property
    def directory_listing(self) -> bool:
        """True when a directory without an index page is listed."""
    @property
    def follow_symlinks(self) -> bool:
        """True when symbolic links inside the root are followed."""
    @property
    def allow_dotfiles(self) -> bool:
        """True when files and folders whose names begin with a dot are served."""

@final
class ServerSecureRoot:
    """An opened root directory for StaticResponder."""

    def __new__(cls, path: str, policy: StaticPolicyWrapper | None = None) -> ServerSecureRoot: ...
    @property
    def root_path(self) -> str:
        """The canonical root path."""

@final
class ServerBodySource:
    """A one-shot response body: read it once or turn it into a Response once."""

    @property
    def kind(self) -> Literal["consumed", "empty", "bytes", "file_full", "file_range"]:
        """What the body holds, or "consumed"."""
    @property
    def length(self) -> int | None:
        """The body length in bytes; None once consumed."""
    @property
    def range(self) -> tuple[int, int] | None:
        """The first and last byte of a range body, else None."""
    def read_all(self) -> bytes:
        """The whole body; consumes the source."""
    def read_range(self, start: int, end_inclusive: int) -> bytes:
        """Bytes start..end_inclusive of the body; consumes the source."""
    def to_response(self, status: int = 200) -> Response:
        """A Response with this body; consumes the source."""

@disjoint_base
class ServerRequestError:
    """Why a StaticResponder refuses a request (never raised; match on the variants)."""

    @final
    class MethodNotAllowed(ServerRequestError):
        """The method is not served."""

        __match_args__ = ("allowed",)
        def __new__(cls, allowed: str) -> ServerRequestError.MethodNotAllowed: ...
        @property
        def allowed(self) -> str:
            """The methods that are served."""

    @final
    class TargetInvalid(ServerRequestError):
        """The request target is invalid."""

        __match_args__ = ("reason",)
        def __new__(cls, reason: str) -> ServerRequestError.TargetInvalid: ...
        @property
        def reason(self) -> str:
            """Why."""

    @final
    class PathRejected(ServerRequestError):
        """The path was rejected."""

        __match_args__ = ("reason",)
        def __new__(cls, reason: str) -> ServerRequestError.PathRejected: ...
        @property
        def reason(self) -> str:
            """Why."""

    @final
    class BodyNotAllowed(ServerRequestError):
        """The request has a body, which is not allowed."""

        __match_args__ = ()
        def __new__(cls) -> ServerRequestError.BodyNotAllowed: ...
        def __len__(self) -> int: ...
        def __getitem__(self, idx: int, /) -> NoReturn: ...

# The server.

@final
class Server:
    """Dropping a started Server without calling stop() (or leaving its context manager) tears down its asynchronous runtime synchronously when the last Python reference disappears."""

    def __new__(
        cls,
        root: str | None = None,
        bind: str = "127.0.0.1",
        port: int = 8000,
        policy: StaticPolicyWrapper | None = None,
        handler: Callable[[Request], Response | _ResponseLike] | None = None,
        public: bool = False,
        max_connections: int = 64,
        max_file_streams: int = 32,
        max_python_callbacks: int = 8,
        header_timeout_secs: int = 10,
        connection_total_timeout_secs: int = 60,
        handler_timeout_secs: int = 30,
        graceful_shutdown_timeout_secs: int = 10,
        request_body_mode: Literal["reject", "buffer", "stream"] = "reject",
        max_request_body_bytes: int = 0,
        body_timeout_secs: int = 30,
        tls_certfile: str | None = None,
        tls_keyfile: str | None = None,
        default_content_type: str = "application/octet-stream",
        extra_response_headers: _Fields | None = None,
        max_in_flight_requests: int = 64,
        max_buf_size: int = 65536,
        max_headers: int = 100,
        max_header_bytes: int = 32768,
        max_request_target_bytes: int = 8192,
        keep_alive_idle_timeout_secs: int = 60,
        max_requests_per_connection: int | None = None,
        response_write_timeout_secs: int = 30,
        server_header: str | None = None,
        date_policy: Literal["system", "suppress"] = "system",
        stripped_response_headers: Sequence[str] | None = None,
        error_policy: Literal["minimal", "empty"] = "minimal",
        trusted_proxies: Sequence[str] | None = None,
        trust_unix_local: bool = False,
        proxy_protocol: bool = False,
        forwarded_standard: bool = False,
        forwarded_legacy: bool = False,
    ) -> Server:
        """A server of the files under root, or of handler(request) for every request.

        root: the directory to serve (ignored when a handler is given).
        bind: the address to listen on; 0.0.0.0 and :: need public=True.
        port: the port to listen on; 0 picks a free one (see addr).
        policy: directory listings, symbolic links and dot files of a static server.
        handler: called with each Request on a pool thread; returns a Response.
        public: acknowledges listening on every interface.
        max_connections: open connections at most; further ones are closed without an answer.
        max_file_streams: file bodies sent at once; further downloads get 503.
        max_python_callbacks: handler calls running at once; further requests wait their turn.
        header_timeout_secs: time for a request head to arrive.
        connection_total_timeout_secs: a connection's whole life; 0 for no limit.
        handler_timeout_secs: time for a handler to answer; the client then gets 504.
        graceful_shutdown_timeout_secs: how long stop() lets open requests finish.
        request_body_mode: "reject" (413 for any body), "buffer" (read before the call) or "stream".
        max_request_body_bytes: the largest body taken in buffer or stream mode.
        body_timeout_secs: time for a request body to arrive.
        tls_certfile: the PEM certificate chain; serves TLS 1.3 with tls_keyfile.
        tls_keyfile: the PEM private key.
        default_content_type: the content type of files with an unknown extension.
        extra_response_headers: header fields added to every 200 file response.
        max_in_flight_requests: requests being answered at once, all connections together.
        max_buf_size: the request parser's buffer, at least 8192 bytes.
        max_headers: header fields in a request at most.
        max_header_bytes: bytes of a request head at most (431 above).
        max_request_target_bytes: bytes of a request target at most (414 above).
        keep_alive_idle_timeout_secs: how long an idle keep-alive connection stays open.
        max_requests_per_connection: requests on one connection; None for no limit.
        response_write_timeout_secs: how long a response write may make no progress.
        server_header: the value of a server field on every response, or None for none.
        date_policy: "system" sends a date field, "suppress" none.
        stripped_response_headers: header names removed from handler responses.
        error_policy: error bodies "minimal" (a short text) or "empty".
        trusted_proxies: addresses or networks whose PROXY preamble or forwarded fields are believed.
        trust_unix_local: believes local Unix-domain peers as trusted proxies.
        proxy_protocol: expects a PROXY protocol preamble on every connection.
        forwarded_standard: honours the forwarded field from trusted proxies.
        forwarded_legacy: honours x-forwarded-for, -proto and -host from trusted proxies.
        """
    @property
    def addr(self) -> str | None:
        """The listening address as "host:port" while running, else None."""
    @property
    def state(self) -> Literal["created", "starting", "running", "draining", "stopped", "failed"]:
        """The server's lifecycle state."""
    def start(self) -> None:
        """Binds and starts serving on worker threads; returns once running."""
    def start_reserved(self) -> None:
        """Starts without the already-started check."""
    def stop(self) -> None:
        """Stops gracefully: stops accepting, lets open requests finish within the grace time."""
    def wait_ready(self) -> None:
        """Returns once the server is running; raises LifecycleError when it is not started."""
    def shutdown(self) -> None:
        """Asks the server to drain and returns at once; stop() completes the teardown."""
    def force_shutdown(self, timeout_secs: float = 10.0) -> Literal["clean", "timeout"]:
        """Stops within timeout_secs, abandoning what has not finished."""
    def wait(self) -> Literal["stopped"]:
        """Stops the server like stop() (it does not wait for it to end by itself)."""
    def __enter__(self) -> Server:
        """Starts the server."""
    def __exit__(self, _exc_type: object, _exc_value: object, _traceback: object) -> Literal[False]:
        """Stops the server."""
