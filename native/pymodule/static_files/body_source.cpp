// BodySource: reads a planned body without consuming it; reads release the
// interpreter lock and hold the object exclusively meanwhile.
#include "pymodule/static_files/body_source.hpp"

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

// The native state inside each Python object. The flag is read and written with the interpreter
// lock held, and it guards source during the stretch when a read has given that lock up.
struct Value {
    http::BodySource source;
    bool reading = false;  // a read runs without the interpreter lock
};

PyObject* type_object() noexcept;

// The source, unless a read on another thread holds it.
Value& exclusive(PyObject* self) {
    // Each method and property goes through this check, so even a repr or a length query raises
    // RuntimeError while another thread is reading.
    Value& v = value_of<Value>(self);
    if (v.reading) throw_builtin(BuiltinError::RuntimeError, "Already mutably borrowed");
    return v;
}

PyObject* read(PyObject* self, std::optional<ReadSpan> span) {
    Value& v = exclusive(self);
    // Ties the flag to a scope, so it is cleared on return and on an exception alike; a flag left
    // set would lock the object for good.
    struct Reading {
        bool& flag;
        explicit Reading(bool& f) : flag(f) { flag = true; }
        ~Reading() { flag = false; }
    };
    // The lambda ends the Reading scope as soon as the bytes are in, so the object is free again
    // before an error is raised or the result is built.
    Result<std::string, http::BodyIoError> bytes = [&] {
        Reading reading(v.reading);
        return read_body_unlocked(v.source, span);
    }();
    if (!bytes) throw_ours(ExceptionClass::BodySourceError, bytes.error().display(), "body_source_error");
    return new_bytes(bytes.value());
}

PyObject* read_all(PyObject* self, PyObject*) { return read(self, std::nullopt); }

PyObject* read_range(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The arguments are parsed before the object is claimed, so bad ones are reported even during
    // another read.
    return read(self, read_range_args(args, kwargs));
}

PyObject* source_repr(PyObject* self) {
    const http::BodySource& s = exclusive(self).source;
    const char* name = body_kind_repr_name(s.kind());
    if (s.kind() == http::BodySource::Kind::FileRange) {
        // The range is dereferenced without a test, relying on the kind check above. Both ends are
        // inclusive: the first 100 bytes print as 0..=99.
        const auto r = s.range();
        return new_str(fmt::format("BodySource(kind={}, range=({}..={}))", name, r->start(), r->end_inclusive()));
    }
    return new_str(fmt::format("BodySource(kind={}, length={})", name, s.length()));
}

PyObject* get_kind(PyObject* self, void*) { return new_str(body_kind_name(exclusive(self).source.kind())); }
PyObject* get_length(PyObject* self, void*) {
    return check(PyLong_FromUnsignedLongLong(exclusive(self).source.length()));
}
PyObject* get_range(PyObject* self, void*) { return body_range_property(exclusive(self).source); }

PyMethodDef g_methods[] = {
    {"read_all", entry<read_all>, METH_NOARGS, "read_all($self)\n--\n\n"},
    {"read_range", keywords_method<read_range>(), METH_VARARGS | METH_KEYWORDS,
     "read_range($self, start, end_inclusive)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the three properties read-only.
PyGetSetDef g_getset[] = {
    {"kind", entry<get_kind>, nullptr, nullptr, nullptr},
    {"length", entry<get_length>, nullptr, nullptr, nullptr},
    {"range", entry<get_range>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<source_repr>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Python code cannot instantiate the type because of the flag, so new_body_source is how objects
// come about here. The size must be that of Instance<Value>, which holds the native state.
PyType_Spec g_spec = {"builtins.BodySource", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

// The static slot lets later calls reuse the type. A failure is reported as null, since a noexcept
// function cannot throw; new_body_source turns it into ErrorAlreadySet.
PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::BodySource, "BodySource", &type_object);

}  // namespace

PyObject* new_body_source(http::BodySource source) {
    PyObject* type = type_object();
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, Value{std::move(source)});
}

}  // namespace tarnwick::py
