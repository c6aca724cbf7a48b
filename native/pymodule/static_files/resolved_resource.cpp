// ResolvedResource: a file, a directory, nothing, a denial or an I/O error.
#include "pymodule/static_files/resolved_resource.hpp"

#include <fmt/format.h>

#include <optional>

#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/resolved_directory.hpp"
#include "pymodule/static_files/resolved_file.hpp"
#include "pymodule/text.hpp"
#include "staticfiles/mime.hpp"

namespace tarnwick::py {
namespace {

using Kind = staticfiles::ResolvedResource::Kind;

// Holds the outcome of one lookup under a root as a tagged value and hands out the matching part
// to Python. new_resolved_resource unpacks the engine's result into the fields that belong to its
// kind, and the getters check that kind before reading them, raising when it does not match. A
// file's descriptor sits in a slot until the file attribute is first read, while a directory is
// kept as components plus root. File and directory objects are built anew on each read.
struct Value {
    // Decides which of the fields below hold data. For any kind but File, file.slot is null, so it
    // must not be dereferenced before the kind is checked.
    Kind kind = Kind::NotFound;
    ResolvedFileValue file;                          // File
    std::optional<ResolvedDirectoryValue> directory;  // Directory
    std::string message;                             // Denied, Error
    std::string code;                                // Denied
};

PyObject* type_object() noexcept;

const char* kind_text(Kind k) noexcept {
    switch (k) {
        case Kind::File: return "file";
        case Kind::Directory: return "directory";
        case Kind::NotFound: return "not_found";
        case Kind::Denied: return "denied";
        case Kind::Error: return "error";
    }
    // Reached only for a value outside the enumeration; the switch covers the five named kinds.
    return "?";
}

PyObject* resource_repr(PyObject* self) {
    const Value& v = value_of<Value>(self);
    switch (v.kind) {
        case Kind::Denied:
            return new_str(fmt::format("ResolvedResource(kind='denied', reason={})", quoted(v.message)));
        case Kind::Error:
            return new_str(fmt::format("ResolvedResource(kind='error', error={})", quoted(v.message)));
        // The remaining kinds have no text of their own to show, so a file prints as
        // ResolvedResource(kind='file').
        default:
            return new_str(fmt::format("ResolvedResource(kind='{}')", kind_text(v.kind)));
    }
}

PyObject* get_kind(PyObject* self, void*) { return new_str(kind_text(value_of<Value>(self).kind)); }

// Getter closure: the kind asked about.
void* kind_closure(Kind k) noexcept { return reinterpret_cast<void*>(static_cast<std::intptr_t>(k)); }
// One getter serves the five is_ attributes. The closure pointer carries the kind as an integer
// and is cast back, never dereferenced.
PyObject* get_is_kind(PyObject* self, void* closure) {
    return new_bool(value_of<Value>(self).kind == static_cast<Kind>(reinterpret_cast<std::intptr_t>(closure)));
}

// Every read returns a new ResolvedFile with copied metadata, but the descriptor moves into the
// first one. Files from later reads can still report their length and plan responses, while their
// body_for_plan raises already_consumed. Callers should read the attribute once and keep the
// result.
PyObject* get_file(PyObject* self, void*) {
    Value& v = value_of<Value>(self);
    if (v.kind != Kind::File) throw_ours(ExceptionClass::TarnwickError, "resource is not a file", "not_a_file");
    ResolvedFileValue file;
    file.components = v.file.components;
    file.content_type = v.file.content_type;
    file.status = v.file.status;
    // A slot is created even when take() yields no descriptor, because body_for_plan dereferences
    // it without a null test.
    file.slot = std::make_unique<FileDescriptorSlot>(v.file.slot->take());
    return new_resolved_file(std::move(file));
}

PyObject* get_directory(PyObject* self, void*) {
    const Value& v = value_of<Value>(self);
    if (v.kind != Kind::Directory)
        throw_ours(ExceptionClass::TarnwickError, "resource is not a directory", "not_a_directory");
    // The value is copied, so repeated reads give independent objects that share the root's
    // descriptor.
    return new_resolved_directory(*v.directory);
}

PyObject* get_denied_reason(PyObject* self, void*) {
    const Value& v = value_of<Value>(self);
    if (v.kind != Kind::Denied) throw_ours(ExceptionClass::TarnwickError, "resource is not denied", "not_denied");
    PyRef message = PyRef::steal(new_str(v.message));
    PyRef code = PyRef::steal(new_str(v.code));
    // The tuple is (message, code), and it holds its own references to both strings.
    return check(PyTuple_Pack(2, message.get(), code.get()));
}

// The last column is the closure handed to the getter; it is set just for the is_ rows, whose
// getter needs it.
PyGetSetDef g_getset[] = {
    {"kind", entry<get_kind>, nullptr, nullptr, nullptr},
    {"is_file", entry<get_is_kind>, nullptr, nullptr, kind_closure(Kind::File)},
    {"is_directory", entry<get_is_kind>, nullptr, nullptr, kind_closure(Kind::Directory)},
    {"is_not_found", entry<get_is_kind>, nullptr, nullptr, kind_closure(Kind::NotFound)},
    {"is_denied", entry<get_is_kind>, nullptr, nullptr, kind_closure(Kind::Denied)},
    {"is_error", entry<get_is_kind>, nullptr, nullptr, kind_closure(Kind::Error)},
    {"file", entry<get_file>, nullptr, nullptr, nullptr},
    {"directory", entry<get_directory>, nullptr, nullptr, nullptr},
    {"denied_reason", entry<get_denied_reason>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<resource_repr>)},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.ResolvedResource", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::ResolvedResource, "ResolvedResource", &type_object);

}  // namespace

PyObject* new_resolved_resource(staticfiles::ResolvedResource resolved, const staticfiles::SecureRoot& root) {
    Value v;
    // The kind must be read first, since resolved is overwritten with NotFound further down.
    v.kind = resolved.kind();
    // Each branch fills only the fields of its own kind. NotFound matches none of them and leaves
    // the defaults.
    if (auto* file = resolved.file()) {
        v.file.components = std::move(file->components);
        // Looks at v.file.components because the engine's own vector has just been moved from.
        v.file.content_type = staticfiles::mime::content_type_for_components(v.file.components);
        v.file.status = file->status;
        v.file.slot = std::make_unique<FileDescriptorSlot>(std::move(file->fd));
    } else if (auto* dir = resolved.directory()) {
        // The engine's directory gives up its components but not its descriptor; the copy of root
        // is what later lookups start from.
        v.directory.emplace(ResolvedDirectoryValue{std::move(dir->components), root});
    } else if (auto reason = resolved.denied()) {
        v.message = reason->message();
        v.code = reason->code();
    } else if (const auto* error = resolved.error()) {
        v.message = error->display();
    }
    resolved.value = staticfiles::ResolvedResource::NotFound{};  // closes a directory's descriptor now
    PyObject* type = type_object();
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(v));
}

}  // namespace tarnwick::py
