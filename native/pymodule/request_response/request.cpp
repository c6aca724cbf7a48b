/*
 * Defines the Python Request type: read-only attributes over a RequestValue held by the Python
 * object, and methods that reach the request's live state through its handles. new_request moves a
 * value into a new object, and the getters turn its parts into Python objects when asked. The
 * cached header index relies on the interpreter lock, while the tunnel slot has a mutex of its
 * own. At the end of a request, reclaim_parsed_parts can move the parsed parts out again, after
 * which the attributes must not be read.
 */
#include "pymodule/request_response/request.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/ascii.hpp"
#include "base/duration.hpp"
#include "base/socket_address.hpp"
#include "base/utf8.hpp"
#include "http/response.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"
#include "pymodule/values/value_args.hpp"

namespace tarnwick::py {
namespace {

// The reference points into the Python object, so it holds no longer than the caller's reference
// to self.
RequestValue& request_of(PyObject* self) noexcept { return value_of<RequestValue>(self); }

PyObject* optional_address_text(const std::optional<http::SocketAddress>& a) {
    if (!a) Py_RETURN_NONE;
    return new_str(socket_address_text(*a));
}

// (host, port), the host without brackets or zone.
PyObject* optional_address_pair(const std::optional<http::SocketAddress>& a) {
    if (!a) Py_RETURN_NONE;
    const boost::asio::ip::address ip = a->address();
    const std::string host = ip.is_v6() ? ip.to_v6().to_string() : ip.to_string();
    // An IPv6 zone follows a percent sign: `fe80::1%2` becomes `fe80::1`. Without one, find gives
    // npos and substr keeps the whole host.
    const std::string bare = host.substr(0, host.find('%'));
    PyRef h = PyRef::steal(new_str(bare));
    PyRef p = PyRef::steal(check(PyLong_FromUnsignedLong(a->port())));
    // PyTuple_Pack takes references of its own, so h and p let go of theirs on return, also when
    // it fails.
    return check(PyTuple_Pack(2, h.get(), p.get()));
}

// The effective client: the one forwarding named, else the peer.
const std::optional<http::SocketAddress>& effective_address(const http::ConnectionMeta& m) {
    // The result refers into m and must not outlive it.
    return m.effective_client_address ? m.effective_client_address : m.remote_address;
}

bool effective_tls(const http::ConnectionMeta& m) {
    // An effective scheme wins in both directions: Http over a TLS connection gives false, Https
    // over a plain one gives true. Without one, is_tls decides.
    return m.effective_scheme ? *m.effective_scheme == http::Scheme::Https : m.is_tls;
}

// The name of a forwarding source, or None.
PyObject* source_name(const std::optional<http::ForwardingSource>& s) {
    if (!s) Py_RETURN_NONE;
    return new_str(http::as_str(*s));
}

// A text of the connection's TLS summary, or None on a plain connection.
PyObject* tls_text(const http::ConnectionMeta& m, std::optional<std::string> http::TlsSessionSummary::*field) {
    if (!m.tls_summary) Py_RETURN_NONE;
    return new_optional_str((*m.tls_summary).*field);
}

// Builds the map on the first call and returns the same one afterwards. The test and the store are
// not atomic, so the caller must hold the interpreter lock. `Accept: a` followed by `ACCEPT: b`
// gives one entry, `accept` with `a`.
const std::unordered_map<std::string, std::string>& header_index(RequestValue& r) {
    if (!r.header_index) {
        std::unordered_map<std::string, std::string> index;
        for (const auto& field : r.header_fields) {
            // Skipped before the insertion, so a value that is not text does not claim the name: a
            // later field of that name with valid UTF-8 is then the one kept.
            if (!utf8::is_valid(field.value.view())) continue;
            std::string name = field.name.to_string();
            for (char& c : name) c = static_cast<char>(ascii::to_lower(static_cast<unsigned char>(c)));
            // try_emplace leaves an existing entry alone, which makes the first value win. The
            // view is copied into a string, so the map does not depend on header_fields
            // afterwards.
            index.try_emplace(std::move(name), field.value.view());
        }
        // Stored once complete: an exception in the loop leaves header_index null, and the next
        // call starts over.
        r.header_index = std::make_unique<std::unordered_map<std::string, std::string>>(std::move(index));
    }
    return *r.header_index;
}

// Defines one getter whose expression sees the request's value as r. The unnamed second parameter
// is the closure CPython passes to a getter, null for the entries of g_getset.
#define TW_TEXT_GETTER(fn, expr)                      \
    PyObject* fn(PyObject* self, void*) {              \
        const RequestValue& r = request_of(self);      \
        return expr;                                   \
    }

// Absent values read differently: a missing query gives an empty text, a missing address gives
// None, and the two certificate flags give False when there is no TLS summary.
TW_TEXT_GETTER(get_method, new_str(r.method.as_str()))
TW_TEXT_GETTER(get_path, new_str(r.target.path()))
TW_TEXT_GETTER(get_query, new_str(r.target.query().value_or(std::string_view())))
TW_TEXT_GETTER(get_raw_target_bytes, new_bytes(r.target.raw()))
TW_TEXT_GETTER(get_path_bytes, new_bytes(r.target.path()))
TW_TEXT_GETTER(get_http_version, new_str(r.http_version.as_str()))
TW_TEXT_GETTER(get_authority, new_optional_str(r.authority))
TW_TEXT_GETTER(get_scheme, new_str(r.meta.is_tls ? "https" : "http"))
TW_TEXT_GETTER(get_effective_scheme, new_str(effective_tls(r.meta) ? "https" : "http"))
TW_TEXT_GETTER(get_remote_addr, optional_address_text(r.meta.remote_address))
TW_TEXT_GETTER(get_remote_address, optional_address_pair(r.meta.remote_address))
TW_TEXT_GETTER(get_local_addr, optional_address_text(r.meta.local_address))
TW_TEXT_GETTER(get_local_address, optional_address_pair(r.meta.local_address))
TW_TEXT_GETTER(get_effective_addr, optional_address_text(effective_address(r.meta)))
TW_TEXT_GETTER(get_effective_address, optional_address_pair(effective_address(r.meta)))
TW_TEXT_GETTER(get_effective_authority, new_optional_str(r.meta.effective_authority))
TW_TEXT_GETTER(get_proxy_provenance, source_name(r.meta.proxy_source_kind))
TW_TEXT_GETTER(get_forwarded_provenance, source_name(r.meta.forwarding_source))
TW_TEXT_GETTER(get_tls_protocol_version, tls_text(r.meta, &http::TlsSessionSummary::tls_protocol_version))
TW_TEXT_GETTER(get_tls_server_name, tls_text(r.meta, &http::TlsSessionSummary::tls_server_name))
TW_TEXT_GETTER(get_tls_alpn, tls_text(r.meta, &http::TlsSessionSummary::tls_alpn))
TW_TEXT_GETTER(get_client_authenticated, new_bool(r.meta.tls_summary && r.meta.tls_summary->client_authenticated))
TW_TEXT_GETTER(get_peer_certificates_present,
               new_bool(r.meta.tls_summary && r.meta.tls_summary->peer_certificates_present))
TW_TEXT_GETTER(get_proxy_source, optional_address_text(r.meta.proxy_source_address))
TW_TEXT_GETTER(get_proxy_destination, optional_address_text(r.meta.proxy_destination_address))
TW_TEXT_GETTER(get_has_body, new_bool(r.body.has_value()))

#undef TW_TEXT_GETTER

PyObject* get_query_bytes(PyObject* self, void*) {
    auto q = request_of(self).target.query();
    // Tells a target without a query from one with an empty query, which get_query cannot do.
    if (!q) Py_RETURN_NONE;
    return new_bytes(*q);
}

PyObject* get_body(PyObject* self, void*) {
    const RequestValue& r = request_of(self);
    if (!r.body) Py_RETURN_NONE;
    // Makes a new RequestBody on each access, but the copied handle shares its state: a body
    // consumed through one of these objects is consumed for the others too.
    return new_request_body(*r.body);
}

// Fills a new dict from the index, so changing it does not touch the request. Its order is the
// hash map's and a repeated name appears once; header_items keeps the block's order and the
// repeats.
PyObject* get_headers(PyObject* self, void*) {
    PyRef dict = PyRef::steal(check(PyDict_New()));
    for (const auto& [name, value] : header_index(request_of(self))) {
        PyRef v = PyRef::steal(new_str(value));
        // The dict takes its own reference to the value, and v drops this one at the end of the
        // turn. On failure the throw also frees the partly filled dict.
        if (PyDict_SetItemString(dict.get(), name.c_str(), v.get()) < 0) throw ErrorAlreadySet();
    }
    return dict.release();
}

// The text form leaves out a field whose value is not valid UTF-8; the bytes form below keeps it.
PyObject* get_header_items(PyObject* self, void*) { return header_field_pairs(request_of(self).header_fields, false); }
PyObject* get_header_items_bytes(PyObject* self, void*) { return header_field_pairs(request_of(self).header_fields, true); }

PyObject* request_repr(PyObject* self) {
    const RequestValue& r = request_of(self);
    return new_str(fmt::format("<Request {} {}>", r.method.as_str(), r.target.path()));
}

// ---------------------------------------------------------------------------
// Lifecycle

// A request of a server that is gone reads as cancelled by its shutdown.
bool cancelled_now(const RequestValue& r) { return r.lifecycle && r.lifecycle->is_cancelled(r.runtime); }

// A request with no lifecycle attached gives False.
PyObject* is_disconnected(PyObject* self, PyObject*) { return new_bool(cancelled_now(request_of(self))); }

PyObject* cancellation_reason(PyObject* self, PyObject*) {
    const RequestValue& r = request_of(self);
    // Also catches a null lifecycle, so lc needs no check of its own below.
    if (!cancelled_now(r)) Py_RETURN_NONE;
    const auto& lc = r.lifecycle;
    auto reason = lc->cancellation_reason();
    if (!reason) Py_RETURN_NONE;
    return new_str(http::code(*reason));
}

// Blocks the calling thread until the request is cancelled or the timeout runs out, and returns
// whether it was cancelled. Arguments are checked first, so a bad timeout raises even on a request
// that has no lifecycle.
PyObject* wait_disconnected(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* timeout_arg = nullptr;
    bind_arguments("wait_disconnected", args, kwargs, {"timeout_secs"}, 0, &timeout_arg);
    std::optional<Duration> timeout;
    if (timeout_arg && !is_none(timeout_arg)) {
        const double secs = to_double(timeout_arg, "timeout_secs");
        timeout = Duration::from_secs_f64(secs);
        // A refused number, such as -1 or infinity, leaves timeout empty. It has to stop here,
        // because an empty timeout is also how a call without one is passed on to the wait.
        if (!timeout)
            throw_builtin(BuiltinError::ValueError, "timeout_secs must be a finite, non-negative number of seconds");
    }
    const RequestValue& r = request_of(self);
    if (!r.lifecycle) throw_builtin(BuiltinError::RuntimeError, "no lifecycle attached to request");
    // A handle that was never set is an error, unlike one whose server is gone: that one goes on
    // to the wait.
    if (r.runtime.never_set()) throw_builtin(BuiltinError::RuntimeError, "no runtime handle for lifecycle wait");
    // The server's teardown ends the wait, whether it comes during the wait
    // or came before it (a request kept beyond its server), as a shutdown
    // ends it for a request in flight.
    std::shared_ptr<http::RequestLifecycle> lifecycle = r.lifecycle;
    // Declared outside the block because the Python bool is made from it after GilRelease has
    // taken the lock back.
    bool cancelled = false;
    {
        // Other Python threads run during the wait, so nothing in this block may touch a Python
        // object. The copied pointer keeps the lifecycle alive meanwhile.
        GilRelease unlocked;
        cancelled = lifecycle->block_until_cancelled(r.runtime, timeout);
    }
    return new_bool(cancelled);
}

// ---------------------------------------------------------------------------
// Interim responses

PyObject* send_interim(PyObject* self, PyObject* args, PyObject* kwargs) {
    // out[1] stays null when headers is not given, as one argument is enough.
    PyObject* out[2] = {nullptr, nullptr};
    bind_arguments("send_interim", args, kwargs, {"status", "headers"}, 1, out);
    // The bound of 65535 makes the cast lossless: without it, 65636 would wrap to 100 and pass the
    // range check below.
    const auto status = static_cast<std::uint16_t>(to_unsigned(out[0], "status", UINT16_MAX));
    const TextPairs pairs = to_text_pairs(out[1], "headers");
    const RequestValue& r = request_of(self);
    if (!r.interim) throw_builtin(BuiltinError::RuntimeError, "no interim sender attached to request");
    // Stops numbers such as 99 or 600 with a message of their own; for a status inside the range,
    // send can still refuse.
    if (status < 100 || status > 599)
        throw_builtin(BuiltinError::ValueError,
                      fmt::format("invalid interim status: {}", http::ResponseError::invalid_status(status).display()));
    // The block is filled completely before the send, so one bad header raises with nothing sent.
    http::HeaderBlock block;
    for (const auto& [name, value] : pairs) {
        auto appended = block.try_append(name, value);
        if (!appended)
            throw_builtin(BuiltinError::ValueError,
                          fmt::format("invalid interim header: {}", http::display(appended.error())));
    }
    auto sent = r.interim->send(status, std::move(block));
    if (!sent) throw_builtin(BuiltinError::ValueError, sent.error().display());
    // A true value means the sender took the call without an error but held the response back; the
    // caller learns this from the text and not from an exception.
    return new_str(sent.value() ? "suppressed" : "sent");
}

// ---------------------------------------------------------------------------
// Tunnels

PyObject* has_tunnel(PyObject* self, PyObject*) {
    const auto& slot = request_of(self).tunnel;
    if (!slot) Py_RETURN_FALSE;
    std::lock_guard lock(slot->mutex);
    // This is a snapshot: another thread may take the tunnel as soon as the mutex is free, so a
    // caller still has to handle None from take_tunnel.
    return new_bool(slot->request.has_value());
}

PyObject* tunnel_request(PyObject* self, PyObject*) {
    const auto& slot = request_of(self).tunnel;
    if (!slot) Py_RETURN_NONE;
    // The facts are copied out under the mutex and the Python object is made after it. Creating
    // one can run other Python code or hand over the interpreter lock, and a thread that then
    // waited for the mutex while holding that lock would deadlock with this one.
    std::optional<TunnelFacts> facts;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->request) facts = TunnelFacts::of(*slot->request);
    }
    if (!facts) Py_RETURN_NONE;
    return new_tunnel_request(std::move(*facts));
}

// Hands the tunnel out once: the first call empties the slot and later ones give None. A request
// without a slot raises here, whereas has_tunnel gives False and tunnel_request None.
PyObject* take_tunnel(PyObject* self, PyObject*) {
    const RequestValue& r = request_of(self);
    if (!r.tunnel) throw_builtin(BuiltinError::RuntimeError, "no tunnel slot attached to request");
    std::optional<http::TunnelRequest> taken;
    {
        std::lock_guard lock(r.tunnel->mutex);
        taken = std::move(r.tunnel->request);
        // Moving from an optional leaves it engaged with a moved-from value. Without the reset,
        // has_tunnel would stay true and a second call would hand out a hollow request.
        r.tunnel->request.reset();
    }
    if (!taken) Py_RETURN_NONE;
    // Made outside the mutex, as in tunnel_request. The lifecycle, runtime and handshake handles
    // are copied, so the Request keeps its own.
    return new_tunnel_capability(TunnelGrant{std::move(*taken), r.tunnel->handler_slot, r.lifecycle, r.runtime,
                                             r.handshake});
}

// No entry has a setter, so assigning to these attributes from Python raises AttributeError.
// CPython keeps pointers into this table and into g_methods, so both need static storage; the null
// entry ends the walk.
PyGetSetDef g_getset[] = {
    {"method", entry<get_method>, nullptr, nullptr, nullptr},
    {"remote_addr", entry<get_remote_addr>, nullptr, nullptr, nullptr},
    {"remote_address", entry<get_remote_address>, nullptr, nullptr, nullptr},
    {"local_addr", entry<get_local_addr>, nullptr, nullptr, nullptr},
    {"local_address", entry<get_local_address>, nullptr, nullptr, nullptr},
    {"scheme", entry<get_scheme>, nullptr, nullptr, nullptr},
    {"http_version", entry<get_http_version>, nullptr, nullptr, nullptr},
    {"body", entry<get_body>, nullptr, nullptr, nullptr},
    {"effective_addr", entry<get_effective_addr>, nullptr,
     "Final effective client address (trusted PROXY or header override if accepted,\n"
     "else the raw peer). `remote_addr`/`remote_address` never change, so downstream\n"
     "decisions should read the effective attributes.",
     nullptr},
    {"effective_address", entry<get_effective_address>, nullptr, nullptr, nullptr},
    {"effective_scheme", entry<get_effective_scheme>, nullptr,
     "Final effective scheme (trusted override if accepted, else `scheme`).", nullptr},
    {"effective_authority", entry<get_effective_authority>, nullptr,
     "Trusted external authority override, if accepted. `None` means use\n"
     "the canonical Host/target (never silently rewritten).",
     nullptr},
    {"proxy_provenance", entry<get_proxy_provenance>, nullptr,
     "PROXY preamble source kind (`proxy_v1`/`proxy_v2`), if accepted.", nullptr},
    {"forwarded_provenance", entry<get_forwarded_provenance>, nullptr,
     "Header family source kind (`forwarded`/`legacy_forwarded`), if accepted.", nullptr},
    {"path", entry<get_path>, nullptr, nullptr, nullptr},
    {"query", entry<get_query>, nullptr, nullptr, nullptr},
    {"headers", entry<get_headers>, nullptr, nullptr, nullptr},
    {"header_items", entry<get_header_items>, nullptr, nullptr, nullptr},
    {"has_body", entry<get_has_body>, nullptr, nullptr, nullptr},
    {"raw_target_bytes", entry<get_raw_target_bytes>, nullptr, nullptr, nullptr},
    {"path_bytes", entry<get_path_bytes>, nullptr, nullptr, nullptr},
    {"query_bytes", entry<get_query_bytes>, nullptr, nullptr, nullptr},
    {"header_items_bytes", entry<get_header_items_bytes>, nullptr, nullptr, nullptr},
    {"authority", entry<get_authority>, nullptr, nullptr, nullptr},
    {"tls_protocol_version", entry<get_tls_protocol_version>, nullptr, nullptr, nullptr},
    {"tls_server_name", entry<get_tls_server_name>, nullptr, nullptr, nullptr},
    {"tls_alpn", entry<get_tls_alpn>, nullptr, nullptr, nullptr},
    {"client_authenticated", entry<get_client_authenticated>, nullptr, nullptr, nullptr},
    {"peer_certificates_present", entry<get_peer_certificates_present>, nullptr, nullptr, nullptr},
    {"proxy_source", entry<get_proxy_source>, nullptr, nullptr, nullptr},
    {"proxy_destination", entry<get_proxy_destination>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython serves the start of each doc text, up to the `--` line, as __text_signature__. It must
// begin with the method's name, and its parameters should match those given to bind_arguments.
PyMethodDef g_methods[] = {
    {"is_disconnected", entry<is_disconnected>, METH_NOARGS, "is_disconnected($self)\n--\n\n"},
    {"cancellation_reason", entry<cancellation_reason>, METH_NOARGS, "cancellation_reason($self)\n--\n\n"},
    {"wait_disconnected", keywords_method<wait_disconnected>(), METH_VARARGS | METH_KEYWORDS,
     "wait_disconnected($self, timeout_secs=None)\n--\n\n"},
    {"send_interim", keywords_method<send_interim>(), METH_VARARGS | METH_KEYWORDS,
     "send_interim($self, status, headers=None)\n--\n\n"},
    {"has_tunnel", entry<has_tunnel>, METH_NOARGS, "has_tunnel($self)\n--\n\n"},
    {"tunnel_request", entry<tunnel_request>, METH_NOARGS, "tunnel_request($self)\n--\n\n"},
    {"take_tunnel", entry<take_tunnel>, METH_NOARGS, "take_tunnel($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<RequestValue>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<request_repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Python code cannot instantiate the type, since such an object would have no request behind it;
// new_request is the way in. The part of the name before the dot becomes the type's __module__.
PyType_Spec g_spec = {"builtins.Request", sizeof(Instance<RequestValue>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

PyObject* accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

// Records the accessor without calling it, so no type is built during static initialisation.
// Request has id 17, above the 14 classes that go before the functions, so it is added after them.
RegisterClass reg(ClassId::Request, "Request", &accessor);

}  // namespace

PyObject* new_request(RequestValue&& value) {
    // The type is borrowed, so it is not released here. It is fetched before value is moved from,
    // which leaves value intact when the type cannot be built.
    PyObject* type = class_type_object(ClassId::Request);
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(value));
}

// The moved-from parts stay in the Python object until it goes, in no state that a getter may rely
// on. A header index built earlier owns its strings, so it is not left pointing into the moved
// fields.
void reclaim_parsed_parts(PyObject* request, RequestValue& into) noexcept {
    RequestValue& v = value_of<RequestValue>(request);
    into.target = std::move(v.target);
    into.method = std::move(v.method);
    into.header_fields = std::move(v.header_fields);
    into.authority = std::move(v.authority);
    into.meta = std::move(v.meta);
}

}  // namespace tarnwick::py
