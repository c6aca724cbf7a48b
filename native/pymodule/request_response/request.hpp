// The native value behind a Python Request: a snapshot of the request head
// and the connection facts, plus shared handles into the request's live
// state (body, lifecycle, interim sender, tunnel slot, handshake slot).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/connection_meta.hpp"
#include "http/header_block.hpp"
#include "http/http_version.hpp"
#include "http/interim.hpp"
#include "http/method.hpp"
#include "http/request_lifecycle.hpp"
#include "http/request_target.hpp"
#include "pymodule/python.hpp"
#include "pymodule/request_response/request_body.hpp"
#include "pymodule/tunnels/tunnel.hpp"

namespace tarnwick::py {

struct RequestValue {
    http::RawRequestTarget target;
    std::optional<RequestBodyHandle> body;
    RuntimeHandle runtime;
    http::Method method;
    http::HeaderBlock header_fields;
    http::HttpVersion http_version = http::HttpVersion::Http11;
    std::optional<std::string> authority;
    // The request's own copy of its connection's facts and effective origin,
    // taken over as it is: the getters read it, no field is copied out.
    http::ConnectionMeta meta;
    std::shared_ptr<HandshakeSlot> handshake;
    std::shared_ptr<http::RequestLifecycle> lifecycle;
    std::optional<http::InterimSender> interim;
    std::shared_ptr<RequestTunnelSlot> tunnel;  // present only for a tunnel request
    // Lower-cased name to first text value; built on first use, under the
    // interpreter lock.
    std::unique_ptr<std::unordered_map<std::string, std::string>> header_index;

    RequestValue(http::RawRequestTarget t, http::Method m) : target(std::move(t)), method(std::move(m)) {}
    // An empty value, for a block that a request is projected into.
    RequestValue() : target(std::string_view()), method(http::Method::get()) {}
};

// A new Python Request holding the value.
PyObject* new_request(RequestValue&& value);

// Moves the parts of a Request's value that the parsing thread made (its
// target, method, header fields, authority and connection facts) into
// `into`, for a request that is about to go and that nobody else holds: the
// handler thread then frees none of them. A free into another thread's heap
// takes that heap's lock, which the parsing thread's allocations wait for.
// The rest (body, lifecycle, interim sender, tunnel, the header index made
// under the interpreter lock) stays, and goes with the Request as before.
void reclaim_parsed_parts(PyObject* request, RequestValue& into) noexcept;

}  // namespace tarnwick::py
