#include "pymodule/tunnel.hpp"

#include <fmt/format.h>

#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {
namespace {

// ---------------------------------------------------------------------------
// TunnelRequest

const TunnelFacts& facts_of(PyObject* self) noexcept { return value_of<TunnelFacts>(self); }

PyObject* request_kind(PyObject* self, void*) { return new_str(http::display(facts_of(self).kind)); }
PyObject* request_protocol(PyObject* self, void*) { return new_optional_str(facts_of(self).protocol); }
PyObject* request_authority(PyObject* self, void*) { return new_optional_str(facts_of(self).authority); }

PyObject* request_repr(PyObject* self) {
    const TunnelFacts& f = facts_of(self);
    return new_str(fmt::format("<TunnelRequest kind={} protocol={} authority={}>", http::display(f.kind),
                               quoted_optional(f.protocol), quoted_optional(f.authority)));
}

PyGetSetDef g_request_getset[] = {
    {"kind", entry<request_kind>, nullptr, nullptr, nullptr},
    {"protocol", entry<request_protocol>, nullptr, nullptr, nullptr},
    {"authority", entry<request_authority>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_request_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<TunnelFacts>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<request_repr>)},
    {Py_tp_getset, g_request_getset},
    {0, nullptr},
};

PyType_Spec g_request_spec = {"builtins.TunnelRequest", sizeof(Instance<TunnelFacts>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_request_slots};

PyObject* request_accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_request_spec);
}

// ---------------------------------------------------------------------------
// TunnelCapability

struct Capability {
    TunnelFacts facts;
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<std::optional<TunnelGrant>> grant;  // taken by the first accept
};

const TunnelFacts& capability_facts(PyObject* self) noexcept { return value_of<Capability>(self).facts; }

PyObject* capability_kind(PyObject* self, void*) { return new_str(http::display(capability_facts(self).kind)); }
PyObject* capability_protocol(PyObject* self, void*) { return new_optional_str(capability_facts(self).protocol); }
PyObject* capability_authority(PyObject* self, void*) { return new_optional_str(capability_facts(self).authority); }

PyObject* capability_repr(PyObject* self) {
    return new_str(fmt::format("<TunnelCapability kind={}>", http::display(capability_facts(self).kind)));
}

PyGetSetDef g_capability_getset[] = {
    {"kind", entry<capability_kind>, nullptr, nullptr, nullptr},
    {"protocol", entry<capability_protocol>, nullptr, nullptr, nullptr},
    {"authority", entry<capability_authority>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_capability_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Capability>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<capability_repr>)},
    {Py_tp_getset, g_capability_getset},
    {0, nullptr},
};

PyType_Spec g_capability_spec = {"builtins.TunnelCapability", sizeof(Instance<Capability>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_capability_slots};

PyObject* capability_accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_capability_spec);
}

RegisterClass reg_request(ClassId::TunnelRequest, "TunnelRequest", &request_accessor);
RegisterClass reg_capability(ClassId::TunnelCapability, "TunnelCapability", &capability_accessor);

}  // namespace

PyObject* new_tunnel_request(TunnelFacts facts) {
    PyObject* type = class_type_object(ClassId::TunnelRequest);
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(facts));
}

PyObject* new_tunnel_capability(TunnelGrant grant) {
    PyObject* type = class_type_object(ClassId::TunnelCapability);
    if (!type) throw ErrorAlreadySet();
    Capability cap{TunnelFacts::of(grant.request), std::make_shared<std::mutex>(),
                   std::make_shared<std::optional<TunnelGrant>>(std::move(grant))};
    return new_instance(type, std::move(cap));
}

}  // namespace tarnwick::py
