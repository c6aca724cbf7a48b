// StaticResponder: answers one static-file request from Python with a
// Response, on the calling thread, without a running server.
#include <utility>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/request_response/response.hpp"
#include "pymodule/static_files/server_secure_root.hpp"
#include "pymodule/static_files/static_responder.hpp"

namespace tarnwick::py {
namespace {

// Shares the root's descriptor and copies its policy.
using Value = staticfiles::SecureRoot;

PyObject* type_object() noexcept;

PyObject* static_responder_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    bind_arguments("StaticResponder", args, kwargs, {"root"}, 1, a);
    return new_instance(type_object(), Value(server_secure_root_arg(a[0], "root")));
}

PythonResponseBody reply_body(StaticReply::Empty) { return {PythonResponseBody::Empty{}}; }
PythonResponseBody reply_body(std::string bytes) { return {SharedBytes(std::move(bytes))}; }
PythonResponseBody reply_body(http::BodySource source) { return {std::move(source)}; }

PyObject* respond(PyObject* self, PyObject* args, PyObject* kwargs) {
    const StaticRespondArgs request = static_respond_args(args, kwargs);
    StaticReply reply = respond_static(value_of<Value>(self), request);
    ResponseValue response;
    response.status = reply.status;
    response.headers = std::move(reply.headers);
    response.extra_headers = std::move(reply.extra_headers);
    response.body = std::visit([](auto&& b) { return reply_body(std::move(b)); }, std::move(reply.body));
    return new_response(std::move(response));
}

PyMethodDef g_methods[] = {
    {"respond", keywords_method<respond>(), METH_VARARGS | METH_KEYWORDS,
     "respond($self, method, target, headers=None, has_body=False, remote_addr=None, http_version=None, "
     "index_pages=None, mime_overrides=None, default_content_type=None, extra_response_headers=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<static_responder_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("StaticResponder(root)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.StaticResponder", static_cast<int>(sizeof(Instance<Value>)), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::StaticResponder, "StaticResponder", &type_object);

}  // namespace
}  // namespace tarnwick::py
