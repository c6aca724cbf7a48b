// Shared pieces of the static-file classes: path-error and I/O-error
// exceptions, the method and header-list checks of planning, policy flags,
// and small conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pymodule/entry.hpp"
#include "pymodule/python.hpp"
#include "pymodule/registry.hpp"
#include "http/body_source.hpp"
#include "staticfiles/path_policy.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

// Raises the kind's class (PathPolicyError or RequestTargetError) with
// (message, code).
[[noreturn]] void throw_path_error(staticfiles::PathErrorKind kind);
// Raises SecureRootError (text, "io_error").
[[noreturn]] void throw_secure_root_io_error(std::string text);

// False for "GET", true for "HEAD" (a HEAD request); any other text raises
// RequestValidationError ("unsupported method: {}", "method_not_allowed").
bool check_static_method(std::string_view method);
// None: no pairs; a list of (str, str) tuples: the pairs in order; any other
// item raises RequestValidationError ("headers must be a list of (name,
// value) tuples", "invalid_headers"). The caller checked that o is None or a list.
std::vector<std::pair<std::string, std::string>> header_pairs_from_list(PyObject* o);

// TypeError "argument '{arg}': expected {expected}, got {type of o}".
[[noreturn]] void throw_wrong_type(const char* arg, const char* expected, PyObject* o);
// o must be an instance of the class id, else TypeError naming the argument.
void expect_instance(PyObject* o, ClassId id, const char* arg, const char* expected);

// The quoted form of a file-system path: valid UTF-8 as in quoted(), each
// byte outside it as \xNN.
std::string quoted_path(std::string_view bytes);

// "empty", "bytes", "file_full" or "file_range".
const char* body_kind_name(http::BodySource::Kind kind) noexcept;
// "Empty", "Bytes", "FileFull" or "FileRange".
const char* body_kind_repr_name(http::BodySource::Kind kind) noexcept;
// A new (first, last) tuple of ints.
PyObject* new_range_tuple(std::uint64_t first, std::uint64_t last);
// The range property of a body: (first, last) for a file range, else None.
PyObject* body_range_property(const http::BodySource& body);

// The (start, end_inclusive) arguments of read_range, each 0 to 2^64 - 1.
struct ReadSpan {
    std::uint64_t start = 0;
    std::uint64_t end_inclusive = 0;
};
ReadSpan read_range_args(PyObject* args, PyObject* kwargs);
// Reads the whole body (no span) or the span of it with the interpreter lock
// released.
Result<std::string, http::BodyIoError> read_body_unlocked(const http::BodySource& body,
                                                          std::optional<ReadSpan> span);

// A new list of str.
PyObject* new_str_list(const std::vector<std::string>& items);

// The three switches of a static policy read from constructor arguments
// (directory_listing, follow_symlinks, allow_dotfiles); entity tags and
// last-modified dates on.
staticfiles::StaticPolicy static_policy_from_args(const char* function, PyObject* args, PyObject* kwargs);
// The StaticPolicy held by an instance of the class id, or the default
// policy for None; any other object raises TypeError naming the argument.
staticfiles::StaticPolicy policy_arg(PyObject* o, const char* arg, ClassId id, const char* expected);
// The properties directory_listing, follow_symlinks and allow_dotfiles of a
// class whose instances hold a StaticPolicy.
extern PyGetSetDef g_static_policy_getset[];

}  // namespace tarnwick::py
