// The Python class ConnectionInfo: the addresses, scheme and TLS texts of a
// connection, stored as given; only the scheme is checked.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"
#include "pymodule/values/value_args.hpp"

namespace tarnwick::py {
namespace {

// The data fields keep the order of the initialisers in info_new. The type must stay an aggregate
// for that to work, so it can have member functions but no constructor of its own.
struct ConnectionInfo {
    std::optional<std::string> local_addr;
    std::optional<std::string> remote_addr;
    std::string scheme;
    std::optional<std::string> tls_protocol_version;
    std::optional<std::string> tls_server_name;

    // Derived from the two TLS texts and not from the scheme. With scheme "https" and neither text
    // it is false; with scheme "http" and a server name it is true. An optional that holds an
    // empty text still counts as present.
    bool is_tls() const noexcept { return tls_protocol_version.has_value() || tls_server_name.has_value(); }
};

const ConnectionInfo& info_of(PyObject* self) noexcept { return value_of<ConnectionInfo>(self); }

// No argument is required, so ConnectionInfo() is valid and has the scheme "http". Addresses and
// TLS texts are converted to strings but their content is not examined.
PyObject* info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    bind_arguments("ConnectionInfo", args, kwargs,
                   {"local_addr", "remote_addr", "scheme", "tls_protocol_version", "tls_server_name"}, 0, a);
    ConnectionInfo info{to_optional_str(a[0], "local_addr"), to_optional_str(a[1], "remote_addr"),
                        to_str_or(a[2], "scheme", "http"), to_optional_str(a[3], "tls_protocol_version"),
                        to_optional_str(a[4], "tls_server_name")};
    // The comparison is exact, so "HTTPS" and "" both raise ValueError. It runs before the
    // instance is made and also covers the default, which passes.
    if (info.scheme != "http" && info.scheme != "https")
        throw_builtin(BuiltinError::ValueError, "scheme must be 'http' or 'https'");
    return new_instance(reinterpret_cast<PyObject*>(type), std::move(info));
}

// One getter serves all the optional fields; the member pointer picks the field at compile time.
template <std::optional<std::string> ConnectionInfo::*Field>
PyObject* get_optional(PyObject* self, void*) {
    return new_optional_str(info_of(self).*Field);
}

PyObject* get_scheme(PyObject* self, void*) { return new_str(info_of(self).scheme); }
PyObject* get_is_tls(PyObject* self, void*) { return new_bool(info_of(self).is_tls()); }

// Shows the derived is_tls flag in place of the two TLS texts, so the protocol version and server
// name have to be read from their attributes.
PyObject* info_repr(PyObject* self) {
    const ConnectionInfo& info = info_of(self);
    return new_str(fmt::format("ConnectionInfo(local_addr={}, remote_addr={}, scheme={}, is_tls={})",
                               quoted_optional(info.local_addr), quoted_optional(info.remote_addr),
                               quoted(info.scheme), flag_text(info.is_tls())));
}

// There are no setters, so the fields keep the values that info_new checked. is_tls is worked out
// on each read and therefore needs no stored copy to be kept in step.
PyGetSetDef g_getset[] = {
    {"local_addr", entry<get_optional<&ConnectionInfo::local_addr>>, nullptr, nullptr, nullptr},
    {"remote_addr", entry<get_optional<&ConnectionInfo::remote_addr>>, nullptr, nullptr, nullptr},
    {"scheme", entry<get_scheme>, nullptr, nullptr, nullptr},
    {"is_tls", entry<get_is_tls>, nullptr, nullptr, nullptr},
    {"tls_protocol_version", entry<get_optional<&ConnectionInfo::tls_protocol_version>>, nullptr, nullptr, nullptr},
    {"tls_server_name", entry<get_optional<&ConnectionInfo::tls_server_name>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slot functions are stored as void*, so the compiler cannot check that a signature fits its slot.
// The getter table has to outlive the type, which refers to it; being a global, it does.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<info_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<ConnectionInfo>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<info_repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("ConnectionInfo(local_addr=None, remote_addr=None, scheme=\"http\", "
                                  "tls_protocol_version=None, tls_server_name=None)\n--\n\n")},
    {0, nullptr},
};

// CPython takes the part before the last dot as __module__, so the class reports "builtins" as its
// module.
PyType_Spec g_spec = {"builtins.ConnectionInfo", sizeof(Instance<ConnectionInfo>), 0, Py_TPFLAGS_DEFAULT, g_slots};

// The slot is static, so every call passes the same one to cached_type.
PyObject* accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::ConnectionInfo, "ConnectionInfo", &accessor);

}  // namespace
}  // namespace tarnwick::py
