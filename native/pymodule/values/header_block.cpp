/*
 * Exposes http::HeaderBlock to Python as a class with lookups, iteration and a length, and lets
 * C++ code build such objects. Pairs from Python go through header_block_from_pairs, which stops
 * at the first one the block refuses. Methods that return values hide those that are not valid
 * UTF-8, while the length and contains() apply no such filter. No Python method changes a block
 * after it is built.
 */
#include "pymodule/values/header_block.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using http::HeaderBlock;

const HeaderBlock& block_of(PyObject* self) noexcept { return value_of<HeaderBlock>(self); }

// Values that are not UTF-8 never reach Python as text.
bool is_text(const SharedBytes& value) noexcept { return utf8::is_valid(value.view()); }

// A missing field and a value that is not UTF-8 both give None; contains() can tell the two apart.
// The null test must come before the value is read.
PyObject* optional_value(const SharedBytes* value) {
    if (!value || !is_text(*value)) Py_RETURN_NONE;
    return new_str(value->view());
}

std::string name_arg(PyObject* args, PyObject* kwargs, const char* function) {
    PyObject* name = nullptr;
    bind_arguments(function, args, kwargs, {"name"}, 1, &name);
    return to_str(name, "name");
}

PyObject* block_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* fields = nullptr;
    bind_arguments("HeaderBlock", args, kwargs, {"fields"}, 0, &fields);
    return new_instance(reinterpret_cast<PyObject*>(type), header_block_from_pairs(to_text_pairs(fields, "fields")));
}

// Only the first value is looked at. If it is not UTF-8 the result is None, even when a later
// value of the same name is readable.
PyObject* get_first(PyObject* self, PyObject* args, PyObject* kwargs) {
    return optional_value(block_of(self).get_first(name_arg(args, kwargs, "get_first")));
}

// Unreadable values are skipped without an error: "a", a non-UTF-8 value and "b" give ["a", "b"].
// PyList_Append takes its own reference, so each PyRef still has to drop the one it holds.
PyObject* get_all(PyObject* self, PyObject* args, PyObject* kwargs) {
    const std::string name = name_arg(args, kwargs, "get_all");
    PyRef list = PyRef::steal(check(PyList_New(0)));
    for (const SharedBytes& v : block_of(self).get_all(name)) {
        if (!is_text(v)) continue;
        PyRef value = PyRef::steal(new_str(v.view()));
        if (PyList_Append(list.get(), value.get()) < 0) throw ErrorAlreadySet();
    }
    return list.release();
}

// Three outcomes: no field gives None, one field gives its value, and several raise
// DuplicateHeaderError, which carries the name and the count beside the message.
PyObject* get_unique(PyObject* self, PyObject* args, PyObject* kwargs) {
    std::string name = name_arg(args, kwargs, "get_unique");
    auto found = block_of(self).get_unique(name);
    if (!found) {
        const auto count = static_cast<std::int64_t>(found.error().count);
        // The message has to be formatted before the next statement moves name away.
        std::string message = fmt::format("header '{}' has {} values; use get_all() to access all", name, count);
        throw PythonError(ErrorValue{ExceptionClass::DuplicateHeaderError, {std::move(message), std::move(name), count}});
    }
    return optional_value(found.value());
}

PyObject* contains(PyObject* self, PyObject* args, PyObject* kwargs) {
    return new_bool(block_of(self).contains(name_arg(args, kwargs, "contains")));
}

// Builds a list of (name, value) tuples, leaving out fields whose value is not text. The tuple and
// the list take their own references, so the PyRefs release theirs on success and on a throw
// alike.
PyObject* items_list(PyObject* self) {
    PyRef list = PyRef::steal(check(PyList_New(0)));
    for (const auto& field : block_of(self)) {
        if (!is_text(field.value)) continue;
        PyRef name = PyRef::steal(new_str(field.name));
        PyRef value = PyRef::steal(new_str(field.value.view()));
        PyRef pair = PyRef::steal(check(PyTuple_Pack(2, name.get(), value.get())));
        if (PyList_Append(list.get(), pair.get()) < 0) throw ErrorAlreadySet();
    }
    return list.release();
}

PyObject* iter_method(PyObject* self, PyObject*) { return items_list(self); }

// Iterates over a list made at this moment. The iterator keeps its own reference to that list, so
// it stays valid after the PyRef here lets go.
PyObject* block_iter(PyObject* self) {
    PyRef list = PyRef::steal(items_list(self));
    return check(PyObject_GetIter(list.get()));
}

// Counts unreadable fields too: with three fields, one of them not UTF-8, len() is 3 but iteration
// yields two pairs. Python also uses this length for truth, so an empty block is false.
Py_ssize_t block_len(PyObject* self) { return static_cast<Py_ssize_t>(block_of(self).size()); }

PyObject* get_len(PyObject* self, void*) { return PyLong_FromSize_t(block_of(self).size()); }
PyObject* get_is_empty(PyObject* self, void*) { return new_bool(block_of(self).empty()); }

PyObject* block_repr(PyObject* self) { return new_str(fmt::format("HeaderBlock(len={})", block_of(self).size())); }

PyGetSetDef g_getset[] = {
    {"is_empty", entry<get_is_empty>, nullptr, nullptr, nullptr},
    {"len", entry<get_len>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"get_first", keywords_method<get_first>(), METH_VARARGS | METH_KEYWORDS,
     "get_first($self, name)\n--\n\n"},
    {"get_all", keywords_method<get_all>(), METH_VARARGS | METH_KEYWORDS,
     "get_all($self, name)\n--\n\n"},
    {"get_unique", keywords_method<get_unique>(), METH_VARARGS | METH_KEYWORDS,
     "get_unique($self, name)\n--\n\n"},
    {"contains", keywords_method<contains>(), METH_VARARGS | METH_KEYWORDS,
     "contains($self, name)\n--\n\n"},
    {"iter", entry<iter_method>, METH_NOARGS, "iter($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_sq_contains slot, so the "in" operator falls back to iteration and compares with
// whole pairs. A bare name is therefore not found that way; contains() is the lookup by name.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<block_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<HeaderBlock>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<block_repr>)},
    {Py_tp_iter, reinterpret_cast<void*>(entry<block_iter>)},
    {Py_sq_length, reinterpret_cast<void*>(entry<block_len>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("HeaderBlock(fields=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.HeaderBlock", sizeof(Instance<HeaderBlock>), 0, Py_TPFLAGS_DEFAULT, g_slots};

PyObject* accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::HeaderBlock, "HeaderBlock", &accessor);

}  // namespace

PyObject* header_block_type() noexcept { return accessor(); }

// Appends in the order of the pairs. A refused pair throws, and the fields appended so far are
// discarded with the local block, so callers never get a partial one.
http::HeaderBlock header_block_from_pairs(const TextPairs& pairs) {
    HeaderBlock block;
    for (const auto& [name, value] : pairs) {
        auto appended = block.try_append(name, value);
        if (!appended)
            throw_ours(ExceptionClass::HeaderError, std::string(http::display(appended.error())), "invalid_header");
    }
    return block;
}

// Takes the block by value and moves it into the instance. The type comes from the registry by
// ClassId, so it depends on the RegisterClass object above.
PyObject* new_header_block(http::HeaderBlock block) {
    PyObject* type = class_type_object(ClassId::HeaderBlock);
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(block));
}

}  // namespace tarnwick::py
