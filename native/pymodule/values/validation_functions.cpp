// Module functions that apply the server's request and response rules to
// plain Python values without a server: method, body framing, target,
// trailers and interim checks, method and version parsing, entity tags.
#include <fmt/format.h>

#include <limits>
#include <string>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "http/interim.hpp"
#include "http/trailers.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/resolved_file.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"
#include "pymodule/values/header_block.hpp"
#include "pymodule/values/http_version.hpp"
#include "pymodule/values/method.hpp"
#include "pymodule/values/value_args.hpp"
#include "staticfiles/planner.hpp"

namespace tarnwick::py {
namespace {

// Carries the code beside the message, so invalid_trailers and invalid_interim can be told apart
// without parsing the message text.
[[noreturn]] void raise_value_error(std::string message, const char* code) {
    throw PythonError(ErrorValue{BuiltinError::ValueError, {std::move(message), std::string(code)}});
}

// Every framing failure shares one code; only the message says which rule was broken.
[[noreturn]] void body_error(const char* message) {
    throw_ours(ExceptionClass::RequestValidationError, message, "body_validation_error");
}

// Gives the functions that take one required text the same argument handling. The text is copied
// into out, so callers work on their own string.
PyObject* single_str_arg(PyObject* args, PyObject* kwargs, const char* function, const char* name,
                         std::string& out) {
    PyObject* arg = nullptr;
    bind_arguments(function, args, kwargs, {name}, 1, &arg);
    out = to_str(arg, name);
    return arg;
}

PyObject* validate_method(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string method;
    single_str_arg(args, kwargs, "validate_method", "method", method);
    // The result only picks between two answers, true for HEAD and false for GET, so false can't
    // be used to signal a refused method.
    return new_str(check_static_method(method) ? "HEAD" : "GET");
}

// The body framing a read-only request may declare.
PyObject* validate_request_body(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    // No argument is required, so each slot may be left without a value and is handled as such
    // below.
    bind_arguments("validate_request_body", args, kwargs, {"content_length", "transfer_encoding", "max_body_bytes"},
                   0, a);
    const auto content_length = to_optional_str(a[0], "content_length");
    const auto transfer_encoding = to_optional_str(a[1], "transfer_encoding");
    // An omitted limit counts as 0. Then a Content-Length of "0" passes and "1" is too large. The
    // full 64-bit range is accepted for an explicit limit.
    const std::uint64_t max_body_bytes =
        a[2] ? to_unsigned(a[2], "max_body_bytes", std::numeric_limits<std::uint64_t>::max()) : 0;
    // The conflict is tested first; otherwise a request with both headers would be reported as
    // having an unsupported Transfer-Encoding. Presence is what counts here, so an empty string is
    // still a header that was sent.
    if (content_length && transfer_encoding) body_error("both Content-Length and Transfer-Encoding present");
    if (transfer_encoding) body_error("unsupported Transfer-Encoding on read-only request");
    if (content_length) {
        // Surrounding whitespace is dropped before parsing, so " 12 " is read as 12.
        const auto declared = parse_decimal_u64(utf8::trim_unicode_whitespace(*content_length));
        if (!declared) body_error("malformed Content-Length");
        // A length equal to the limit passes: with a limit of 10, 10 is accepted and 11 refused.
        if (declared.value() > max_body_bytes) body_error("request body too large");
    }
    Py_RETURN_NONE;
}

// Origin form as received: a leading "/", then no control byte and no space.
PyObject* validate_request_target(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string target;
    single_str_arg(args, kwargs, "validate_request_target", "target", target);
    // The empty test guards front(), which is undefined on an empty string. Requiring "/" also
    // refuses "*" and absolute URLs.
    bool valid = !target.empty() && target.front() == '/';
    // Once false, valid stays false, so one bad character anywhere decides the result. The text is
    // judged as received and escapes are not decoded: "/a b" fails, while "/a%20b" passes.
    for (char c : target) valid = valid && !ascii::is_control(ascii::byte(c)) && c != ' ';
    if (!valid)
        throw_ours(ExceptionClass::RequestValidationError, "request target is not valid origin-form",
                   "invalid_request_target");
    Py_RETURN_NONE;
}

PyObject* generate_etag(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* file = nullptr;
    bind_arguments("generate_etag", args, kwargs, {"file"}, 1, &file);
    // The type is tested before resolved_file_status reads the object as a ResolvedFile.
    if (!is_resolved_file(file))
        throw_builtin(BuiltinError::TypeError,
                      fmt::format("argument 'file': expected ResolvedFile, got {}", type_name(file)));
    // The planner may give no tag, so the result goes through the optional conversion rather than
    // new_str.
    return new_optional_str(staticfiles::planner::generate_etag(resolved_file_status(file)));
}

PyObject* parse_method(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string value;
    single_str_arg(args, kwargs, "parse_method", "value", value);
    // Uses the same parser as the Method constructor, so a bad text raises the same MethodError
    // with code "invalid_method".
    return new_method(parse_method_or_raise(value));
}

PyObject* parse_http_version(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string value;
    single_str_arg(args, kwargs, "parse_http_version", "value", value);
    // Shares its parser with the HttpVersion constructor, so both accept the same texts and raise
    // the same HttpVersionError.
    return new_http_version(parse_http_version_or_raise(value));
}

PyObject* validate_trailers(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* fields = nullptr;
    bind_arguments("validate_trailers", args, kwargs, {"fields"}, 1, &fields);
    // Needed before the conversion, because to_text_pairs reads None as no pairs and a call with
    // None would be checked as an empty list.
    if (is_none(fields))
        throw_builtin(BuiltinError::TypeError, "argument 'fields': expected a sequence, got NoneType");
    // Building the block applies the ordinary header rules first. A bad name or value raises
    // HeaderError here; only a breach of the trailer rules reaches the ValueError below.
    http::HeaderBlock block = header_block_from_pairs(to_text_pairs(fields, "fields"));
    // The block is moved into the validator and must not be used afterwards. The limits are the
    // native constants, so a caller can't widen them.
    auto validated = http::Trailers::validate(std::move(block), http::kMaxTrailerFields, http::kMaxTrailerBytes);
    if (!validated) raise_value_error(validated.error().display(), "invalid_trailers");
    Py_RETURN_NONE;
}

PyObject* validate_interim(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("validate_interim", args, kwargs, {"status", "fields"}, 1, a);
    // The 0xFFFF bound keeps the narrowing cast lossless. Without it 65636 would wrap to 100 and
    // look like a valid status.
    const auto status = static_cast<std::uint16_t>(to_unsigned(a[0], "status", 0xFFFF));
    // Converted before the status range is tested, so badly typed fields are reported first even
    // when the status is wrong too.
    const TextPairs pairs = to_text_pairs(a[1], "fields");
    // Only the general range 100 to 599 is tested here. A status such as 200 gets past this line
    // and is left for the sender to judge.
    if (status < 100 || status > 599)
        throw_builtin(BuiltinError::ValueError, fmt::format("invalid status code: {}", status));
    // A sender of its own for this one check: nothing is queued for anyone.
    const http::InterimSender sender(http::HttpVersion::Http11);
    // The block is built before send runs, so an invalid field raises HeaderError and never
    // becomes an "invalid_interim" error.
    auto sent = sender.send(status, header_block_from_pairs(pairs));
    if (!sent) raise_value_error(sent.error().display(), "invalid_interim");
    Py_RETURN_NONE;
}

// Python function objects keep a pointer to their PyMethodDef, so these tables have static storage
// and must outlive the functions. The text before "--" in each docstring is what Python shows as
// the signature, so keep it in step with the names and defaults bound in the function.
PyMethodDef g_validate_method = {"validate_method", keywords_method<validate_method>(),
                                 METH_VARARGS | METH_KEYWORDS, "validate_method(method)\n--\n\n"};
PyMethodDef g_validate_request_body = {
    "validate_request_body", keywords_method<validate_request_body>(), METH_VARARGS | METH_KEYWORDS,
    "validate_request_body(content_length=None, transfer_encoding=None, max_body_bytes=0)\n--\n\n"};
PyMethodDef g_validate_request_target = {"validate_request_target", keywords_method<validate_request_target>(),
                                         METH_VARARGS | METH_KEYWORDS, "validate_request_target(target)\n--\n\n"};
PyMethodDef g_generate_etag = {"generate_etag", keywords_method<generate_etag>(), METH_VARARGS | METH_KEYWORDS,
                               "generate_etag(file)\n--\n\n"};
PyMethodDef g_parse_method = {"parse_method", keywords_method<parse_method>(), METH_VARARGS | METH_KEYWORDS,
                              "parse_method(value)\n--\n\n"};
PyMethodDef g_parse_http_version = {"parse_http_version", keywords_method<parse_http_version>(),
                                    METH_VARARGS | METH_KEYWORDS, "parse_http_version(value)\n--\n\n"};
PyMethodDef g_validate_trailers = {
    "validate_trailers", keywords_method<validate_trailers>(), METH_VARARGS | METH_KEYWORDS,
    "validate_trailers(fields)\n--\n\n"
    "Validate trailer fields without changing the synchronous facade.\n\n"
    "The check is bounded and text-only: it uses the server's own trailer validator with its\n"
    "default limits (32 fields, 8192 bytes) and raises on failure."};
PyMethodDef g_validate_interim = {
    "validate_interim", keywords_method<validate_interim>(), METH_VARARGS | METH_KEYWORDS,
    "validate_interim(status, fields=None)\n--\n\n"
    "Validate an interim (1xx) status + headers without emitting.\n\n"
    "The check is bounded and text-only: it uses the server's own interim validator with its\n"
    "default limits (4 responses, 8192 header bytes) and raises on failure."};

// Each registration ties an id to its definition while statics are constructed. They stand below
// the definitions because statics in one source file are initialised in order. A new function
// needs its own line here as well as a PyMethodDef.
RegisterFunction reg_validate_method(FunctionId::validate_method, &g_validate_method);
RegisterFunction reg_validate_request_body(FunctionId::validate_request_body, &g_validate_request_body);
RegisterFunction reg_validate_request_target(FunctionId::validate_request_target, &g_validate_request_target);
RegisterFunction reg_generate_etag(FunctionId::generate_etag, &g_generate_etag);
RegisterFunction reg_parse_method(FunctionId::parse_method, &g_parse_method);
RegisterFunction reg_parse_http_version(FunctionId::parse_http_version, &g_parse_http_version);
RegisterFunction reg_validate_trailers(FunctionId::validate_trailers, &g_validate_trailers);
RegisterFunction reg_validate_interim(FunctionId::validate_interim, &g_validate_interim);

}  // namespace
}  // namespace tarnwick::py
