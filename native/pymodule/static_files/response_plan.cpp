// ResponsePlan: status, header pairs and planned body of a file response.
#include "pymodule/static_files/response_plan.hpp"

#include <fmt/format.h>

#include "pymodule/entry.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

using Value = staticfiles::ResponsePlan;
using staticfiles::PlanBody;

// Gives Python a read-only view of the planner's decision for one request: status, headers, kind
// of body and byte range. new_response_plan moves the plan into an instance, the getters convert
// its parts on each read, and response_plan_arg hands the whole plan back to C++ when a body is to
// be made from it. The body is a variant, so its kind and range are found by testing which
// alternative it holds.
PyObject* type_object() noexcept;

// Maps the plan's alternatives to the names used for body sources, so that a plan and a body
// source share one vocabulary. Whatever is not bytes, a full file or a file range is reported as
// empty; a new alternative would need its own test here.
const char* planned_body_kind(const PlanBody& body) noexcept {
    if (body.is<PlanBody::Bytes>()) return body_kind_name(http::BodySource::Kind::Bytes);
    if (body.is<PlanBody::FileFull>()) return body_kind_name(http::BodySource::Kind::FileFull);
    if (body.is<PlanBody::FileRange>()) return body_kind_name(http::BodySource::Kind::FileRange);
    return body_kind_name(http::BodySource::Kind::Empty);
}

PyObject* plan_repr(PyObject* self) {
    const Value& v = value_of<Value>(self);
    return new_str(fmt::format("ResponsePlan(status={}, body_kind={})", v.status, quoted(planned_body_kind(v.body))));
}

PyObject* get_status(PyObject* self, void*) { return check(PyLong_FromLong(value_of<Value>(self).status)); }

// Builds a fresh list of (name, value) tuples in the plan's order, repeated names included.
// Changing that list in Python does not alter the plan.
PyObject* get_headers(PyObject* self, void*) {
    const Value& v = value_of<Value>(self);
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(v.headers.size()))));
    for (std::size_t i = 0; i < v.headers.size(); ++i) {
        PyRef name = PyRef::steal(new_str(v.headers[i].first));
        PyRef value = PyRef::steal(new_str(v.headers[i].second));
        // The list takes over the new tuple, while name and value keep their own references until
        // the PyRefs release them at the end of the iteration.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(2, name.get(), value.get())));
    }
    return list.release();
}

PyObject* get_body_kind(PyObject* self, void*) { return new_str(planned_body_kind(value_of<Value>(self).body)); }

PyObject* get_range(PyObject* self, void*) {
    // Only a FileRange body has bounds; the other kinds give None. The second bound is inclusive,
    // so start 0 with end 499 covers 500 bytes.
    if (const auto* r = value_of<Value>(self).body.get_if<PlanBody::FileRange>())
        return new_range_tuple(r->start, r->end_inclusive);
    Py_RETURN_NONE;
}

PyGetSetDef g_getset[] = {
    {"status", entry<get_status>, nullptr, nullptr, nullptr},
    {"headers", entry<get_headers>, nullptr, nullptr, nullptr},
    {"body_kind", entry<get_body_kind>, nullptr, nullptr, nullptr},
    {"range", entry<get_range>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<plan_repr>)},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Python code cannot construct a plan, so a plan passed to body_for_plan was made through
// new_response_plan.
PyType_Spec g_spec = {"builtins.ResponsePlan", static_cast<int>(sizeof(Instance<Value>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

PyObject* type_object() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_spec);
}

RegisterClass reg(ClassId::ResponsePlan, "ResponsePlan", &type_object);

}  // namespace

PyObject* new_response_plan(staticfiles::ResponsePlan plan) {
    PyObject* type = type_object();
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(plan));
}

// Returns a reference into the Python object, not a copy; the caller must hold o while using it.
const staticfiles::ResponsePlan& response_plan_arg(PyObject* o, const char* arg) {
    expect_instance(o, ClassId::ResponsePlan, arg, "ResponsePlan");
    return value_of<Value>(o);
}

}  // namespace tarnwick::py
