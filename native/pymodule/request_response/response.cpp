// Response: the answer a handler describes, made only by its static
// constructors, and its conversion into the engine's CanonicalResponse.
#include "pymodule/request_response/response.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <limits>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"
#include "base/block_pool.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "http/chunk_channel.hpp"
#include "http/trailers.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/ref_sweep.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/request_response/response_stream.hpp"
#include "pymodule/static_files/server_body_source.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

// Builds Python Response objects from checked arguments and later turns them into the engine's
// response. Each static constructor converts its arguments, checks the status and passes a
// ResponseValue to new_response, which stores it in a State owned by the instance. On the way out,
// take_canonical_response validates the headers, moves the body out under the state's mutex,
// converts it through body_for_send and lets assemble_handler_response compare the lengths and
// normalise. The move leaves Consumed behind, so a body is sent at most once; until then the body
// property can clone it repeatedly, unless it is a stream. Constructors and getters report
// failures by throwing, the conversion by Err texts.
constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
constexpr std::string_view kHeaderInvalid = "Python handler response header validation failed";
constexpr std::string_view kLengthInvalid = "Python handler response length validation failed";
constexpr std::string_view kBodyConversion = "Python handler response body conversion failed";

// The status and the headers are written before the object exists for Python and are only read
// afterwards, so they need no lock. The body is the part that changes later, when the conversion
// takes it.
struct State {
    ResponseValue value;
    std::mutex body_mutex;  // guards value.body
};
using Value = std::unique_ptr<State>;

// The reference points into the instance, so self must stay alive for as long as it is used.
State& state_of(PyObject* self) { return *value_of<Value>(self); }

// ---------------------------------------------------------------- arguments

std::uint16_t status_arg(PyObject* o) {
    // The limit is the largest 16-bit value, so the cast loses no bits. A status such as 700 still
    // passes here and is refused later by check_response_status.
    return static_cast<std::uint16_t>(to_unsigned(o, "status", std::numeric_limits<std::uint16_t>::max()));
}

// None, or a dict of str to str.
std::vector<TextPair> header_map_arg(PyObject* o) {
    // Null and None both give an empty map, so an argument left out and an explicit None behave
    // alike.
    std::vector<TextPair> map;
    if (!o || is_none(o)) return map;
    if (!PyDict_Check(o)) throw_wrong_type("headers", "dict", o);
    PyObject *key, *value;
    // PyDict_Next hands out borrowed references in insertion order, which becomes the order of the
    // response's fields. The dict must not change size during the loop. Keys that differ in case
    // are separate entries and are both kept.
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) map.emplace_back(to_str(key, "headers"), to_str(value, "headers"));
    return map;
}

// No value means that no length was promised, while 0 is a real promise of an empty body; the two
// must not be merged.
std::optional<std::uint64_t> content_length_arg(PyObject* o) {
    if (!o || is_none(o)) return std::nullopt;
    return to_unsigned(o, "content_length", std::numeric_limits<std::uint64_t>::max());
}

// None, or a sequence of (str, str) tuples.
std::vector<TextPair> trailer_pairs_arg(PyObject* o) {
    // Order and repeated names survive here, unlike in the header dict, because the pairs are
    // collected in a vector.
    std::vector<TextPair> pairs;
    if (!o || is_none(o)) return pairs;
    for (const PyRef& item : sequence_items(o, "trailers")) {
        // Lists are refused even with two elements, and so is a tuple of three. The error
        // describes the whole argument, not the item that failed.
        if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2)
            throw_wrong_type("trailers", "a sequence of (str, str) tuples", o);
        // PyTuple_GetItem returns borrowed references; the item held by the loop keeps the tuple,
        // and so both strings, alive until they are copied.
        pairs.emplace_back(to_str(PyTuple_GetItem(item.get(), 0), "trailers"),
                           to_str(PyTuple_GetItem(item.get(), 1), "trailers"));
    }
    return pairs;
}

// A body's bytes copied once, from 1 KiB on into a block that goes round:
// a handler thread makes the bodies and runtime threads let go of them, in
// the order their responses leave.
SharedBytes body_copy(std::string_view bytes) {
    // The comparison is strict: a body of exactly kSmallest bytes already goes into a pool block.
    if (bytes.size() < BlockPool::kSmallest) return SharedBytes::copy(bytes);
    return body_blocks().copy(bytes);
}

// The body bytes of `data`: bytes, bytearray or a sequence of ints. A bytes
// object up to the pool's largest block is copied, so that it dies with the
// handler's frame, on its thread and in the order it was made: one shared
// with the body until its response has left dies late and out of order, and
// made the allocator give the top of the handler thread's heap back to the
// system and fault it in again (about 4.5 page faults and 0.06 madvise per
// 64 KiB echo). A larger one is mapped by the allocator on its own, so it is
// shared (a reference kept until the body is sent, the copy saved); a
// runtime thread lets go of it, and a sweep releases it even when no handler
// call comes after.
SharedBytes body_bytes_arg(PyObject* o) {
    // The exact check keeps subclasses of bytes out of the sharing path; they go through to_bytes
    // below, as bytearrays and int sequences do.
    if (PyBytes_CheckExact(o)) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        // Since a length pointer is passed, zero bytes inside the body are accepted. The data
        // pointer belongs to the Python object and is valid only while that object lives.
        if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw ErrorAlreadySet();
        const std::string_view bytes(data, static_cast<std::size_t>(n));
        // A bytes object never changes, and the reference keeps it alive.
        if (bytes.size() > BlockPool::kLargest) return SharedBytes::held(std::make_shared<const SweptRef>(PyRef::borrow(o)), bytes);
        return body_copy(bytes);
    }
    return SharedBytes(to_bytes(o, "data"));
}

// Asks Python for an iterator of o and drops it; false (error cleared) when o is not iterable.
bool is_iterable(PyObject* o) {
    // A generator returns itself here, so nothing of it is consumed. For other objects this runs
    // their __iter__ once, without asking for an item.
    PyObject* it = PyObject_GetIter(o);
    if (!it) {
        // Any exception is cleared, including one raised inside the object's own __iter__, so the
        // caller can raise its own TypeError with no error pending.
        PyErr_Clear();
        return false;
    }
    Py_DECREF(it);
    return true;
}

// The trailer pairs as one validated block, or the failure's text and whether
// it was a single field (true) or the block as a whole (false).
struct TrailerFailure {
    // Chooses the prefix of the ValueError in response_stream_with_trailers; body_for_send ignores
    // both members and returns a fixed text.
    bool field = false;
    std::string text;
};
// Works in two steps: the pairs are added one by one, stopping at the first bad field, and the
// finished block is then checked as a whole against the limits on count and size. Only a block
// that passes both becomes Trailers.
Result<http::Trailers, TrailerFailure> validate_trailer_pairs(const std::vector<TextPair>& pairs) {
    http::HeaderBlock block;
    for (const auto& [name, value] : pairs) {
        if (auto added = block.try_append(name, value); !added)
            return Err{TrailerFailure{true, std::string(http::display(added.error()))}};
    }
    auto trailers = http::Trailers::validate(std::move(block), http::kMaxTrailerFields, http::kMaxTrailerBytes);
    if (!trailers) return Err{TrailerFailure{false, trailers.error().display()}};
    return std::move(trailers).value();
}

// Does not check the status itself, so each constructor calls check_response_status before coming
// here.
PyObject* make(std::uint16_t status, std::vector<TextPair> headers, PythonResponseBody body) {
    ResponseValue v;
    v.status = status;
    v.headers = std::move(headers);
    v.body = std::move(body);
    return new_response(std::move(v));
}

// ---------------------------------------------------------------- static constructors

PyObject* response_empty(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    // The number before the output array is how many arguments are required, here the single one.
    bind_arguments("empty", args, kwargs, {"status"}, 1, a);
    const std::uint16_t status = status_arg(a[0]);
    check_response_status(status);
    return make(status, {}, {PythonResponseBody::Empty{}});
}

// Arguments are converted from left to right and the status range is checked after them. With
// status 700 and a list as headers, the error is therefore about the headers, not about the
// status.
PyObject* response_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    bind_arguments("bytes", args, kwargs, {"status", "data", "headers"}, 2, a);
    const std::uint16_t status = status_arg(a[0]);
    SharedBytes data = body_bytes_arg(a[1]);
    std::vector<TextPair> headers = header_map_arg(a[2]);
    check_response_status(status);
    return make(status, std::move(headers), {std::move(data)});
}

PyObject* response_text(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    bind_arguments("text", args, kwargs, {"status", "text", "headers"}, 2, a);
    const std::uint16_t status = status_arg(a[0]);
    std::string text = to_str(a[1], "text");
    std::vector<TextPair> headers = header_map_arg(a[2]);
    check_response_status(status);
    bool has_type = false;
    for (const auto& field : headers) has_type = has_type || field.first == "content-type";
    // Applies when the caller's headers name no type; it is appended last, so the caller's fields
    // keep their order and the headers property shows it too.
    if (!has_type) headers.emplace_back("content-type", std::string(kTextContentType));
    // The text is a local string that dies with this call, so the body gets a copy of its own.
    return make(status, std::move(headers), {body_copy(text)});
}

PyObject* response_body_source(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    bind_arguments("body_source", args, kwargs, {"status", "body", "headers"}, 3, a);
    const std::uint16_t status = status_arg(a[0]);
    expect_instance(a[1], ClassId::ServerBodySource, "body", "ServerBodySource");
    std::vector<TextPair> headers = header_map_arg(a[2]);
    check_response_status(status);
    // The source is taken after the header map and the status have passed, so an error in either
    // is raised while the source still belongs to its Python object.
    http::BodySource source = take_server_body_source(a[1], "body");
    return make(status, std::move(headers), {std::move(source)});
}

PyObject* response_stream(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    bind_arguments("stream", args, kwargs, {"status", "iterable", "headers", "content_length"}, 2, a);
    const std::uint16_t status = status_arg(a[0]);
    std::vector<TextPair> headers = header_map_arg(a[2]);
    const std::optional<std::uint64_t> length = content_length_arg(a[3]);
    check_response_status(status);
    // Iterability decides first: an object that is iterable and also has __await__ is accepted.
    // The attribute test below merely picks a clearer message for coroutines and async generators,
    // which have no synchronous iterator.
    if (!is_iterable(a[1])) {
        if (PyObject_HasAttrString(a[1], "__await__") || PyObject_HasAttrString(a[1], "__anext__"))
            throw_builtin(BuiltinError::TypeError,
                          "async response producers are not supported; use a synchronous iterable of bytes");
        throw_builtin(BuiltinError::TypeError, "response iterable must be a synchronous iterable of bytes-like chunks");
    }
    // Keeps a reference to the iterable itself, not to the iterator made for the check. No item is
    // requested before the response is converted. The nullopt marks a stream without trailers,
    // which differs from an empty trailer list.
    return make(status, std::move(headers),
                {PythonResponseBody::Stream{PyRef::borrow(a[1]), length, std::nullopt}});
}

PyObject* response_stream_with_trailers(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    bind_arguments("stream_with_trailers", args, kwargs,
                   {"status", "iterable", "headers", "content_length", "trailers"}, 2, a);
    const std::uint16_t status = status_arg(a[0]);
    std::vector<TextPair> headers = header_map_arg(a[2]);
    const std::optional<std::uint64_t> length = content_length_arg(a[3]);
    std::vector<TextPair> trailers = trailer_pairs_arg(a[4]);
    check_response_status(status);
    if (!is_iterable(a[1]))
        throw_builtin(BuiltinError::TypeError, "response iterable must be a synchronous iterable of bytes-like chunks");
    // Checked here so that the handler gets a ValueError at the call that made the mistake. The
    // resulting block is dropped and the raw pairs are stored, so body_for_send validates them
    // again.
    if (auto checked = validate_trailer_pairs(trailers); !checked) {
        const TrailerFailure& f = checked.error();
        throw_builtin(BuiltinError::ValueError,
                      (f.field ? "invalid response trailer: " : "invalid trailers: ") + f.text);
    }
    return make(status, std::move(headers),
                {PythonResponseBody::Stream{PyRef::borrow(a[1]), length, std::move(trailers)}});
}

// ---------------------------------------------------------------- properties

PyObject* get_status(PyObject* self, void*) { return check(PyLong_FromLong(state_of(self).value.status)); }

// Builds a new dict on each access, so changing it leaves the response as it was. Fields in
// extra_headers are not shown, and a name that occurs twice keeps its last value.
PyObject* get_headers(PyObject* self, void*) {
    PyRef dict = PyRef::steal(check(PyDict_New()));
    for (const auto& [name, value] : state_of(self).value.headers) {
        PyRef k = PyRef::steal(new_str(name));
        PyRef v = PyRef::steal(new_str(value));
        // PyDict_SetItem takes references of its own, so k and v still release theirs at the end
        // of each round.
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw ErrorAlreadySet();
    }
    return dict.release();
}

// A copy of a body source; a file gets a close-on-exec duplicate of its descriptor.
http::BodySource clone_source(const http::BodySource& src) {
    // Empty and Bytes return at once; both file kinds leave the switch to share the descriptor
    // duplication below.
    switch (src.kind()) {
        case http::BodySource::Kind::Empty: return http::BodySource::empty();
        case http::BodySource::Kind::Bytes: return http::BodySource::bytes(src.data());
        case http::BodySource::Kind::FileFull:
        case http::BodySource::Kind::FileRange: break;
    }
    // The duplicate can be closed independently, but it refers to the same open file, so both
    // descriptors share one file offset. If fcntl fails, fd is empty and the OSError follows.
    UniqueFd fd(::fcntl(src.fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) throw_builtin(BuiltinError::OSError, "response file body could not be cloned");
    if (src.kind() == http::BodySource::Kind::FileFull)
        return http::BodySource::file_full(std::move(fd), src.file_length(), src.content_type());
    // FileFull has returned above, so the kind is FileRange here, the one case in which the range
    // is read.
    return http::BodySource::file_range(std::move(fd), *src.range(), src.file_length(), src.content_type());
}

PyObject* get_body(PyObject* self, void*) {
    State& s = state_of(self);
    http::BodySource copy;
    {
        // Held for the whole clone, so that take_canonical_response cannot move the body away
        // halfway. A throw releases it too, and the Python object is created after it is released.
        std::lock_guard lock(s.body_mutex);
        auto& body = s.value.body.value;
        if (std::holds_alternative<PythonResponseBody::Stream>(body))
            throw_builtin(BuiltinError::ValueError, "streamed response body is one-shot and cannot be cloned");
        if (std::holds_alternative<PythonResponseBody::Consumed>(body))
            throw_builtin(BuiltinError::ValueError, "response body already consumed");
        // The bytes are copied, so the clone does not share the response's buffer. An Empty body
        // matches neither test and leaves the default-constructed source.
        if (const auto* bytes = std::get_if<SharedBytes>(&body)) copy = http::BodySource::bytes(bytes->to_string());
        if (const auto* src = std::get_if<http::BodySource>(&body)) copy = clone_source(*src);
    }
    return new_server_body_source(std::move(copy));
}

PyObject* response_repr(PyObject* self) { return new_str(fmt::format("<Response {}>", state_of(self).value.status)); }

// Shared by the docstrings of both stream constructors through literal concatenation, which is why
// it must be a macro of string literals and not a constant.
#define TW_STREAM_DOC_COMMON                                                                                        \
    "It is consumed on a dedicated producer thread through a bounded channel of 16 chunks, so a slow client "     \
    "eventually holds the iterator back and the body is never buffered whole. HEAD requests and statuses that "   \
    "forbid a body never advance the iterator. A raw transfer-encoding cannot be set by the service. Non-bytes "   \
    "items and iterator exceptions become stream failures that truncate the connection; their diagnostics carry " \
    "only the exception type's name. Async generators and coroutines are not supported."

// METH_STATIC passes null as the first parameter, which is why the constructors leave it unnamed.
// The signature followed by "--" and a blank line is the form Python reads as a text signature.
// The null entry ends the table.
PyMethodDef g_methods[] = {
    {"empty", keywords_method<response_empty>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "empty(status)\n--\n\n"},
    {"bytes", keywords_method<response_bytes>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "bytes(status, data, headers=None)\n--\n\n"},
    {"text", keywords_method<response_text>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "text(status, text, headers=None)\n--\n\n"},
    {"body_source", keywords_method<response_body_source>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "body_source(status, body, headers)\n--\n\n"},
    {"stream", keywords_method<response_stream>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "stream(status, iterable, headers=None, content_length=None)\n--\n\n"
     "Incrementally produced response body from a synchronous iterable.\n\n"
     "The iterable yields bytes or bytearray chunks; empty chunks are skipped. " TW_STREAM_DOC_COMMON
     " content_length, when given, is the exact body length: a shortfall or an excess closes the connection after "
     "the head was sent. Without it the body is sent with chunked framing."},
    {"stream_with_trailers", keywords_method<response_stream_with_trailers>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "stream_with_trailers(status, iterable, headers=None, content_length=None, trailers=None)\n--\n\n"
     "Incrementally produced response with one terminal trailer block.\n\n"
     "The same bounded 16-chunk bridge as stream(), plus trailers: an ordered list of (name, value) text pairs, "
     "checked by the trailer validator (forbidden names, at most 32 fields and 8192 bytes) before anything is "
     "sent. No data follows the trailers. " TW_STREAM_DOC_COMMON
     " HEAD requests and statuses that forbid a body never send trailers. A known content_length counts data only. "
     "Async handlers bridge async iterables through the AsyncServer shim (bounded 16-slot queue, back-pressure, "
     "trailers on close)."},
    {nullptr, nullptr, 0, nullptr},
};

#undef TW_STREAM_DOC_COMMON

// No entry has a setter, so all three attributes are read-only from Python.
PyGetSetDef g_getset[] = {
    {"status", entry<get_status>, nullptr, nullptr, nullptr},
    {"headers", entry<get_headers>, nullptr, nullptr, nullptr},
    {"body", entry<get_body>, nullptr,
     "Returns a clone of the body. The first call extracts; subsequent\n"
     "calls re-clone from internal state. For hot paths, use the\n"
     "internal conversion directly.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type keeps pointers to the method and getter tables, so these must live as long as it does;
// static storage gives them that. The zero slot ends the list.
PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<response_repr>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Because instantiation is disallowed, calling Response() in Python raises TypeError, and no
// instance can exist without the State that new_response puts in.
PyType_Spec g_spec = {"builtins.Response", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

// Registers the function, not a type object, so registration itself does not need to create the
// type.
RegisterClass reg(ClassId::Response, "Response", &response_type);

// ---------------------------------------------------------------- conversion

bool body_forbidden(std::uint16_t status, bool is_head) noexcept {
    // Consulted for streams alone. HEAD with 200 is true, GET with 204 is true, GET with 404 is
    // false.
    return is_head || (status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304;
}

// Takes the body's content into the engine's form; a stream is started here.
Result<http::ResponseBody, std::string> body_for_send(PythonResponseBody body, std::uint16_t status, bool is_head,
                                                      std::optional<std::uint64_t> declared) {
    // The body was already moved out of the Response, so whatever this returns, a failure
    // included, the response stays consumed. `declared` is the length from the content-length
    // header and matters for HEAD and for streams that send no body.
    auto& v = body.value;
    if (std::holds_alternative<PythonResponseBody::Consumed>(v)) return Err{std::string(kBodyConversion)};
    if (std::holds_alternative<PythonResponseBody::Empty>(v)) return handler_body_from(std::nullopt, is_head, declared);
    if (auto* bytes = std::get_if<SharedBytes>(&v)) return handler_body_from(std::move(*bytes), is_head, declared);
    if (auto* src = std::get_if<http::BodySource>(&v)) {
        // Sources holding nothing or bytes take the same route as Empty and SharedBytes bodies, so
        // HEAD treats them alike. A file stays a file even for HEAD, and is_head affects it later,
        // in normalize.
        if (src->kind() == http::BodySource::Kind::Empty) return handler_body_from(std::nullopt, is_head, declared);
        if (src->kind() == http::BodySource::Kind::Bytes)
            return handler_body_from(SharedBytes(src->data()), is_head, declared);
        return http::ResponseBody::file(std::move(*src));
    }
    // The other four alternatives have returned above. A new alternative needs its own branch, or
    // std::get throws here.
    auto& stream = std::get<PythonResponseBody::Stream>(v);
    if (body_forbidden(status, is_head)) {
        stream.iterable.reset();  // released without being iterated; no thread
        if (status == 304 || is_head) {
            // The stream's own length wins over the header's: HEAD with content_length=10 gives an
            // omitted body of length 10. With neither known, a stream that has already ended and
            // has no length stands in, and the iterable is never touched.
            const std::optional<std::uint64_t> known = stream.content_length ? stream.content_length : declared;
            if (known) return http::ResponseBody::omitted(*known);
            return http::ResponseBody::stream(http::make_stream_body(http::ended_chunk_producer(), std::nullopt));
        }
        // Reached for 1xx, 204 and 205 when the request is not HEAD; the stream's content_length
        // is dropped with it.
        return http::ResponseBody::empty();
    }
    std::optional<http::Trailers> trailers;
    if (stream.trailers) {
        // Runs before the stream is started, so bad trailers fail while the iterable is still
        // untouched.
        auto checked = validate_trailer_pairs(*stream.trailers);
        if (!checked) return Err{std::string("Python handler response trailer validation failed")};
        trailers.emplace(std::move(checked).value());
    }
    // Ownership of the iterable and the trailers passes to the stream here; this is the last step
    // that can fail in this function.
    auto started = start_response_stream(std::move(stream.iterable), stream.content_length, std::move(trailers));
    if (!started) return Err{fmt::format("callback task failed: {}", started.error())};
    return http::ResponseBody::stream(std::move(started).value());
}

}  // namespace

// Both ends are allowed: 100 and 599 pass, 99 and 600 raise ValueError.
void check_response_status(std::uint64_t status) {
    if (status < 100 || status > 599)
        throw_builtin(BuiltinError::ValueError, fmt::format("status code {} is outside 100-599", status));
}

// The static slot lets all calls share one type object. Null means that creation failed with a
// Python error set, which callers must throw on or clear.
PyObject* response_type() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

// If the type cannot be created, the answer is false and the error is cleared, so a plain test
// never leaves an exception pending.
bool is_response(PyObject* o) noexcept {
    PyObject* type = response_type();
    if (!type) {
        PyErr_Clear();
        return false;
    }
    return is_instance_of(o, type);
}

PyObject* new_response(ResponseValue value) {
    PyObject* type = response_type();
    if (!type) throw ErrorAlreadySet();
    // State contains a mutex and so cannot be moved; it lives on the heap and the instance holds
    // the pointer.
    auto state = std::make_unique<State>();
    state->value = std::move(value);
    return new_instance(type, std::move(state));
}

// Appends the fields of `pairs` and then of `more` to one block, stopping at the first failure.
// The error texts are fixed and do not name the field. Content lengths are collected but not
// compared, as the body is not known here.
Result<HandlerHeaders, std::string> validate_handler_headers(const std::vector<TextPair>& pairs,
                                                             const std::vector<TextPair>& more) {
    HandlerHeaders out;
    // With room for the content-length field that the normalisation adds.
    out.block.reserve(pairs.size() + more.size() + 1);
    for (const std::vector<TextPair>* list : {&pairs, &more}) {
        for (const auto& [name, value] : *list) {
            if (http::header_block::is_hop_by_hop(name)) return Err{std::string(kHeaderInvalid)};
            // Refuses values that are empty or consist of whitespace alone, before the value is
            // parsed.
            if (utf8::trim_unicode_whitespace(value).empty()) return Err{std::string(kHeaderInvalid)};
            auto parsed_name = http::header_block::parse_name(name);
            if (!parsed_name) return Err{std::string(kHeaderInvalid)};
            auto parsed_value = http::header_block::parse_value_from_str(value);
            if (!parsed_value) return Err{std::string(kHeaderInvalid)};
            if (ascii::equals_ignore_case(name, "content-length")) {
                std::string_view digits = value;
                // One leading plus sign is accepted, so "+42" counts as 42. The collected number
                // is compared later, while the field itself goes into the block like any other.
                if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
                auto length = parse_decimal_u64(digits);
                if (!length) return Err{std::string(kLengthInvalid)};
                out.content_lengths.push_back(length.value());
            }
            out.block.push(std::move(parsed_name).value(), std::move(parsed_value).value());
        }
    }
    return out;
}

http::ResponseBody handler_body_from(std::optional<SharedBytes> bytes, bool is_head,
                                     std::optional<std::uint64_t> declared_length) {
    // For HEAD a declared length replaces the bytes: with 20 bytes and a declared 500 the result
    // is an omitted body of 500. HEAD without a declared length keeps the bytes. A missing value
    // gives an empty body.
    if (is_head && declared_length) return http::ResponseBody::omitted(*declared_length);
    if (bytes) return http::ResponseBody::bytes(std::move(*bytes));
    return http::ResponseBody::empty();
}

Result<http::CanonicalResponse, std::string> assemble_handler_response(std::uint16_t status, HandlerHeaders headers,
                                                                       http::ResponseBody body, bool is_head) {
    // Read before the body is moved below. An unknown length counts as 0, so a stream without
    // content_length fails if a header declares 10. For a body of 5 bytes, declared lengths 5 and
    // 5 pass, while 5 and 6 fail.
    const std::uint64_t length = body.length().value_or(0);
    for (const std::uint64_t declared : headers.content_lengths)
        if (declared != length) return Err{std::string(kLengthInvalid)};
    // The status is checked and the fields validated: the block is the
    // response's own, and it is normalised where it is.
    http::CanonicalResponse response(status, std::move(headers.block), std::move(body));
    if (!response.normalize(is_head)) return Err{std::string("Python handler response normalization failed")};
    return response;
}

Result<http::CanonicalResponse, std::string> take_canonical_response(PyObject* response, bool is_head) {
    State& s = state_of(response);
    // Validated before the body is taken, so a header failure leaves the body in the response.
    auto headers = validate_handler_headers(s.value.headers, s.value.extra_headers);
    if (!headers) return Err{std::move(headers).error()};
    PythonResponseBody body;
    {
        std::lock_guard lock(s.body_mutex);
        // The exchange is all that happens under the lock, so of two concurrent calls one gets the
        // body and the other gets Consumed, which body_for_send turns into an error. Starting a
        // stream then happens without the lock.
        body.value = std::exchange(s.value.body.value, PythonResponseBody::Consumed{});
    }
    const std::uint16_t status = s.value.status;
    // The declared length must be read here, because the headers are moved away in the last step.
    auto converted = body_for_send(std::move(body), status, is_head, headers->declared_length());
    if (!converted) return Err{std::move(converted).error()};
    return assemble_handler_response(status, std::move(headers).value(), std::move(converted).value(), is_head);
}

}  // namespace tarnwick::py
