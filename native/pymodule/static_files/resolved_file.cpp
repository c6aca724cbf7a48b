// ResolvedFile: plans responses for a resolved file and turns a plan into a
// body source, once.
#include "pymodule/static_files/resolved_file.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/ascii.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/body_source.hpp"
#include "pymodule/static_files/response_plan.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {
namespace {

using Value = ResolvedFileValue;

// Exposes a resolved file to Python in two stages: planning a response from its stored status and
// content type, then trading the open descriptor for a body source that follows the plan. Planning
// leaves the descriptor alone and can be repeated, even after the body was taken. The body step
// empties the shared slot, so it can get past that point once per descriptor. Length, modification
// time and planning all use the status stored in the object, not a fresh look at the disk. A size
// of zero or below counts as length 0.
std::uint64_t file_length(const struct stat& status) noexcept {
    return status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

PyObject* file_repr(PyObject* self) {
    const Value& v = value_of<Value>(self);
    return new_str(
        fmt::format("ResolvedFile(length={}, content_type={})", file_length(v.status), quoted(v.content_type)));
}

PyObject* get_length(PyObject* self, void*) {
    return check(PyLong_FromUnsignedLongLong(file_length(value_of<Value>(self).status)));
}

// Seconds since the Unix epoch, negative before it; none when the
// nanoseconds lie outside one second.
std::optional<double> modified_seconds(const struct stat& status) noexcept {
    const std::int64_t secs = status.st_mtim.tv_sec;
    const std::int64_t nanos = status.st_mtim.tv_nsec;
    // A valid timespec holds 0 to 999,999,999 nanoseconds; other values have no clear meaning as a
    // fraction, and get_modified turns the empty result into None.
    if (nanos < 0 || nanos >= 1'000'000'000) return std::nullopt;
    // For example, 10 seconds and 250,000,000 nanoseconds give 10.25.
    if (secs >= 0) return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
    // Before the epoch: the distance back from it, as whole seconds and nanoseconds.
    const __int128 total = -(static_cast<__int128>(secs) * 1'000'000'000 + nanos);
    if (total <= 0) return 0.0;
    // Nanoseconds count forward even before the epoch: secs = -2 with nanos = 500,000,000 makes
    // total 1,500,000,000, which splits into 1 and 500,000,000 and returns -1.5. The 128-bit total
    // is needed because a large secs times 1,000,000,000 would overflow 64 bits.
    const auto back_secs = static_cast<std::uint64_t>(total / 1'000'000'000);
    const auto back_nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
    return -(static_cast<double>(back_secs) + static_cast<double>(back_nanos) / 1e9);
}

PyObject* get_modified(PyObject* self, void*) {
    const auto secs = modified_seconds(value_of<Value>(self).status);
    if (!secs) Py_RETURN_NONE;
    return check(PyFloat_FromDouble(*secs));
}

PyObject* get_content_type(PyObject* self, void*) { return new_str(value_of<Value>(self).content_type); }
PyObject* get_components(PyObject* self, void*) { return new_str_list(value_of<Value>(self).components); }

PyObject* plan_response(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    bind_arguments("plan_response", args, kwargs, {"method", "headers"}, 0, a);
    const std::string method = a[0] ? to_str(a[0], "method") : std::string("GET");
    // Only a list, or a subclass of it, is accepted; a tuple or dict of headers raises TypeError
    // here, before the pairs are read.
    if (!is_none(a[1]) && !PyList_Check(a[1])) throw_wrong_type("headers", "list", a[1]);
    const auto pairs = header_pairs_from_list(a[1]);
    // Checked after the headers are converted, so when both arguments are bad the header error is
    // the one raised.
    const bool is_head = check_static_method(method);

    staticfiles::ConditionalHeaders conditional;
    for (const auto& [name, value] : pairs) {
        // Header names match in any letter case, so "If-None-Match" and "if-none-match" fill the
        // same field. Names outside this chain are ignored. When a name occurs twice the later
        // pair wins: Range values bytes=0-9 and then bytes=10-19 leave bytes=10-19.
        const std::string lower = ascii::to_lower(name);
        if (lower == "if-match") conditional.if_match = value;
        else if (lower == "if-unmodified-since") conditional.if_unmodified_since = value;
        else if (lower == "if-none-match") conditional.if_none_match = value;
        else if (lower == "if-modified-since") conditional.if_modified_since = value;
        else if (lower == "range") conditional.range = value;
        else if (lower == "if-range") conditional.if_range = value;
    }
    const Value& v = value_of<Value>(self);
    return new_response_plan(staticfiles::planner::plan_response(is_head, v.status, v.content_type, conditional));
}

PyObject* body_for_plan(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    bind_arguments("body_for_plan", args, kwargs, {"plan"}, 1, a);
    // The plan is checked before the descriptor is taken, so passing a wrong type does not use up
    // the file.
    const staticfiles::ResponsePlan& plan = response_plan_arg(a[0], "plan");
    Value& v = value_of<Value>(self);
    // take() locks the slot, so of two threads calling at once just one gets the descriptor and
    // the other reaches the already_consumed error.
    UniqueFd fd = v.slot->take();
    if (!fd)
        throw_ours(ExceptionClass::BodySourceError,
                   std::string(staticfiles::display(staticfiles::BodyPlanError::ResolvedFileAlreadyConsumed)),
                   "already_consumed");
    // Components and status are copied, which keeps the getters and planning working on this
    // object; only the descriptor moves out.
    staticfiles::ResolvedFile file{v.components, v.status, std::move(fd)};
    auto body = std::move(file).into_body(plan);
    // The slot is already empty here, so after this error another call raises already_consumed.
    if (!body) throw_ours(ExceptionClass::BodySourceError, std::string(staticfiles::display(body.error())),
                          "body_source_error");
    return new_body_source(std::move(body).value());
}

// Both planning names run the same function, so conditional headers and Range are honoured under
// either one.
PyMethodDef g_methods[] = {
    {"plan_response", keywords_method<plan_response>(), METH_VARARGS | METH_KEYWORDS,
     "plan_response($self, method=\"GET\", headers=None)\n--\n\n"},
    {"plan_conditional_response", keywords_method<plan_response>(), METH_VARARGS | METH_KEYWORDS,
     "plan_conditional_response($self, method=\"GET\", headers=None)\n--\n\n"},
    {"body_for_plan", keywords_method<body_for_plan>(), METH_VARARGS | METH_KEYWORDS,
     "body_for_plan($self, plan)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"length", entry<get_length>, nullptr, nullptr, nullptr},
    {"modified", entry<get_modified>, nullptr, nullptr, nullptr},
    {"content_type", entry<get_content_type>, nullptr, nullptr, nullptr},
    {"safe_relative_components", entry<get_components>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<file_repr>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.ResolvedFile", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

RegisterClass reg(ClassId::ResolvedFile, "ResolvedFile", &resolved_file_type);

}  // namespace

// Lies outside the unnamed namespace because other bindings use it through the header.
PyObject* resolved_file_type() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

bool is_resolved_file(PyObject* o) noexcept {
    PyObject* type = resolved_file_type();
    if (!type) {
        // The function reports failure as false, so a Python error left pending would surface
        // later in unrelated code.
        PyErr_Clear();
        return false;
    }
    return is_instance_of(o, type);
}

PyObject* new_resolved_file(ResolvedFileValue value) {
    PyObject* type = resolved_file_type();
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(value));
}

// The reference lives inside the Python object and is valid only as long as that object.
const struct stat& resolved_file_status(PyObject* file) noexcept { return value_of<Value>(file).status; }

}  // namespace tarnwick::py
