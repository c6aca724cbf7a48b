// ResolvedDirectory: a directory under a root, found again from the root for
// every operation.
#include "pymodule/static_files/resolved_directory.hpp"

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/resolved_resource.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using Value = ResolvedDirectoryValue;

// Most entries a listing returns.
constexpr std::size_t kMaxListEntries = 4096;

// Represents a directory to Python as its path components plus the root they belong to, with no
// open directory descriptor of its own. Listing and child lookup both begin with find_again, which
// resolves the components from the root once more and raises if they no longer lead to a
// directory. Both therefore see the file system as it is at the time of the call. The repr and the
// components getter read stored data and do not touch the disk.
PyObject* type_object() noexcept;

// The directory found again from the root, from the stored components as
// they are: joining and parsing them again would decode a name such as
// "x%41y" a second time.
staticfiles::ResolvedResource find_again(const Value& v) {
    // Only the components and the dotfile flag are filled in; decoded_path keeps its default
    // value.
    staticfiles::StaticPath path;
    path.components = v.components;
    // The flag comes from the root's policy, not from the PathPolicy a caller may have parsed the
    // first path with.
    path.allow_dotfiles = v.root.policy().allow_dotfiles;
    staticfiles::ResolvedResource found = v.root.resolve(path);
    // The directory may have been removed or replaced since it was first resolved. Callers rely on
    // this check: they dereference found.directory() without testing it again.
    if (!found.directory())
        throw_ours(ExceptionClass::SecureRootError, "path does not resolve to a directory", "not_a_directory");
    return found;
}

PyObject* list(PyObject* self, PyObject*) {
    const Value& v = value_of<Value>(self);
    const staticfiles::ResolvedResource found = find_again(v);
    const staticfiles::StaticPolicy& policy = v.root.policy();
    auto entries = found.directory()->list(kMaxListEntries, policy.follow_symlinks, policy.allow_dotfiles);
    if (!entries) throw_secure_root_io_error(entries.error().display());
    // PyList_New leaves its slots null until they are set. If a later step throws, PyRef drops the
    // half-filled list, which Python can free in that state.
    PyRef out = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(entries->size()))));
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const staticfiles::ListingEntry& e = (*entries)[i];
        PyRef name = PyRef::steal(new_str(e.name));
        PyRef is_dir = PyRef::steal(new_bool(e.is_dir));
        // PyList_SetItem takes over the reference to the tuple, whereas PyTuple_Pack adds its own
        // references to name and is_dir, so the two PyRefs still release theirs.
        PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(2, name.get(), is_dir.get())));
    }
    return out.release();
}

PyObject* resolve_child(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    bind_arguments("resolve_child", args, kwargs, {"child"}, 1, a);
    const std::string child = to_str(a[0], "child");
    const Value& v = value_of<Value>(self);
    const staticfiles::ResolvedResource found = find_again(v);
    // The root goes along so that a child directory can in turn be found again from it.
    return new_resolved_resource(found.directory()->resolve_child(child, v.root), v.root);
}

PyObject* directory_repr(PyObject* self) {
    const Value& v = value_of<Value>(self);
    std::string out = "ResolvedDirectory(components=[";
    // The separator precedes every item but the first: two components give one comma, and an empty
    // list gives components=[].
    for (std::size_t i = 0; i < v.components.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(v.components[i]);
    }
    out += "])";
    return new_str(out);
}

PyObject* get_components(PyObject* self, void*) { return new_str_list(value_of<Value>(self).components); }

PyMethodDef g_methods[] = {
    {"list", entry<list>, METH_NOARGS, "list($self)\n--\n\n"},
    {"resolve_child", keywords_method<resolve_child>(), METH_VARARGS | METH_KEYWORDS,
     "resolve_child($self, child)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"safe_relative_components", entry<get_components>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<directory_repr>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Python code cannot call the class; instances come from new_resolved_directory, which supplies
// both the components and the root.
PyType_Spec g_spec = {"builtins.ResolvedDirectory", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::ResolvedDirectory, "ResolvedDirectory", &type_object);

}  // namespace

PyObject* new_resolved_directory(ResolvedDirectoryValue value) {
    PyObject* type = type_object();
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(value));
}

}  // namespace tarnwick::py
