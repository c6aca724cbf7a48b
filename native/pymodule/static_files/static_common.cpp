/*
 * Collects the argument checks, error raising and conversions that the static-file classes share.
 * Argument readers turn Python objects into C++ values and throw on bad input, and the body
 * helpers turn a body's kind, range and content into names, tuples and results. A span from
 * read_range_args is meant for read_body_unlocked, which gives up the interpreter lock while it
 * reads. The policy functions and the property table at the end work for any class whose instances
 * hold a StaticPolicy.
 */
#include "pymodule/static_files/static_common.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "pymodule/args.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {

using staticfiles::PathErrorKind;

// The listed kinds raise RequestTargetError: SymlinkDenied, for example, does so. A kind not
// listed, including one added later, raises PathPolicyError.
void throw_path_error(PathErrorKind kind) {
    ExceptionClass cls = ExceptionClass::PathPolicyError;
    switch (kind.value()) {
        case PathErrorKind::PathTooLong:
        case PathErrorKind::InvalidUtf8:
        case PathErrorKind::AbsolutePath:
        case PathErrorKind::CurrentComponent:
        case PathErrorKind::WindowsPrefixDenied:
        case PathErrorKind::WindowsReservedNameDenied:
        case PathErrorKind::WindowsAlternateStreamDenied:
        case PathErrorKind::SymlinkDenied:
        case PathErrorKind::RootEscapeDenied:
            cls = ExceptionClass::RequestTargetError;
            break;
        default:
            break;
    }
    throw_ours(cls, std::string(kind.message()), std::string(kind.code()));
}

void throw_secure_root_io_error(std::string text) {
    throw_ours(ExceptionClass::SecureRootError, std::move(text), "io_error");
}

// The comparison is exact and case-sensitive, so "get" raises like any unknown method.
bool check_static_method(std::string_view method) {
    if (method == "GET") return false;
    if (method == "HEAD") return true;
    throw_ours(ExceptionClass::RequestValidationError, fmt::format("unsupported method: {}", method),
               "method_not_allowed");
}

std::vector<std::pair<std::string, std::string>> header_pairs_from_list(PyObject* o) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (is_none(o)) return pairs;
    const Py_ssize_t n = PyList_Size(o);
    // A negative size means the Python call failed and set an error, which is passed on.
    if (n < 0) throw ErrorAlreadySet();
    pairs.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(o, i);  // borrowed
        if (!item) throw ErrorAlreadySet();
        // Name stays null unless the item is a tuple of exactly two, and value is fetched only
        // when name was found. One test below then covers every bad shape: ("a", "b", "c"), the
        // list ["a", "b"] and ("a", 1) all raise the same error.
        PyObject* name = PyTuple_Check(item) && PyTuple_Size(item) == 2 ? PyTuple_GetItem(item, 0) : nullptr;
        PyObject* value = name ? PyTuple_GetItem(item, 1) : nullptr;
        if (!name || !value || !PyUnicode_Check(name) || !PyUnicode_Check(value))
            throw_ours(ExceptionClass::RequestValidationError, "headers must be a list of (name, value) tuples",
                       "invalid_headers");
        pairs.emplace_back(to_str(name, "headers"), to_str(value, "headers"));
    }
    return pairs;
}

void throw_wrong_type(const char* arg, const char* expected, PyObject* o) {
    throw_builtin(BuiltinError::TypeError, fmt::format("argument '{}': expected {}, got {}", arg, expected, type_name(o)));
}

// A null type object means building the class failed with a Python error set; that error is raised
// instead of a misleading TypeError.
void expect_instance(PyObject* o, ClassId id, const char* arg, const char* expected) {
    PyObject* type = class_type_object(id);
    if (!type) throw ErrorAlreadySet();
    if (!is_instance_of(o, type)) throw_wrong_type(arg, expected, o);
}

// Alternates between runs of valid UTF-8 and single bad bytes. For the bytes 61 ff 62 it adds a,
// then \xff, then b, all within one pair of quotes. Each pass removes at least one byte, so the
// loop ends; an empty path gives just the two quotes.
std::string quoted_path(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const std::size_t valid = utf8::valid_prefix_length(bytes);
        if (valid > 0) {
            const std::string piece = quoted(bytes.substr(0, valid));
            // Each run comes back with its own quotes, which must go or they would appear in the
            // middle of the path. A run of one plain letter has size 3, so one character is copied
            // from position 1.
            out.append(piece, 1, piece.size() - 2);  // without its own quotes
            bytes.remove_prefix(valid);
            continue;
        }
        // Only one byte is dropped here, so valid text right after a bad byte is picked up again
        // on the next pass. The cast makes the byte format as 0 to 255 even where char is signed.
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes.front()));
        bytes.remove_prefix(1);
    }
    out += '"';
    return out;
}

const char* body_kind_name(http::BodySource::Kind kind) noexcept {
    switch (kind) {
        case http::BodySource::Kind::Empty: return "empty";
        case http::BodySource::Kind::Bytes: return "bytes";
        case http::BodySource::Kind::FileFull: return "file_full";
        case http::BodySource::Kind::FileRange: return "file_range";
    }
    // Reached only for a value outside the four enumerators.
    return "empty";
}

const char* body_kind_repr_name(http::BodySource::Kind kind) noexcept {
    switch (kind) {
        case http::BodySource::Kind::Empty: return "Empty";
        case http::BodySource::Kind::Bytes: return "Bytes";
        case http::BodySource::Kind::FileFull: return "FileFull";
        case http::BodySource::Kind::FileRange: return "FileRange";
    }
    return "Empty";
}

// PyTuple_Pack takes its own references, so the two holders can drop theirs on return. The
// unsigned conversion keeps values of 2^63 and above positive.
PyObject* new_range_tuple(std::uint64_t first, std::uint64_t last) {
    PyRef a = PyRef::steal(check(PyLong_FromUnsignedLongLong(first)));
    PyRef b = PyRef::steal(check(PyLong_FromUnsignedLongLong(last)));
    return check(PyTuple_Pack(2, a.get(), b.get()));
}

// The kind test must stay ahead of the range access, since r is dereferenced without a test of its
// own.
PyObject* body_range_property(const http::BodySource& body) {
    if (body.kind() != http::BodySource::Kind::FileRange) Py_RETURN_NONE;
    const auto r = body.range();
    return new_range_tuple(r->start(), r->end_inclusive());
}

// Both arguments are required. They are not compared with each other here; the pair goes to the
// body's read_range as given.
ReadSpan read_range_args(PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("read_range", args, kwargs, {"start", "end_inclusive"}, 2, a);
    ReadSpan span;
    span.start = to_unsigned(a[0], "start", UINT64_MAX);
    span.end_inclusive = to_unsigned(a[1], "end_inclusive", UINT64_MAX);
    return span;
}

Result<std::string, http::BodyIoError> read_body_unlocked(const http::BodySource& body,
                                                          std::optional<ReadSpan> span) {
    // The lock is given up until the function returns, so nothing in between may touch a Python
    // object. For that reason a failure travels back as a Result, and the caller raises it once
    // the lock is held again.
    GilRelease release;
    return span ? body.read_range(span->start, span->end_inclusive) : body.read_all();
}

PyObject* new_str_list(const std::vector<std::string>& items) {
    // The holder frees the partly filled list if making a string throws midway; a list may be
    // destroyed with empty slots.
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_str(items[i]));  // steals
    return list.release();
}

// An omitted argument arrives as null and counts as false. The function name is passed in so that
// several constructors can share this parser.
staticfiles::StaticPolicy static_policy_from_args(const char* function, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    bind_arguments(function, args, kwargs, {"directory_listing", "follow_symlinks", "allow_dotfiles"}, 0, a);
    staticfiles::StaticPolicy policy;
    policy.directory_listing = a[0] ? to_bool(a[0], "directory_listing") : false;
    policy.follow_symlinks = a[1] ? to_bool(a[1], "follow_symlinks") : false;
    policy.allow_dotfiles = a[2] ? to_bool(a[2], "allow_dotfiles") : false;
    policy.etag = true;
    policy.last_modified = true;
    return policy;
}

// Returns a copy, so the result does not depend on the Python object staying alive. The class id
// must be one whose instances hold a StaticPolicy, because the value is read as that type.
staticfiles::StaticPolicy policy_arg(PyObject* o, const char* arg, ClassId id, const char* expected) {
    if (is_none(o)) return {};
    expect_instance(o, id, arg, expected);
    return value_of<staticfiles::StaticPolicy>(o);
}

namespace {

// Getter of one switch; closure is its index 0, 1 or 2.
PyObject* static_policy_flag(PyObject* self, void* closure) {
    const auto& policy = value_of<staticfiles::StaticPolicy>(self);
    switch (reinterpret_cast<std::intptr_t>(closure)) {
        case 0: return new_bool(policy.directory_listing);
        case 1: return new_bool(policy.follow_symlinks);
        default: return new_bool(policy.allow_dotfiles);
    }
}

// The index travels in the pointer itself and is never dereferenced. Index 0 becomes a null
// closure, which the getter reads back as 0.
void* flag_index(std::intptr_t i) noexcept { return reinterpret_cast<void*>(i); }

}  // namespace

// The closure tells the three entries apart, as they share one getter. There are no setters, so
// assigning to a property raises AttributeError.
PyGetSetDef g_static_policy_getset[] = {
    {"directory_listing", entry<static_policy_flag>, nullptr, nullptr, flag_index(0)},
    {"follow_symlinks", entry<static_policy_flag>, nullptr, nullptr, flag_index(1)},
    {"allow_dotfiles", entry<static_policy_flag>, nullptr, nullptr, flag_index(2)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace tarnwick::py
