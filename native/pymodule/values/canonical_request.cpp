// The Python class CanonicalRequest: a request head as plain texts. The
// method and version are checked by the server's rules and the path must be
// absolute; the header pairs are kept unvalidated until header_block().
#include <fmt/format.h>

#include <optional>
#include <string>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"
#include "pymodule/values/header_block.hpp"
#include "pymodule/values/http_version.hpp"
#include "pymodule/values/method.hpp"
#include "pymodule/values/value_args.hpp"

namespace tarnwick::py {
namespace {

// request_new fills these fields by aggregate initialisation, so their order has to match the
// order of its initialisers. Swapping two neighbouring std::string fields here would still compile
// and would put each text under the wrong name.
struct CanonicalRequest {
    std::string method;
    std::string path;
    std::string version;
    TextPairs headers;
    std::optional<std::string> query;
    std::optional<std::string> remote_addr;
    std::optional<std::string> local_addr;
    std::string scheme;
};

// The reference points into the Python object, so it is good only while self is alive.
const CanonicalRequest& request_of(PyObject* self) noexcept { return value_of<CanonicalRequest>(self); }

// Braced initialisers run left to right, so of several badly typed arguments the leftmost is
// reported. The conversions all finish before the value checks start: a scheme of the wrong type
// raises before an unknown method does. The instance is made last, so a failed check leaves no
// half-built object behind.
PyObject* request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[8];
    // The 2 makes method and path the required arguments. The order of the names decides the index
    // in a, so a new argument needs a larger array, a name here and a matching initialiser below.
    bind_arguments("CanonicalRequest", args, kwargs,
                   {"method", "path", "version", "headers", "query", "remote_addr", "local_addr", "scheme"}, 2, a);
    CanonicalRequest r{to_str(a[0], "method"),
                       to_str(a[1], "path"),
                       to_str_or(a[2], "version", "HTTP/1.1"),
                       to_text_pairs(a[3], "headers"),
                       to_optional_str(a[4], "query"),
                       to_optional_str(a[5], "remote_addr"),
                       to_optional_str(a[6], "local_addr"),
                       to_str_or(a[7], "scheme", "http")};
    // Both parsers are called only for the error they raise. Their results are dropped and the
    // instance keeps the texts.
    parse_method_or_raise(r.method);
    parse_http_version_or_raise(r.version);
    // The empty test must come first, because front() on an empty string is undefined. "/a"
    // passes, while "" and "*" raise ValueError. The path is not split, so "/a?b=1" stays whole in
    // path and leaves query as it was given.
    if (r.path.empty() || r.path.front() != '/') throw_builtin(BuiltinError::ValueError, "path must start with '/'");
    return new_instance(reinterpret_cast<PyObject*>(type), std::move(r));
}

// The member pointer is a template argument, so each field gets a getter function of its own and
// the closure pointer in the table can stay null.
template <std::string CanonicalRequest::*Field>
PyObject* get_text(PyObject* self, void*) {
    return new_str(request_of(self).*Field);
}

template <std::optional<std::string> CanonicalRequest::*Field>
PyObject* get_optional(PyObject* self, void*) {
    return new_optional_str(request_of(self).*Field);
}

PyObject* get_headers(PyObject* self, void*) { return new_pair_list(request_of(self).headers); }
// An exact comparison with the stored text, with no change of case.
PyObject* get_is_get(PyObject* self, void*) { return new_bool(request_of(self).method == "GET"); }
PyObject* get_is_head(PyObject* self, void*) { return new_bool(request_of(self).method == "HEAD"); }

// Builds a new block on each call and stores nothing, so a pair that the block refuses raises
// HeaderError here, and again on every later call, although the constructor accepted it.
PyObject* header_block(PyObject* self, PyObject*) {
    return new_header_block(header_block_from_pairs(request_of(self).headers));
}

// Headers, query, addresses and scheme are left out, so two different requests can have the same
// repr.
PyObject* request_repr(PyObject* self) {
    const CanonicalRequest& r = request_of(self);
    return new_str(fmt::format("CanonicalRequest(method={}, path={}, version={})", quoted(r.method), quoted(r.path),
                               quoted(r.version)));
}

// The setter column is null throughout, which makes assignment from Python raise AttributeError.
// The all-null row ends the table and must stay last.
PyGetSetDef g_getset[] = {
    {"method", entry<get_text<&CanonicalRequest::method>>, nullptr, nullptr, nullptr},
    {"path", entry<get_text<&CanonicalRequest::path>>, nullptr, nullptr, nullptr},
    {"query", entry<get_optional<&CanonicalRequest::query>>, nullptr, nullptr, nullptr},
    {"version", entry<get_text<&CanonicalRequest::version>>, nullptr, nullptr, nullptr},
    {"headers", entry<get_headers>, nullptr, nullptr, nullptr},
    {"remote_addr", entry<get_optional<&CanonicalRequest::remote_addr>>, nullptr, nullptr, nullptr},
    {"local_addr", entry<get_optional<&CanonicalRequest::local_addr>>, nullptr, nullptr, nullptr},
    {"scheme", entry<get_text<&CanonicalRequest::scheme>>, nullptr, nullptr, nullptr},
    {"is_head", entry<get_is_head>, nullptr, nullptr, nullptr},
    {"is_get", entry<get_is_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"header_block", entry<header_block>, METH_NOARGS, "header_block($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<request_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<CanonicalRequest>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<request_repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("CanonicalRequest(method, path, version=\"HTTP/1.1\", headers=None, query=None, "
                                  "remote_addr=None, local_addr=None, scheme=\"http\")\n--\n\n")},
    {0, nullptr},
};

// The size, the deallocator and value_of must all name the same stored type, or memory would be
// misread. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this class.
PyType_Spec g_spec = {"builtins.CanonicalRequest", sizeof(Instance<CanonicalRequest>), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

PyObject* accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

// A namespace-scope object, so its constructor runs while the module's library is being loaded. It
// is given the address of accessor rather than a finished type object.
RegisterClass reg(ClassId::CanonicalRequest, "CanonicalRequest", &accessor);

}  // namespace
}  // namespace tarnwick::py
