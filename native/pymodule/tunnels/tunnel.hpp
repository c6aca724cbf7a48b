// The per-request slots that tunnels share between the handler service, the
// Python Request and a taken tunnel capability.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "http/response.hpp"
#include "http/service.hpp"
#include "http/request_lifecycle.hpp"
#include "http/tunnel.hpp"
#include "pymodule/python.hpp"
#include "pymodule/request_response/request_body.hpp"

namespace tarnwick::py {

// Where an accepted tunnel leaves its handshake response for the handler
// service, which looks only after the handler call has ended.
struct HandshakeSlot {
    std::mutex mutex;
    std::optional<http::CanonicalResponse> response;

    // Takes the stored response out, if any.
    std::optional<http::CanonicalResponse> take() {
        std::lock_guard lock(mutex);
        std::optional<http::CanonicalResponse> out = std::move(response);
        response.reset();
        return out;
    }
};

// A classified tunnel request until a handler takes it, with the engine's
// slot in which an accepted tunnel leaves its handler.
struct RequestTunnelSlot {
    std::mutex mutex;
    std::optional<http::TunnelRequest> request;
    std::shared_ptr<http::TunnelSlot> handler_slot;
};

// The description of a tunnel request that Python sees.
struct TunnelFacts {
    http::TunnelKind kind = http::TunnelKind::Http1Upgrade;
    std::optional<std::string> protocol;
    std::optional<std::string> authority;

    static TunnelFacts of(const http::TunnelRequest& request) {
        return {request.kind, request.protocol, request.authority};
    }
};

// What a handler gets when it takes the tunnel of its request.
struct TunnelGrant {
    http::TunnelRequest request;
    std::shared_ptr<http::TunnelSlot> handler_slot;
    std::shared_ptr<http::RequestLifecycle> lifecycle;
    RuntimeHandle runtime;
    std::shared_ptr<HandshakeSlot> handshake;
};

// A new TunnelRequest object.
PyObject* new_tunnel_request(TunnelFacts facts);
// A new TunnelCapability object holding the taken tunnel.
PyObject* new_tunnel_capability(TunnelGrant grant);

}  // namespace tarnwick::py
